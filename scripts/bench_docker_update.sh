#!/usr/bin/env bash
# Wall time of `update` against the control simulator and a Docker engine,
# split into the agent's own time and the time spent waiting on Docker (every
# docker call goes through a timing wrapper first on PATH):
#   - a no-op plan whose records the container already has (nothing to do);
#   - the same plan as a dry run: one fabric control request, for scale;
#   - a v1 -> v2 update of a tiny static node agent, signed artifact loaded
#     through the fabric, container re-created and checked running.
#
#   DOCKER_HOST=$(bash scripts/dockerd.sh start DIR) RUNS=5 bash scripts/bench_docker_update.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-5}
agent=$(pwd)/$build/src/zel-host-agent
sim=$(pwd)/$build/tools/zel-control-sim
sign=$(pwd)/$build/tools/zel-sign
[ -n "${DOCKER_HOST:-}" ] || { echo "bench: set DOCKER_HOST to a private engine (scripts/dockerd.sh start DIR)" >&2; exit 1; }
[ -x "$agent" ] && [ -x "$sim" ] && [ -x "$sign" ] || { echo "bench: build the agent and tools first" >&2; exit 1; }

work=$(mktemp -d /tmp/zel-bench-docker-update.XXXXXX)
name=zel-bench-agent-$$
sim_pid=
cleanup() {
  docker rm -f "$name" >/dev/null 2>&1 || true
  docker rmi -f zel-node-agent:2.0.0 zel-node-agent:1.0.0 >/dev/null 2>&1 || true
  if [ -n "$sim_pid" ]; then kill -TERM "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A node agent that sleeps, without libc.
cat >"$work/agent.c" <<'EOF'
static long sys2(long n, long a, long b) {
  long r;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b) : "rcx", "r11", "memory");
  return r;
}
struct ts { long s, ns; };
static struct ts t = {3600, 0};
__attribute__((force_align_arg_pointer)) void _start(void) { for (;;) sys2(35, (long)&t, 0); }
EOF
gcc -static -nostdlib -O2 -fno-stack-protector -o "$work/agent" "$work/agent.c"
mkdir -p "$work/root" && cp "$work/agent" "$work/root/agent" && tar -C "$work/root" -cf "$work/root.tar" .
for v in 1.0.0 2.0.0; do docker import --change 'CMD ["/agent"]' "$work/root.tar" "zel-node-agent:$v" >/dev/null; done
docker save -o "$work/v2.tar" zel-node-agent:2.0.0
docker rmi zel-node-agent:2.0.0 >/dev/null

"$sim" serve --work "$work/sim" --cluster-id cluster-bench --node-id node-bench --no-demo-plan --quiet >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$work/sim.log" 2>/dev/null || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
grep -qx ready "$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }
records=$(cat "$work/sim/registry-records.json")
state=$work/sim/state

# Docker behind a timing wrapper: one line of nanoseconds per call.
real_docker=$(command -v docker)
mkdir -p "$work/bin"
cat >"$work/bin/docker" <<EOF
#!/bin/sh
s=\$(date +%s%N); "$real_docker" "\$@"; rc=\$?; e=\$(date +%s%N)
echo \$((e - s)) >> "\$ZEL_BENCH_DOCKER_LOG"; exit \$rc
EOF
chmod 755 "$work/bin/docker"

run_v1() {
  docker rm -f "$name" >/dev/null 2>&1 || true
  docker run -d --name "$name" --restart unless-stopped --network none -v "$state:/var/lib/zel-node-agent" \
    -e ZEL_CLUSTER_ID=cluster-bench -e ZEL_NODE_NAME=bench -e "ZEL_FABRIC_REGISTRY_RECORDS_JSON=$records" \
    zel-node-agent:1.0.0 >/dev/null
}
plan() {
  "$sign" plan --key "$work/sim/authority.key" --cluster-id cluster-bench --node-id node-bench \
    --current-version 1.0.0 --records "$work/sim/registry-records.json" --out "$work/sim/plans/node-bench.json" "$@" >/dev/null
}
# measure LABEL PREPARE: runs the update $runs times, PREPARE before each.
measure() {
  local label=$1 prepare=$2 total=0 dock=0
  for _ in $(seq 1 "$runs"); do
    $prepare
    : >"$work/docker.log"
    local s e
    s=$(date +%s%N)
    ZEL_BENCH_DOCKER_LOG=$work/docker.log PATH="$work/bin:$PATH" "$agent" update -state-dir "$state" \
      -container-name "$name" -fabric-registry-records-json "$records" -current-version 1.0.0 ${extra:-} >"$work/out" 2>&1 ||
      { cat "$work/out" >&2; exit 1; }
    e=$(date +%s%N)
    total=$((total + e - s))
    dock=$((dock + $(awk '{s += $1} END {printf "%d", s}' "$work/docker.log")))
  done
  local calls
  calls=$(wc -l <"$work/docker.log")
  awk -v l="$label" -v t="$total" -v d="$dock" -v n="$runs" -v c="$calls" 'BEGIN {
    printf "%-22s runs=%d wall_ms=%.1f docker_ms=%.1f agent_ms=%.1f docker_calls=%d\n",
      l, n, t / n / 1e6, d / n / 1e6, (t - d) / n / 1e6, c }'
  cat "$work/out"
}

run_v1
plan --action none --reason current
"$agent" update -state-dir "$state" -container-name "$name" -fabric-registry-records-json "$records" >/dev/null
measure noop true
# One plan fetch alone (a dry run reports nothing): the cost of one fabric
# control request with its fresh transport and live probe.
extra=-dry-run measure noop-dry-run true
extra=

cp "$work/v2.tar" "$work/sim/artifacts/img-2.0.0"
plan --target-version 2.0.0 --reason release --artifact "$work/v2.tar" --artifact-id img-2.0.0 --rollback-allowed
reset_v1() { run_v1; docker rmi zel-node-agent:2.0.0 >/dev/null 2>&1 || true; }
measure v1-to-v2 reset_v1
