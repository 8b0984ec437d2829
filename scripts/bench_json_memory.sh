#!/usr/bin/env bash
# Peak memory of parsing JSON against input size (/usr/bin/time -v), for the
# shapes that used to cost depth times size: a 1 MiB frame body nested 990
# deep, a 2 MB join bundle and an 8 MB control-plane-runtime.json with deep
# members, and flat 64 MiB documents (records, and one-digit numbers, the
# most nodes per byte). Usage: scripts/bench_json_memory.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
if [ ! -x "$build/bench/zel_json_peak" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON >/dev/null
  ninja -C "$build" zel_json_peak >/dev/null
fi
dir=$(mktemp -d /tmp/zel-json-mem.XXXXXX)
trap 'rm -rf "$dir"' EXIT

python3 - "$dir" <<'PY'
import json, sys
d = sys.argv[1]
def nested(depth, inner):
    return '{"k":' * depth + inner + '}' * depth
# A frame body: one string of 1 MiB at the bottom of 990 objects.
open(f"{d}/frame.json", "w").write(nested(990, json.dumps("x" * (1 << 20))))
# A join bundle: the signed profile carries a deep member of 2 MB.
profile = '{"schema_version":"zel.docker_install_profile.v1","cluster_id":"c","roles":' + \
    '[' * 990 + json.dumps("r" * (2 << 20)) + ']' * 990 + '}'
open(f"{d}/bundle.json", "w").write(
    '{"cluster_id":"c","authority_payload":{"docker_install_profile":' + profile +
    '},"docker_install_profile":' + profile + '}')
# control-plane-runtime.json: 8 MB of registry records, the last one deep.
rec = {"cluster_id": "c", "service": "control-api", "scope": "cluster", "endpoints":
       [{"node_id": "n%d" % i, "address": "10.0.0.%d:7443" % (i % 250)} for i in range(8)],
       "signatures": [{"key_fingerprint": "f" * 64, "signature": "s" * 88}]}
recs = json.dumps([rec] * 7000)
open(f"{d}/control-plane-runtime.json", "w").write(
    '{"schema_version":"zel.control_plane_runtime.v1","registry_records":' + recs[:-1] + ',' +
    nested(990, json.dumps("y" * (4 << 20))) + ']}')
# Flat 64 MiB: records, and the worst case of one-digit numbers.
n = (64 << 20) // len(json.dumps(rec))
open(f"{d}/flat-records.json", "w").write(json.dumps([rec] * n))
open(f"{d}/flat-numbers.json", "w").write("[" + "0," * ((32 << 20) - 1) + "0]")
PY

printf '%-28s %12s %12s %8s\n' input bytes peak_kib ratio
for f in frame bundle control-plane-runtime flat-records flat-numbers; do
  path="$dir/$f.json"
  size=$(stat -c %s "$path")
  out=$( { /usr/bin/time -v "$build/bench/zel_json_peak" "$path" >/dev/null; } 2>&1 )
  peak=$(echo "$out" | awk -F': ' '/Maximum resident set size/ {print $2}')
  printf '%-28s %12d %12d %8.1f\n' "$f" "$size" "$peak" "$(echo "$peak * 1024 / $size" | bc -l)"
done
