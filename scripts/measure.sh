#!/usr/bin/env bash
# Figures for release notes: clean build time, stripped executable size and
# start-up time of the usage path (hyperfine). Not part of the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v hyperfine >/dev/null || { apt-get install -y -qq hyperfine >/dev/null; }
dir=$(mktemp -d /tmp/zel-measure.XXXXXX)
trap 'rm -rf "$dir"' EXIT
cmake -S . -B "$dir/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEL_BUILD_TESTS=OFF >/dev/null
start=$(date +%s.%N)
ninja -C "$dir/build" zel-host-agent >/dev/null
end=$(date +%s.%N)
echo "clean build of zel-host-agent (-j$(nproc)): $(echo "$end - $start" | bc) s"
cp "$dir/build/src/zel-host-agent" "$dir/agent"
strip "$dir/agent"
echo "stripped size: $(stat -c %s "$dir/agent") bytes"
hyperfine --warmup 20 --runs 300 -N -i "$dir/agent" 2>/dev/null | sed -n '1,4p'
