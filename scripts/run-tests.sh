#!/usr/bin/env bash
# Builds the test variant (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test, end-to-end tests included, except those labelled "slow"
# (scripts/run-extra-tests.sh runs those).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=address
cmake --build build/test
ctest --test-dir build/test --output-on-failure -j"$(nproc)" -LE slow
