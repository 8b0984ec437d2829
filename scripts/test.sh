#!/usr/bin/env bash
# The whole test suite on a fresh machine: set up, build, start a private
# Docker engine for the end-to-end tests, run every test, stop the engine.
# Ends with CTest's summary line.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

work=$(pwd)/.work/test
mkdir -p "$work"
DOCKER_HOST=$(bash scripts/dockerd.sh start "$work/docker") || exit 1
export DOCKER_HOST
# Under this script a missing engine fails the Docker tests instead of skipping them.
export ZEL_REQUIRE_DOCKER=1
trap 'bash scripts/dockerd.sh stop "$work/docker"' EXIT
# A real systemd for the unit tests: a cached Debian root booted with
# systemd-nspawn. Under this script a root that cannot be made fails the
# systemd tests instead of skipping them.
ZEL_SYSTEMD_ROOT=$(bash scripts/systemd-root.sh "$work/systemd-root") || exit 1
export ZEL_SYSTEMD_ROOT
export ZEL_REQUIRE_SYSTEMD=1
# The Debian packages, installed and removed by a test on that root.
BUILD_DIR=build-release bash scripts/package.sh "$work/packages" >"$work/package.log" 2>&1 || {
  echo "test: building the packages failed:" >&2
  tail -n 30 "$work/package.log" >&2
  exit 1
}
export ZEL_PACKAGE_DIR=$work/packages
# The release executable those packages carry, for the tests that check what
# its size-optimised build might change.
export ZEL_RELEASE_AGENT=$(pwd)/build-release/src/zel-host-agent
# The second host agent the main job (DemoE2E) delivers to itself: this tree
# with another version stamped in, stripped.
ZEL_DEMO_NEXT_AGENT=$(bash scripts/demo-agent.sh build-demo2) || exit 1
export ZEL_DEMO_NEXT_AGENT

status=0
echo "== module graph"
python3 scripts/check_graph.py || status=1
echo "== clang-format"
git ls-files -z '*.cpp' '*.h' | xargs -0 clang-format --dry-run -Werror || { echo "clang-format: the tree is not formatted"; status=1; }
# Extra suites (fuzzing, sanitizers) run first so CTest's summary is the last word.
for extra in scripts/fuzz.sh scripts/tsan.sh; do
  if [ -x "$extra" ] || [ -f "$extra" ]; then
    echo "== $extra"
    bash "$extra" || { echo "$extra failed"; status=1; }
  fi
done

echo "== ctest"
# Two tests at a time on a small machine, three where there are cores to spare
# (the end-to-end tests share one engine).
jobs=2
[ "$(nproc)" -ge 4 ] && jobs=3
ctest --test-dir build --output-on-failure -j"$jobs" --timeout 300 || status=1
exit $status
