#!/usr/bin/env bash
# Builds the test variant (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test, end-to-end tests included, except those labelled "slow"
# (scripts/run-extra-tests.sh runs those).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=address
cmake --build build/test
# Each test takes one of nproc "cpus" slots, except the end-to-end runs,
# which mostly wait on the service they started: one more job lets one of
# them (they share a lock) run beside a full set of the others.
cpus=$(nproc)
printf '{"version": {"major": 1, "minor": 0}, "local": [{"cpus": [{"id": "0", "slots": %d}]}]}\n' \
  "$cpus" > build/test/cpus.json
ctest --test-dir build/test --output-on-failure -j"$((cpus + 1))" \
  --resource-spec-file "$PWD/build/test/cpus.json" -LE slow
