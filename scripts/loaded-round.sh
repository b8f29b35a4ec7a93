#!/usr/bin/env bash
# The suite without the slow label on a busy machine: twice as many tests at
# a time as there are processors, beside one busy loop per processor. A
# test that passes only when it gets the processor at the right moment
# fails here, rather than now and then in CI. The loops are ended by their
# pids however the round ends.
# Usage: loaded-round.sh <build dir> [further ctest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build/test}"
shift || true

loops=()
end_loops() {
  if ((${#loops[@]})); then
    kill "${loops[@]}" 2>/dev/null || true
    wait "${loops[@]}" 2>/dev/null || true
  fi
  loops=()
}
trap end_loops EXIT
trap 'exit 130' INT TERM

cores="$(nproc)"
for ((i = 0; i < cores; i++)); do
  sh -c 'while :; do :; done' &
  loops+=("$!")
done

ctest --test-dir "$build_dir" --output-on-failure -j"$((2 * cores))" -LE slow "$@"
