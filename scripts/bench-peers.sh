#!/usr/bin/env bash
# Side-by-side benchmark of Kestrune and the monitoring agents a Linux user
# would otherwise pick (netdata, prometheus-node-exporter, glances), run by
# hand as root. Installs the peers, stress-ng and valgrind (with a
# policy-rc.d that keeps their services from starting), builds the release
# variant and the floor program, then runs bench/peers.py, which writes its
# CSV and Markdown table under build/bench/. See bench/README.md.
# Usage: bench-peers.sh [peers.py options, e.g. --runs 1 --phase-seconds 60]
# On a machine busy with other work peers.py writes no results (exit 3)
# unless given --allow-busy.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $EUID -ne 0 ]]; then
  echo "bench-peers.sh installs packages and starts agents as root; run it as root" >&2
  exit 1
fi

packages=(netdata prometheus-node-exporter glances python3-bottle stress-ng valgrind)
missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
    missing+=("$package")
done
if ((${#missing[@]})); then
  # Installed agents would start and bind at once; the harness starts them
  # itself, on loopback only, and stops them by pid.
  guard=""
  if [[ ! -e /usr/sbin/policy-rc.d ]]; then
    guard=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$guard"
    chmod 755 "$guard"
    trap 'rm -f "$guard"' EXIT
  fi
  apt-get update
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  if [[ -n "$guard" ]]; then
    rm -f "$guard"
    trap - EXIT
  fi
fi

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE= -DBUILD_TESTING=OFF
cmake --build build/release --target KestruneService kestrune-sc KestruneLHMService kestrune_collector_cycle
mkdir -p build/bench
g++ -O2 -g -std=c++20 -Wall -Wextra -Werror -I. -o build/bench/proc_scan_floor bench/proc_scan_floor.cpp

# The agents and the service bind fixed ports (the service's gRPC port
# among them), so the run gets a network namespace of its own with only
# loopback up: nothing collides with services of the machine, and nothing
# can reach beyond it.
command=(/usr/bin/python3 bench/peers.py --bin build/release/bin --floor build/bench/proc_scan_floor
         --out build/bench "$@")
if unshare --net true 2>/dev/null; then
  exec unshare --net sh -c 'ip link set lo up && exec "$@"' bench-peers "${command[@]}"
fi
exec "${command[@]}"
