#!/usr/bin/env bash
# Builds the release variant, starts KestruneService (which installs and
# starts the service, then exits) and shows the service's state.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE= -DBUILD_TESTING=OFF
cmake --build build/release
build/release/bin/KestruneService
exec build/release/bin/kestrune-sc query KestruneService
