#!/usr/bin/env bash
# Installs the Debian packages the build needs, and only the missing ones.
# Usage: install-deps.sh [--test]
#   --test  also installs the packages only the test runs need.
set -euo pipefail

# Needed to build and run the service.
BUILD_PACKAGES=(
  g++ cmake ninja-build pkg-config ccache libfmt-dev
  libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
  libgtest-dev libgmock-dev
  libsqlite3-dev libjsoncpp-dev pci.ids smartmontools libssl-dev
  libcurl4-openssl-dev ca-certificates libarchive-dev
)
# scripts/sign-feed.sh signs update feeds with the openssl command.
BUILD_PACKAGES+=(openssl)

# Needed only by the tests.
TEST_PACKAGES=()
# The sanitizer builds link with lld when it is there (faster links).
TEST_PACKAGES+=(lld)
# The HTTP server's end-to-end, browser and load checks.
TEST_PACKAGES+=(curl jq wrk chromium chromium-driver python3-selenium)
# The telemetry service's end-to-end gRPC client.
TEST_PACKAGES+=(python3-grpcio python3-protobuf)
# systemd-analyze, which checks the boot unit the service manager writes.
TEST_PACKAGES+=(systemd)
# The network machine tests compare with `ip -j`.
TEST_PACKAGES+=(iproute2)

want=("${BUILD_PACKAGES[@]}")
if [[ "${1:-}" == "--test" ]]; then
  want+=("${TEST_PACKAGES[@]}")
fi

missing=()
for pkg in "${want[@]}"; do
  status="$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)"
  if [[ "$status" != "installed" ]]; then
    missing+=("$pkg")
  fi
done

if (( ${#missing[@]} == 0 )); then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=()
if [[ "$(id -u)" != "0" ]]; then
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update
"${SUDO[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
