#!/usr/bin/env bash
# Usage: scripts/package.sh [OUTDIR]
# Builds the Debian packages zel-host-agent and zel-host-agent-tools from the
# build directory (BUILD_DIR, default build; set up as scripts/setup.sh does)
# into OUTDIR (default BUILD_DIR/packages) and prints their paths.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build}
out=${1:-$build_dir/packages}
# dpkg-shlibdeps computes Depends from the executables' real libraries.
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "ok installed"; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
fi
[ -f "$build_dir/build.ninja" ] || bash scripts/setup.sh >/dev/null
ninja -C "$build_dir" zel-host-agent zel-sign zel-control-sim zel_docs >/dev/null
mkdir -p "$out"
out=$(cd "$out" && pwd)
(cd "$build_dir" && cpack -G DEB -B "$out" >/dev/null)
rm -rf "$out/_CPack_Packages"
ls "$out"/*.deb
