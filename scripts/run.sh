#!/usr/bin/env bash
# The main job on a fresh machine: set up, build, make sure a Docker engine
# answers (a private one is started when none is reachable), then run the
# agent against it; then start the control-plane simulator and show
# `update -dry-run` fetching and verifying a signed plan from it over QUIC.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
work=$(pwd)/.work/demo
mkdir -p "$work"

stop_docker=0
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ "$stop_docker" = 1 ]; then bash scripts/dockerd.sh stop "$work/docker"; fi
}
trap cleanup EXIT

if [ -z "${DOCKER_HOST:-}" ] && ! docker version >/dev/null 2>&1; then
  DOCKER_HOST=$(bash scripts/dockerd.sh start "$work/docker")
  export DOCKER_HOST
  stop_docker=1
  echo "demo: started a private Docker engine at $DOCKER_HOST"
fi

agent=./build/src/zel-host-agent
echo "demo: zel-host-agent status -container-name ${ZEL_DEMO_CONTAINER:-zel-node-agent}"
"$agent" status -container-name "${ZEL_DEMO_CONTAINER:-zel-node-agent}"
echo "demo: done (exit $?)"

# The other side: a control plane on loopback. It writes signed registry
# records that pin its certificate and a node state directory whose
# identity.json pins its authority key.
sim_dir=$work/sim
mkdir -p "$sim_dir"
rm -f "$sim_dir/sim.log"
./build/tools/zel-control-sim serve --work "$sim_dir" >"$sim_dir/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$sim_dir/sim.log" 2>/dev/null || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
if ! grep -qx ready "$sim_dir/sim.log"; then
  cat "$sim_dir/sim.log" >&2
  echo "demo: the control-plane simulator did not start" >&2
  exit 1
fi
echo "demo: control-plane simulator: $(head -n 1 "$sim_dir/sim.log")"
echo "demo: zel-host-agent update -dry-run -state-dir $sim_dir/state -fabric-registry-records-json \"\$(cat $sim_dir/registry-records.json)\""
"$agent" update -dry-run -state-dir "$sim_dir/state" \
  -fabric-registry-records-json "$(cat "$sim_dir/registry-records.json")"
grep '^request ' "$sim_dir/sim.log" | sed 's/^/demo: control-plane simulator: /' || true
echo "demo: update dry run done (exit $?)"
