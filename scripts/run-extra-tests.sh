#!/usr/bin/env bash
# Checks that are too slow or too specialised for every CI run:
#   - the tests labelled "tsan" under ThreadSanitizer (build/tsan);
#   - the tests labelled "slow" in the ASan/UBSan build (build/test);
#   - a loaded round: the rest of that build's tests at twice the
#     processors' jobs beside one busy loop per processor;
#   - the whole tree built optimised with its tests (build/relwithdebinfo),
#     where the end-to-end tests run against the optimised service, and at
#     -O3 (build/o3), which is only built: GCC warns there about code that
#     -O2 lets pass;
#   - the HTTP server load test against the release build, once it exists.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --test
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=thread
cmake --build build/tsan
# An empty selection is not a failure.
ctest --test-dir build/tsan --output-on-failure -j"$(nproc)" -L '^tsan$' --no-tests=ignore

cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_SANITIZE=address
cmake --build build/test
ctest --test-dir build/test --output-on-failure -L slow --no-tests=ignore
bash scripts/loaded-round.sh build/test

# The compiler's optimiser sees more (and warns about more) than a debug
# build shows; the optimised service must pass what the sanitized one does.
cmake -S . -B build/relwithdebinfo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE=
cmake --build build/relwithdebinfo
ctest --test-dir build/relwithdebinfo --output-on-failure -L e2e
cmake -S . -B build/o3 -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRUNE_SANITIZE=
cmake --build build/o3

if [[ -x scripts/load-test.sh ]]; then
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE= -DBUILD_TESTING=OFF
  cmake --build build/release
  bash scripts/load-test.sh build/release
fi
