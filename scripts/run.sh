#!/usr/bin/env bash
# The main job: what this agent is for, on one machine, in a few minutes.
# Set up and build (skipped with ZEL_DEMO_SKIP_SETUP=1), make sure a Docker
# engine answers (a private one is started when none is reachable), start the
# control-plane simulator on loopback, then: install the node agent from a
# signed join bundle, update it through the fabric, fail an update and roll
# back, let the monitor restart a stopped container, deliver a second build
# of the host agent to a copy of itself (replaced in place, then staged as
# ".next" for the next start), wake the update loop with a signed trigger,
# kill an update in the middle of its replace for the next update to repair
# and complete, and restart the update loop to show it does not apply the
# same update twice. Every step checks its outcome; the script stops with a
# non-zero exit at the first step that does not do what it announced.
# Everything it made is removed at the end (and at the start, so it can run
# again); the logs stay in .work/demo/logs.
set -euo pipefail
cd "$(dirname "$0")/.."
started=$EPOCHREALTIME
root=$(pwd)
# ZEL_DEMO_SKIP_SETUP=1: the tree is built already (the test suite runs it so).
# The agent that ships is the release build, so that is the one shown.
# The host agent it delivers to itself is a second release build of this
# tree with another version stamped in (scripts/demo-agent.sh).
if [ "${ZEL_DEMO_SKIP_SETUP:-0}" != 1 ]; then
  BUILD_DIR=$root/build-release CMAKE_ARGS="-DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_TESTS=OFF" \
    NINJA_TARGETS="zel-host-agent zel-sign zel-control-sim" bash scripts/setup.sh
  ZEL_DEMO_NEXT_AGENT=$(bash scripts/demo-agent.sh "$root/build-demo2")
fi
# Settings of an earlier session must not steer the agent.
for v in $(compgen -e | grep '^ZEL_' | grep -v '^ZEL_DEMO_' || true); do unset "$v"; done

# The test suite points these at its own build tree and a scratch directory.
build=${ZEL_DEMO_BUILD_DIR:-$root/build-release}
work=${ZEL_DEMO_WORK:-$root/.work/demo}
logs=$work/logs
sim_dir=$work/sim
state=$sim_dir/state
scratch=$work/scratch
agent=$build/src/zel-host-agent
sign=$build/tools/zel-sign
simbin=$build/tools/zel-control-sim
# The test suite builds it with scripts/demo-agent.sh too and names it here.
next_agent=${ZEL_DEMO_NEXT_AGENT:-$root/build-demo2/zel-host-agent}
cluster=cluster-demo
node=node-demo
container=zel-node-agent-demo
repo=zel-node-agent
label=zel.demo=node-agent

# ---- helpers --------------------------------------------------------------

step_names=() step_secs=() step_logs=() step_results=()
current=0 step_start=0 step_log=

say() { echo "demo: $*"; }

# announce N TEXT starts step N with one line.
announce() {
  current=$1
  shift
  step_log=$logs/step$current.log
  : >"$step_log"
  step_start=$EPOCHREALTIME
  step_names[$current]=$*
  echo
  echo "== step $current: $*"
}

# run CMD...: shows and logs the command line and its output; its exit code
# is kept in $rc and the output in $out (it never stops the script itself).
show() {
  local a line=
  for a in "$@"; do
    if [ -n "${records:-}" ] && [ "$a" = "$records" ]; then
      line+="\"\$(cat $sim_dir/registry-records.json)\" "
    else
      line+="$(printf '%q ' "$a")"
    fi
  done
  echo "\$ ${line//$root\//}"
}
run() {
  show "$@" | tee -a "$step_log"
  set +e
  out=$("$@" 2>&1)
  rc=$?
  set -e
  if [ -n "$out" ]; then printf '%s\n' "$out" | tee -a "$step_log" | cut -c1-220 | sed 's/^/  /'; fi
  echo "  (exit $rc)" | tee -a "$step_log" >/dev/null
}

fail() {
  echo "demo: step $current FAILED: $*" >&2
  echo "demo: logs in $logs" >&2
  exit 1
}

# check DESCRIPTION CMD...: the outcome the step promised, or the end.
check() {
  local what=$1
  shift
  local why
  if why=$("$@" 2>&1); then
    echo "  ok: $what" | tee -a "$step_log"
  else
    printf '%s\n' "$why" >>"$step_log"
    fail "$what${why:+ ($(tail -n 1 <<<"$why"))}"
  fi
}

done_step() {
  step_secs[$current]=$(awk -v a="$step_start" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
  step_logs[$current]=$step_log
  step_results[$current]=${1:-ok}
}

# field KEY: the value of KEY=... in the last result line ($out).
field() { printf '%s\n' "$out" | tail -n 1 | tr ' ' '\n' | sed -n "s/^$1=//p"; }
is() { [ "$1" = "$2" ] || { echo "got '$1', want '$2'"; return 1; }; }
running_label() { docker inspect --format '{{.State.Running}} {{index .Config.Labels "zel.demo.version"}}' "$container"; }
# no_secret PATH...: the join token is in none of them (grep errors count as found).
no_secret() {
  local rc=0
  grep -rqF -e "$token" -- "$@" || rc=$?
  [ "$rc" = 1 ]
}

# statuses: phase/status of every report the simulator received, one line.
statuses() {
  python3 - "$sim_dir/status.jsonl" <<'PY'
import json, sys
out = []
for line in open(sys.argv[1]):
    body = json.loads(line).get("body")
    if isinstance(body, str):
        body = json.loads(body)
    out.append(f"{body.get('phase')}/{body.get('status')}")
print(" ".join(out))
PY
}

# publish_plan FILE ARGS...: a plan signed by the simulator's authority.
publish_plan() {
  local file=$1
  shift
  "$sign" plan --key "$sim_dir/authority.key" --cluster-id "$cluster" --node-id "$node" \
    --records "$sim_dir/registry-records.json" --out "$sim_dir/plans/$file" "$@"
}

# publish_image VERSION: the image's archive as an artifact and a plan to it.
publish_image() {
  local v=$1
  local archive=$scratch/image-$v.tar
  cp "$archive" "$sim_dir/artifacts/img-$v"
  publish_plan "$node.json" --current-version "$2" --target-version "$v" --reason release --rollback-allowed \
    --artifact "$archive" --artifact-id "img-$v"
}


sim_pid= loop_pid= upd_pid= stop_docker=0
# Step 6 makes a copy of the agent immutable; a run killed before it lifted
# that would leave a directory that neither it nor the next run could remove.
unlock_scratch() {
  if [ -d "$scratch/host-agent" ]; then chattr -R -i "$scratch/host-agent" 2>/dev/null || true; fi
}
clean_engine() {
  docker rm -f "$container" "$container-zel-previous" >/dev/null 2>&1 || true
  local ids
  ids=$(docker images -q --filter "label=$label" | sort -u)
  if [ -n "$ids" ]; then docker rmi -f $ids >/dev/null 2>&1 || true; fi
}
cleanup() {
  local code=$?
  for pid in $loop_pid $upd_pid $sim_pid; do
    if kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  if [ -n "${DOCKER_HOST:-}" ] || docker version >/dev/null 2>&1; then clean_engine; fi
  unlock_scratch
  rm -rf "$sim_dir" "$scratch"
  if [ "$stop_docker" = 1 ]; then bash scripts/dockerd.sh stop "$work/docker"; fi
  exit "$code"
}
trap cleanup EXIT

# ---- set-up -----------------------------------------------------------------

mkdir -p "$work"
unlock_scratch
rm -rf "$logs" "$sim_dir" "$scratch"
mkdir -p "$logs" "$scratch" "$sim_dir/plans" "$sim_dir/artifacts"

if [ -z "${DOCKER_HOST:-}" ] && ! docker version >/dev/null 2>&1; then
  DOCKER_HOST=$(bash scripts/dockerd.sh start "$work/docker")
  export DOCKER_HOST
  stop_docker=1
  say "started a private Docker engine at $DOCKER_HOST"
fi
clean_engine

"$simbin" serve --work "$sim_dir" --cluster-id "$cluster" --node-id "$node" --no-demo-plan \
  >"$logs/control-sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$logs/control-sim.log" 2>/dev/null || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
grep -qx ready "$logs/control-sim.log" || {
  cat "$logs/control-sim.log" >&2
  fail "the control-plane simulator did not start"
}
say "control-plane simulator: $(head -n 1 "$logs/control-sim.log")"
records=$(cat "$sim_dir/registry-records.json")
# What every update command is given: the node's state and the signed records.
update_args=(-state-dir "$state" -container-name "$container" -fabric-registry-records-json "$records")

# The node agent stand-in: a static program of a few hundred bytes of code
# that sleeps (no libc, so every version fits one fabric frame) and, like a real
# node agent, ends on SIGTERM, so that stopping it takes no stop timeout. v3
# names a command that does not exist, so it cannot start.
cat >"$scratch/agent.c" <<'C'
static long sys4(long n, long a, long b, long c, long d) {
  long r;
  register long r10 __asm__("r10") = d;
  __asm__ volatile("syscall" : "=a"(r) : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10) : "rcx", "r11", "memory");
  return r;
}
enum { SYS_rt_sigaction = 13, SYS_rt_sigreturn = 15, SYS_nanosleep = 35, SYS_exit_group = 231 };
enum { SIGTERM_ = 15, SA_RESTORER_ = 0x04000000 };
struct ts { long s, ns; };
struct ksigaction { void (*handler)(int); unsigned long flags; void (*restorer)(void); unsigned long mask; };
static struct ts t = {3600, 0};
static void on_term(int sig) { sys4(SYS_exit_group, sig == SIGTERM_ ? 0 : 1, 0, 0, 0); }
/* The kernel wants a restorer on x86-64; on_term never returns to it. */
static void restorer(void) { sys4(SYS_rt_sigreturn, 0, 0, 0, 0); }
__attribute__((force_align_arg_pointer)) void _start(void) {
  struct ksigaction sa = {on_term, SA_RESTORER_, restorer, 0};
  sys4(SYS_rt_sigaction, SIGTERM_, (long)&sa, 0, sizeof sa.mask);
  for (;;) sys4(SYS_nanosleep, (long)&t, 0, 0, 0);
}
C
gcc -static -nostdlib -O2 -fno-stack-protector -o "$scratch/agent" "$scratch/agent.c"
make_image() { # VERSION COMMAND
  local dir=$scratch/root-$1
  mkdir -p "$dir"
  cp "$scratch/agent" "$dir/agent"
  tar -C "$dir" -c . | docker import --change "CMD [\"$2\"]" --change "LABEL $label" \
    --change "LABEL zel.demo.version=$1" - "$repo:$1" >/dev/null
  docker save -o "$scratch/image-$1.tar" "$repo:$1"
}
make_image 1.0.0 /agent
make_image 2.0.0 /agent
make_image 3.0.0 /missing-agent
make_image 2.1.0 /agent
make_image 2.2.0 /agent
# Only v1 stays in the engine; the others arrive through the fabric.
docker rmi "$repo:2.0.0" "$repo:3.0.0" "$repo:2.1.0" "$repo:2.2.0" >/dev/null
say "node agent images: v1 in the engine; v2 $(stat -c %s "$scratch/image-2.0.0.tar") bytes and v3 $(stat -c %s "$scratch/image-3.0.0.tar") bytes as archives (one fabric frame holds 786389)"

# The host agent as installed, and the second build it is updated to.
[ -x "$next_agent" ] || fail "no second host agent at $next_agent (scripts/demo-agent.sh builds it)"
installed_version=$("$agent" -version)
next_version=$("$next_agent" -version)
next_size=$(stat -c %s "$next_agent")
[ "$next_version" != "$installed_version" ] ||
  fail "the second host agent $next_agent has the installed agent's version $installed_version"
# The simulator serves artifacts of up to 700 KiB, below what one frame carries.
[ "$next_size" -le 716800 ] || fail "the second host agent is $next_size bytes; the simulator serves at most 716800"
say "host agent: $installed_version installed ($agent); $next_version, stripped, $next_size bytes, to be delivered"

setup_secs=$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')

# ---- 1. install -------------------------------------------------------------

announce 1 "install node agent v1 from a join bundle signed by the simulator's authority (dry run first)"
token=$(head -c 18 /dev/urandom | base64 | tr '+/' '-_')
umask 077
python3 - "$sim_dir" "$state" "$repo:1.0.0" "$container" "$token" >"$scratch/profile.json" <<'PY'
import json, sys
sim, state, image, container, token = sys.argv[1:6]
print(json.dumps({
    "schema_version": "zel.docker_install_profile.v1",
    "cluster_id": "cluster-demo",
    "cluster_authority_public_key": open(f"{sim}/authority.pub").read().strip(),
    "fabric_registry_records": json.load(open(f"{sim}/registry-records.json")),
    "join_token": token,
    "node_name": "demo-node",
    "image": image,
    "container_name": container,
    "state_dir": state,
    "network": "none",
    "restart": "unless-stopped",
    "replace": True,
}))
PY
umask 022
run "$sign" join-bundle --key "$sim_dir/authority.key" --kind docker --profile "$scratch/profile.json" \
  --out "$scratch/join-bundle.json"
check "join bundle signed" is "$rc" 0
run "$agent" install -join-bundle "$scratch/join-bundle.json" -auto-update-enabled=false -dry-run
check "dry run exits 0" is "$rc" 0
echo "  the token in the dry run: $(grep -o 'ZEL_JOIN_TOKEN=[^ ]*' <<<"$out")"
check "dry run shows the token as ***" grep -q 'ZEL_JOIN_TOKEN=\*\*\*' <<<"$out"
check "dry run hides the join token" no_secret "$step_log"
check "dry run changed nothing" bash -c "! docker inspect $container"
run "$agent" install -join-bundle "$scratch/join-bundle.json" -auto-update-enabled=false
check "install exits 0" is "$rc" 0
run "$agent" status -container-name "$container"
check "status exits 0" is "$rc" 0
check "v1 is running" is "$(running_label)" "true 1.0.0"
check "the join token appears nowhere" no_secret "$step_log"
done_step

# ---- 2. update to v2 -------------------------------------------------------

announce 2 "the simulator publishes a signed plan for v2; update applies it through the fabric"
publish_image 2.0.0 1.0.0
run "$agent" update "${update_args[@]}" -current-version 1.0.0 -health-timeout-seconds 20
check "update exits 0" is "$rc" 0
check "result: target=2.0.0" is "$(field target)" 2.0.0
check "result: image=$repo:2.0.0" is "$(field image)" "$repo:2.0.0"
check "result: loaded=true replaced=true rolled_back=false" \
  is "$(field loaded) $(field replaced) $(field rolled_back)" "true true false"
run "$agent" status -container-name "$container"
check "status exits 0" is "$rc" 0
check "v2 is running" is "$(running_label)" "true 2.0.0"
check "the container runs image $repo:2.0.0" is "$(docker inspect --format '{{.Config.Image}}' "$container")" "$repo:2.0.0"
echo "  simulator status log: $(statuses | tee -a "$step_log")"
check "the simulator saw every phase" is "$(statuses)" \
  "planned/accepted download/started download/succeeded health_check/succeeded"
done_step

# ---- 3. broken v3, rolled back ----------------------------------------------

announce 3 "a broken v3 is published; update fails and rolls back to v2"
: >"$sim_dir/status.jsonl"
v2_image=$(docker inspect --format '{{.Image}}' "$container")
publish_image 3.0.0 2.0.0
run "$agent" update "${update_args[@]}" -current-version 2.0.0 -health-timeout-seconds 10
check "update exits 1" is "$rc" 1
check "it says why" grep -q '^update failed: ' <<<"$out"
run "$agent" status -container-name "$container"
check "v2 is running again" is "$(running_label)" "true 2.0.0"
check "on the same v2 image" is "$(docker inspect --format '{{.Image}}' "$container")" "$v2_image"
echo "  simulator status log: $(statuses | tee -a "$step_log")"
check "the simulator saw the failed apply" is "$(statuses)" \
  "planned/accepted download/started download/succeeded apply/failed"
done_step

# ---- 4. monitor -------------------------------------------------------------

announce 4 "the node agent container is stopped by hand; monitor-once starts it again"
run docker stop -t 1 "$container"
check "it is stopped" is "$(running_label)" "false 2.0.0"
mkdir -p "$scratch/monitor-tmp"
run "$agent" monitor-once -watch-container "$container" -state-dir "" -cleanup-docker=false \
  -disk-path "$scratch" -tmp-dir "$scratch/monitor-tmp"
check "monitor-once exits 0" is "$rc" 0
printf '%s\n' "$out" >"$logs/monitor-once.json"
echo "  what it did: $(python3 -c '
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
acts = [" ".join("%s=%s" % (k, a.get(k)) for k in ("kind", "target", "reason", "success")) for a in r["actions"]]
print("; ".join(["status=" + r["status"]] + acts))
' "$out")"
check "it started the container" python3 -c '
import json, sys
r = json.loads(sys.argv[1].strip().splitlines()[-1])
a = [x for x in r["actions"] if x["kind"] == "docker_start" and x["target"] == sys.argv[2]]
assert a and a[0]["success"], r["actions"]
' "$out" "$container"
check "v2 is running" is "$(running_label)" "true 2.0.0"
done_step

# ---- 5. host-agent self-update, in place --------------------------------------

announce 5 "host agent $next_version is published; update-host-agent replaces a copy of the agent with it"
: >"$sim_dir/status.jsonl"
next_sha=$(sha256sum <"$next_agent")
# The node reports the version it runs; the plan is issued for that version.
cp "$next_agent" "$sim_dir/artifacts/host-agent-$next_version"
publish_plan "$node.zel-host-agent.json" --product zel-host-agent --current-version "$installed_version" \
  --target-version "$next_version" --reason security_fix --artifact "$next_agent" \
  --artifact-id "host-agent-$next_version" --artifact-install-type linux_binary --artifact-kind executable
echo "  the artifact: $next_agent, $next_size bytes (one fabric frame holds 786389)" | tee -a "$step_log"
demo_bin=$scratch/host-agent/bin
mkdir -p "$demo_bin"
cp "$agent" "$demo_bin/zel-host-agent"
run "$demo_bin/zel-host-agent" -version
check "the copy is the installed agent, $installed_version" is "$out" "$installed_version"
run "$agent" update-host-agent -state-dir "$state" -binary-path "$demo_bin/zel-host-agent" \
  -current-version "$installed_version" -fabric-registry-records-json "$records"
check "update-host-agent exits 0" is "$rc" 0
check "result: target=$next_version replaced=true restart_needed=true" \
  is "$(field target) $(field replaced) $(field restart_needed)" "$next_version true true"
check "the copy is the published executable, byte for byte" is "$(sha256sum <"$demo_bin/zel-host-agent")" "$next_sha"
run "$demo_bin/zel-host-agent" -version
check "the copy now prints $next_version" is "$out" "$next_version"
run "$demo_bin/zel-host-agent" status -container-name "$container"
check "the new agent's status exits 0" is "$rc" 0
check "and shows the node agent container running" grep -q "^$container[[:space:]].*[[:space:]]Up " <<<"$out"
echo "  simulator status log: $(statuses | tee -a "$step_log")"
check "the simulator saw the download and the replace" is "$(statuses)" \
  "download/started download/succeeded apply/succeeded"
done_step

# ---- 6. host-agent self-update, staged as .next ----------------------------------

announce 6 "a copy that cannot be replaced (chattr +i) gets it staged as .next; its next start swaps it in"
: >"$sim_dir/status.jsonl"
swap=$scratch/host-agent/swap
mkdir -p "$swap"
cp "$agent" "$swap/zel-host-agent"
installed_sha=$(sha256sum <"$agent")
# An immutable file cannot be renamed over, while the directory still takes
# new files: the replace fails and the staging works, as on a host whose
# executable is locked while it runs.
run chattr +i "$swap/zel-host-agent"
check "the copy is immutable" is "$rc" 0
run "$agent" update-host-agent -state-dir "$state" -binary-path "$swap/zel-host-agent" \
  -current-version "$installed_version" -fabric-registry-records-json "$records"
check "update-host-agent exits 0" is "$rc" 0
check "result: target=$next_version replaced=false restart_needed=true" \
  is "$(field target) $(field replaced) $(field restart_needed)" "$next_version false true"
run ls "$swap"
check "the new build waits beside the copy as .next" is "$(ls "$swap" | tr '\n' ' ')" "zel-host-agent zel-host-agent.next "
check "the .next is the published executable, byte for byte" is "$(sha256sum <"$swap/zel-host-agent.next")" "$next_sha"
check "the copy is untouched" is "$(sha256sum <"$swap/zel-host-agent")" "$installed_sha"
echo "  simulator status log: $(statuses | tee -a "$step_log")"
check "the simulator saw the staging" is "$(statuses)" "download/started download/succeeded apply/staged"
# A start while the copy is still locked cannot swap: the old agent runs and
# the staged file stays for the next start.
run "$swap/zel-host-agent" -version
check "a start while it is locked runs $installed_version" is "$(printf '%s\n' "$out" | tail -n 1)" "$installed_version"
check "and leaves the .next staged" test -f "$swap/zel-host-agent.next"
check "saying why in one line" is "$(printf '%s\n' "$out" | grep -c 'was not put in place: it cannot be renamed over the executable')" 1
run chattr -i "$swap/zel-host-agent"
check "the lock is lifted" is "$rc" 0
# This start swaps the staged file in; the process itself runs the code it
# was started from, so the new version answers from the start after it.
run "$swap/zel-host-agent" -version
check "the swapping start still runs $installed_version" is "$out" "$installed_version"
run ls "$swap"
check "the .next is gone and no .old is left" is "$(ls "$swap")" zel-host-agent
check "the copy is the staged executable" is "$(sha256sum <"$swap/zel-host-agent")" "$next_sha"
run "$swap/zel-host-agent" -version
check "the next start prints $next_version" is "$out" "$next_version"
run "$swap/zel-host-agent" status -container-name "$container"
check "the new agent's status exits 0" is "$rc" 0
check "and shows the node agent container running" grep -q "^$container[[:space:]].*[[:space:]]Up " <<<"$out"
rm -f "$sim_dir/plans/$node.zel-host-agent.json"
done_step

# ---- 7. update loop woken by a trigger -------------------------------------------

announce 7 "update-loop -max-runs 2 with an hour's interval; a signed trigger wakes run 2"
: >"$sim_dir/status.jsonl"
publish_plan "$node.json" --action none --reason current --current-version 2.0.0
loop_cmd=("$agent" update-loop "${update_args[@]}" -current-version 2.0.0 -interval-seconds 3600 -jitter 0
  -max-runs 2 -host-agent-update-status-enabled=false)
echo "$(show "${loop_cmd[@]}")&" | tee -a "$step_log"
loop_start=$EPOCHREALTIME
"${loop_cmd[@]}" >"$logs/update-loop.out" 2>"$logs/update-loop.err" &
loop_pid=$!
for _ in $(seq 1 600); do
  if grep -q '^update_loop run=1 ' "$logs/update-loop.out" || ! kill -0 "$loop_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
sed 's/^/  /' "$logs/update-loop.out"
check "run 1 done, the loop waits" bash -c "grep -q '^update_loop run=1 ' '$logs/update-loop.out' && kill -0 $loop_pid"
run "$sign" trigger --key "$sim_dir/authority.key" --cluster-id "$cluster" --node-id "$node" \
  --generation "demo-wake-$(date +%s)" --state-dir "$state"
check "trigger signed" is "$rc" 0
trigger_at=$EPOCHREALTIME
loop_rc=
for _ in $(seq 1 600); do
  if ! kill -0 "$loop_pid" 2>/dev/null; then
    set +e
    wait "$loop_pid"
    loop_rc=$?
    set -e
    break
  fi
  sleep 0.1
done
loop_pid=
cat "$logs/update-loop.err" >>"$step_log"
sed -n '2,$p' "$logs/update-loop.out" | sed 's/^/  /'
woke=$(awk -v a="$trigger_at" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')
echo "  loop ended ${woke}s after the trigger (interval 3600s)" | tee -a "$step_log"
check "update-loop exits 0" is "$loop_rc" 0
check "two runs, both with nothing to do" is "$(grep -c '^update_loop run=[12] action=none reason=current ' "$logs/update-loop.out")" 2
check "v2 is still running" is "$(running_label)" "true 2.0.0"
done_step

# ---- 8. an update killed in the middle of its replace -------------------------

announce 8 "an update to v2.1 is stopped in the middle of its replace; the next update repairs and completes it"
: >"$sim_dir/status.jsonl"
publish_image 2.1.0 2.0.0
# A docker wrapper first on PATH holds the update once, at the `docker run`
# of the new container, and says so: the previous container is then aside.
hold=$scratch/docker-hold
mkdir -p "$hold"
cat >"$hold/docker" <<SH
#!/bin/sh
if [ "\$1" = run ] && [ ! -e "$hold/held" ]; then echo \$\$ >"$hold/held"; sleep 5; fi
exec "$(command -v docker)" "\$@"
SH
chmod 755 "$hold/docker"
upd_cmd=("$agent" update "${update_args[@]}" -current-version 2.0.0 -health-timeout-seconds 20)
echo "\$ PATH=<wrapper holding docker run>:\$PATH $(show "${upd_cmd[@]}" | cut -c3-)&" | tee -a "$step_log"
PATH="$hold:$PATH" "${upd_cmd[@]}" >"$logs/interrupted-update.out" 2>&1 &
upd_pid=$!
for _ in $(seq 1 400); do
  if [ -s "$hold/held" ] || ! kill -0 "$upd_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
check "the update is held at docker run" test -s "$hold/held"
check "the previous container waits aside, stopped" \
  is "$(docker inspect --format '{{.State.Running}}' "$container-zel-previous")" false
# As a unit's stop does: SIGTERM, then SIGKILL for what is still there.
kill -TERM "$upd_pid"
sleep 1
check "after SIGTERM the replace goes on (it ends or goes back on its own)" kill -0 "$upd_pid"
kill -KILL "$upd_pid" "$(cat "$hold/held")" 2>/dev/null || true
wait "$upd_pid" 2>/dev/null || true
upd_pid=
echo "  killed (SIGKILL 1 s after SIGTERM, the held docker run with it)" | tee -a "$step_log"
check "no node agent runs under the name" bash -c "! docker inspect '$container' >/dev/null 2>&1"
run "$agent" update "${update_args[@]}" -current-version 2.0.0 -health-timeout-seconds 20
check "update exits 0" is "$rc" 0
check "it says what it repaired" grep -qx "update: restored the previous container $container of an interrupted update" \
  <<<"$out"
check "result: target=2.1.0 replaced=true rolled_back=false" \
  is "$(field target) $(field replaced) $(field rolled_back)" "2.1.0 true false"
check "v2.1 is running" is "$(running_label)" "true 2.1.0"
check "nothing is left aside" bash -c "! docker inspect '$container-zel-previous' >/dev/null 2>&1"
echo "  simulator status log: $(statuses | tee -a "$step_log")"
done_step

# ---- 9. the update loop restarted after an update ------------------------------

announce 9 "update-loop updates to v2.2; restarted, the same command asks as v2.2 and re-creates nothing"
: >"$sim_dir/status.jsonl"
publish_image 2.2.0 2.1.0
# What the updater unit runs: the version option is the one known at install
# time. The simulator keeps serving the same plan, as a control plane that has
# not yet seen the node's report would.
restart_cmd=("$agent" update-loop "${update_args[@]}" -current-version 2.1.0 -max-runs 1 -jitter 0
  -host-agent-update-status-enabled=false -health-timeout-seconds 20)
run "${restart_cmd[@]}"
check "update-loop exits 0" is "$rc" 0
check "run 1 updated to 2.2.0" grep -q '^update_loop run=1 action=update reason=release target=2.2.0 .* replaced=true ' \
  <<<"$out"
check "v2.2 is running" is "$(running_label)" "true 2.2.0"
v22_id=$(docker inspect --format '{{.Id}}' "$container")
echo "  the same command again, as a restarted unit runs it:" | tee -a "$step_log"
run "${restart_cmd[@]}"
check "update-loop exits 0" is "$rc" 0
asked=$(grep -o 'updates/plan?[^ ]*product=zel-node-agent' "$logs/control-sim.log" | tail -n 2 |
  sed -n 's/.*[?&]current_version=\([^&]*\).*/\1/p' | tr '\n' ' ')
echo "  current_version of the two plan requests: $asked" | tee -a "$step_log"
check "the restarted loop asked for its plan as 2.2.0" is "$asked" "2.1.0 2.2.0 "
check "result: loaded=false replaced=false rolled_back=false" \
  grep -q '^update_loop run=1 action=update reason=release target=2.2.0 .* loaded=false replaced=false rolled_back=false$' \
  <<<"$out"
check "it says 2.2.0 already runs" grep -qx 'update_loop run=1 status=already_running target=2.2.0' <<<"$out"
check "the container was not re-created" is "$(docker inspect --format '{{.Id}}' "$container")" "$v22_id"
check "v2.2 is still running" is "$(running_label)" "true 2.2.0"
echo "  simulator status log: $(statuses | tee -a "$step_log")"
check "the simulator saw the update, then one no-op" is "$(statuses)" \
  "planned/accepted download/started download/succeeded health_check/succeeded plan/noop"
done_step

echo
echo "== summary"
{
  printf '%-5s %-6s %8s  %s\n' step result seconds what
  printf '%-5s %-6s %8s  %s\n' - ok "$setup_secs" "set-up: build, Docker engine, simulator, node agent images"
  for i in 1 2 3 4 5 6 7 8 9; do
    printf '%-5s %-6s %8s  %s\n' "$i" "${step_results[$i]}" "${step_secs[$i]}" "${step_names[$i]}"
  done
  printf '%-5s %-6s %8s\n' all ok "$(awk -v a="$started" -v b="$EPOCHREALTIME" 'BEGIN { printf "%.1f", b - a }')"
} | tee "$logs/summary.txt"
echo "logs: $logs (step1.log ... step9.log, control-sim.log, monitor-once.json, update-loop.out, summary.txt)"
current=10
check "the join token appears in no log" no_secret "$logs"
echo "demo: every step did what it announced; cleaning up (containers, images, simulator, demo directories)"
