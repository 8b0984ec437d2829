#!/usr/bin/env bash
# Usage: scripts/asan.sh [unit|all]
# Builds the tree with clang++ under AddressSanitizer and UndefinedBehavior-
# Sanitizer in build-asan and runs the tests there: the unit tests only
# (default), or with "all" the end-to-end tests too (these need DOCKER_HOST,
# and ZEL_SYSTEMD_ROOT for the systemd ones, as scripts/test.sh sets them).
# Any sanitizer report fails the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
which=${1:-unit}
build="$root/build-asan"
CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_WERROR=ON \
  -DZEL_SANITIZE=address,undefined >/dev/null
ninja -C "$build"
# Allocation failures return to the program (and become std::bad_alloc), as
# they do without the sanitizer: the tests of out-of-memory handling need it.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:allocator_may_return_null=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
exclude=()
if [ "$which" = unit ]; then exclude=(-LE e2e); fi
ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 "${exclude[@]}"
echo "asan.sh: clean"
