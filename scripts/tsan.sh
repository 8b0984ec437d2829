#!/usr/bin/env bash
# Builds the mesh tests (the QUIC transport is the program's only concurrent
# part) with clang++ and ThreadSanitizer, and runs them. Any report fails the
# run. Usage: scripts/tsan.sh [gtest filter]   (build dir: $ZEL_TSAN_BUILD or build-tsan)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZEL_TSAN_BUILD:-$root/build-tsan}
filter=${1:-*}

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_SANITIZE=thread -DZEL_WERROR=ON >/dev/null
ninja -C "$build" -j"${ZEL_JOBS:-$(nproc)}" zel_mesh_tests

# halt_on_error makes the first report end the run with exitcode.
export TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
"$build/tests/zel_mesh_tests" --gtest_filter="$filter" 2>&1 | tee "$log" || status=$?
if grep -q "WARNING: ThreadSanitizer" "$log"; then
  echo "tsan.sh: ThreadSanitizer reported a problem" >&2
  exit 1
fi
if [ "$status" -ne 0 ]; then
  echo "tsan.sh: tests failed (exit $status)" >&2
  exit "$status"
fi
echo "tsan.sh: clean"
