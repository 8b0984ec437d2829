#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need (only
# those missing), then configures and builds into BUILD_DIR (default build).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  cmake ninja-build pkg-config g++ clang clang-format libclang-rt-14-dev git
  libsodium-dev libssl-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  docker.io busybox-static systemd ca-certificates python3
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

build_dir=${BUILD_DIR:-build}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON ${CMAKE_ARGS:-} >/dev/null
ninja -C "$build_dir" ${NINJA_TARGETS:-}
