#!/usr/bin/env bash
# One `update -dry-run` end to end on loopback, as a user runs it: process
# start, fresh QUIC transport, live probe, plan fetch over the fabric and
# verification against the pinned authority. Reports the median wall time
# (hyperfine) and the peak resident memory (/usr/bin/time -v) of the agent.
#
#   BUILD_DIR=build RUNS=50 bash scripts/bench_update.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-50}
agent=$build/src/zel-host-agent
sim=$build/tools/zel-control-sim
for tool in hyperfine /usr/bin/time; do
  command -v "$tool" >/dev/null || { echo "bench: $tool is missing (apt-get install hyperfine time)" >&2; exit 1; }
done
[ -x "$agent" ] && [ -x "$sim" ] || { echo "bench: build $agent and $sim first" >&2; exit 1; }

work=$(mktemp -d /tmp/zel-bench-update.XXXXXX)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

"$sim" serve --work "$work/sim" --quiet >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$work/sim.log" 2>/dev/null || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
grep -qx ready "$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }

# The records go in through the option's environment variable, so hyperfine
# can run the agent directly, without a shell in between.
ZEL_FABRIC_REGISTRY_RECORDS_JSON=$(cat "$work/sim/registry-records.json")
export ZEL_FABRIC_REGISTRY_RECORDS_JSON
cmd=("$agent" update -dry-run -state-dir "$work/sim/state")
"${cmd[@]}" >/dev/null  # must succeed before it is measured

hyperfine --style basic -N --warmup 3 --runs "$runs" --export-json "$work/hyperfine.json" \
  --command-name "update -dry-run (loopback)" "${cmd[*]}" >/dev/null
median_ms=$(python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.1f %.1f %.1f %.1f" % (r["median"]*1e3, r["mean"]*1e3, r["min"]*1e3, r["max"]*1e3))' "$work/hyperfine.json")
read -r median mean min max <<<"$median_ms"

peak=0
for _ in $(seq 1 10); do
  /usr/bin/time -v "${cmd[@]}" >/dev/null 2>"$work/time.txt"
  kb=$(sed -n 's/^\s*Maximum resident set size (kbytes): //p' "$work/time.txt")
  [ "$kb" -gt "$peak" ] && peak=$kb
done
echo "update_dry_run runs=$runs median_ms=$median mean_ms=$mean min_ms=$min max_ms=$max peak_rss_kb=$peak"
