#!/usr/bin/env bash
# Load check of the HTTP server against an unsanitized build.
# Usage: load-test.sh <release build dir>
#
# Until the service host runs the server inside KestruneService, the check
# drives the server through the test program kestrune_http_load_server,
# built with the release options in "<release build dir>-http-load" (the
# release tree itself is configured without tests).
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
load_dir="${release_dir}-http-load"
cmake -S . -B "$load_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE= \
  -DBUILD_TESTING=ON >/dev/null
cmake --build "$load_dir" --target kestrune_http_load_server
exec /usr/bin/python3 scripts/http-load-test.py "$load_dir/bin/kestrune_http_load_server"
