#!/usr/bin/env bash
# Builds the test variant (AddressSanitizer + UndefinedBehaviorSanitizer) and
# runs every test, end-to-end tests included, except those labelled "slow"
# (scripts/run-extra-tests.sh runs those).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=address
cmake --build build/test
# One more test at a time than there are processors: the end-to-end tests,
# one at a time under their lock, spend much of their time waiting for the
# service, and on CI's two processors a third slot took the tests from
# 846 s to 708 s.
ctest --test-dir build/test --output-on-failure -j"$(( $(nproc) + 1 ))" -LE slow
