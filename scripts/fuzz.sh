#!/usr/bin/env bash
# Runs a libFuzzer campaign on one fuzz target.
# Usage: fuzz.sh <target> [seconds] [workers]   (default 600 s, 1 worker)
#   e.g. fuzz.sh smartctl_output 600
#        fuzz.sh mountinfo 3600 6   (libFuzzer's fork mode, six workers)
# Builds build/fuzz with clang and -DKESTRUNE_FUZZ=ON, only the target's
# <target>_fuzz binary and what it links, then fuzzes with the target's
# corpus folder as the working corpus (new inputs land there; commit the
# ones worth keeping) and the fixture folders as read-only seeds. A crash
# input is written to build/fuzz/artifacts/; add it to the corpus folder
# once fixed, so the replay test keeps it.
# Neither .ci/run nor scripts/run-extra-tests.sh builds this folder.
set -euo pipefail
cd "$(dirname "$0")/.."

target="${1:?usage: fuzz.sh <target> [seconds]}"
seconds="${2:-600}"
workers="${3:-1}"

missing=()
for pkg in clang-16 libclang-rt-16-dev; do
  if [[ "$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)" != "installed" ]]; then
    missing+=("$pkg")
  fi
done
if (( ${#missing[@]} > 0 )); then
  SUDO=()
  if [[ "$(id -u)" != "0" ]]; then
    SUDO=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${SUDO[@]}" apt-get update
  "${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKESTRUNE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
cmake --build build/fuzz --target "${target}_fuzz"

corpus="tests/fuzz/corpus/${target}"
mkdir -p "$corpus" build/fuzz/artifacts
seeds=()
case "$target" in
  smartctl_output) seeds+=(tests/fixtures/smartctl) ;;
  config_file) seeds+=(tests/fixtures/config) ;;
  companion_reply) seeds+=(tests/fixtures/lhm-standin) ;;
esac

mode=()
if (( workers > 1 )); then
  # Fork mode: short jobs on groups of the corpus, stopping at the first
  # crash as one process would.
  mode=(-fork="$workers" -ignore_crashes=0)
fi
"build/fuzz/bin/${target}_fuzz" "${mode[@]}" -max_total_time="$seconds" -max_len=262144 \
  -artifact_prefix=build/fuzz/artifacts/ "$corpus" "${seeds[@]}"
