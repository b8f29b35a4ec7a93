#!/usr/bin/env bash
# Builds the release variant and starts KestruneService.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRUNE_SANITIZE= -DBUILD_TESTING=OFF
cmake --build build/release
exec build/release/bin/KestruneService
