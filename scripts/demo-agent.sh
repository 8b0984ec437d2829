#!/usr/bin/env bash
# Usage: scripts/demo-agent.sh [BUILD_DIR]
# Builds the host agent that the main job (scripts/run.sh) delivers to itself
# through the fabric: this tree as a Release build (BUILD_DIR, default
# build-demo2) with the project's version plus "-demo.2" stamped in, only the
# zel-host-agent target, stripped as the Debian package strips it. Prints the
# stripped executable's path (BUILD_DIR/zel-host-agent). NINJA_JOBS limits
# the build's parallel jobs (default: ninja's own choice).
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build-demo2}
project_version=$(sed -n 's/^project(zel-host-agent VERSION \([^ )]*\).*/\1/p' CMakeLists.txt)
if [ -z "$project_version" ]; then
  echo "demo-agent: no project version in CMakeLists.txt" >&2
  exit 1
fi
BUILD_DIR=$build_dir NINJA_TARGETS="${NINJA_JOBS:+-j$NINJA_JOBS} zel-host-agent" \
  CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF -DZEL_VERSION=$project_version-demo.2" \
  bash scripts/setup.sh >/dev/null
# Through a temporary file: a strip cut short never passes for the agent.
strip -o "$build_dir/zel-host-agent.tmp" "$build_dir/src/zel-host-agent"
mv -f "$build_dir/zel-host-agent.tmp" "$build_dir/zel-host-agent"
echo "$(cd "$build_dir" && pwd)/zel-host-agent"
