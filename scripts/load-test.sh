#!/usr/bin/env bash
# Load check of the HTTP server of the running service, against an
# unsanitized build.
# Usage: load-test.sh <release build dir>
set -euo pipefail
cd "$(dirname "$0")/.."

release_dir="${1:-build/release}"
cmake --build "$release_dir" --target KestruneService kestrune-sc KestruneLHMService
exec /usr/bin/python3 scripts/http-load-test.py "$release_dir/bin"
