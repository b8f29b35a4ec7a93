#!/usr/bin/env bash
# Soak test of the running service against an unsanitized build: hours of
# process churn, a stream client and wrk bursts, with the service's and its
# companion's memory, threads and descriptors sampled every minute into
# build/soak/<UTC time>/ (see scripts/soak-test.py for what fails it).
# Usage: soak-test.sh <release build dir> [hours, default 6]
#
# As root it runs in a network namespace of its own with only loopback up:
# the service's gRPC port is fixed, so a soak of hours beside an installed
# service or a test run would otherwise fight over it, and nothing in the
# namespace can reach beyond the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
hours="${2:-6}"
cmake --build "$release_dir" --target KestruneService kestrune-sc KestruneLHMService
out_dir="build/soak/$(date -u +%Y%m%dT%H%M%SZ)"
mkdir -p "$out_dir"
echo "soak output in $out_dir"

command=(/usr/bin/python3 scripts/soak-test.py "$release_dir/bin" "$hours" "$out_dir")
if [[ $EUID -eq 0 ]] && unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' soak-test "${command[@]}"
fi
exec "${command[@]}"
