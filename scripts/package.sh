#!/usr/bin/env bash
# Usage: scripts/package.sh [OUTDIR]
# Builds the Debian packages zel-host-agent and zel-host-agent-tools from the
# release build directory (BUILD_DIR, default build-release; configured as a
# Release build without the tests when it does not exist yet) into OUTDIR
# (default BUILD_DIR/packages) and prints their paths.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-release}
out=${1:-$build_dir/packages}
# dpkg-shlibdeps computes Depends from the executables' real libraries.
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "ok installed"; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
fi
if [ ! -f "$build_dir/build.ninja" ]; then
  BUILD_DIR=$build_dir CMAKE_ARGS="${CMAKE_ARGS:-} -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF" NINJA_TARGETS=zel-host-agent \
    bash scripts/setup.sh >/dev/null
fi
ninja -C "$build_dir" zel-host-agent zel-sign zel-control-sim zel_docs >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)
(cd "$build_dir" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
