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

# Install: a stand-in node-agent image (busybox that sleeps), an install
# profile signed by the simulator's authority into a join bundle, a dry run
# (the join token shows as ***), the real install, and status again.
demo_image=zel-demo/node-agent:1
demo_container=zel-node-agent-demo
if ! docker image inspect "$demo_image" >/dev/null 2>&1; then
  rootfs=$(mktemp -d)
  mkdir -p "$rootfs/bin"
  cp /bin/busybox "$rootfs/bin/busybox"
  for c in sh sleep; do ln -s busybox "$rootfs/bin/$c"; done
  tar -C "$rootfs" -c . | docker import --change 'CMD ["/bin/sleep","infinity"]' - "$demo_image" >/dev/null
  rm -rf "$rootfs"
fi
python3 - "$sim_dir" "$work" "$demo_image" "$demo_container" >"$work/profile.json" <<'PY'
import json, sys
sim, work, image, container = sys.argv[1:5]
print(json.dumps({
    "schema_version": "zel.docker_install_profile.v1",
    "cluster_id": "cluster-demo",
    "cluster_authority_public_key": open(f"{sim}/authority.pub").read().strip(),
    "fabric_registry_records": json.load(open(f"{sim}/registry-records.json")),
    "join_token": "demo-one-time-join-token",
    "node_name": "demo-node",
    "image": image,
    "container_name": container,
    "state_dir": f"{work}/node-state",
    "network": "none",
    "replace": True,
}))
PY
./build/tools/zel-sign join-bundle --key "$sim_dir/authority.key" --kind docker --profile "$work/profile.json" \
  --out "$work/join-bundle.json"
echo "demo: zel-host-agent install -join-bundle $work/join-bundle.json -auto-update-enabled=false -dry-run"
"$agent" install -join-bundle "$work/join-bundle.json" -auto-update-enabled=false -dry-run
echo "demo: zel-host-agent install -join-bundle $work/join-bundle.json -auto-update-enabled=false"
"$agent" install -join-bundle "$work/join-bundle.json" -auto-update-enabled=false
echo "demo: zel-host-agent status -container-name $demo_container"
"$agent" status -container-name "$demo_container"
echo "demo: zel-host-agent update -dry-run -state-dir $sim_dir/state -fabric-registry-records-json \"\$(cat $sim_dir/registry-records.json)\""
"$agent" update -dry-run -state-dir "$sim_dir/state" \
  -fabric-registry-records-json "$(cat "$sim_dir/registry-records.json")"
grep '^request ' "$sim_dir/sim.log" | sed 's/^/demo: control-plane simulator: /' || true
echo "demo: update dry run done (exit $?)"
