#!/usr/bin/env bash
# A fleet on one machine: N real `zel-host-agent update-loop` processes, each
# with its own state directory, signed identity and node id, against one
# control-plane simulator; a staged rollout of a broken version (it must stop
# at the canaries), then of a good one with K agents killed -9 in the middle
# and restarted; then a report of what every node runs, what its state
# stores and what the simulator last heard from it, which must agree.
#
# usage: scripts/fleet.sh N [--real-engine] [--no-triggers] [--interval S] [--kill K]
#                           [--idle-seconds S] [--work DIR] [--build-dir DIR]
#
#   --real-engine   the agents drive tiny containers on a Docker engine (the one
#                   DOCKER_HOST names, else a private one); keep N small (10)
#   --no-triggers   no signed triggers: the loops find each stage at their next poll
#   --interval S    the loops' interval (default 3600 with triggers, 20 without)
#   --kill K        agents killed -9 during the good rollout (default N/10)
#   --idle-seconds  how long the idle CPU of the loops is measured (default 10)
#
# Without --real-engine every agent finds a fake `docker` first on its PATH
# (build/tools/zel-fake-docker) that keeps its engine in the node's directory.
# The exit code is 0 only when every check of the report holds. Every agent
# and the simulator are stopped by pid at the end; the work directory
# (default .work/fleet) keeps the logs, the states and report.txt/report.json.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

usage() { sed -n '9,16p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }
[ $# -ge 1 ] || usage
count=$1
shift
[[ "$count" =~ ^[0-9]+$ ]] && [ "$count" -ge 2 ] || { echo "fleet: N must be a number of at least 2" >&2; exit 2; }
real=0 triggers=1 interval= kill_count= idle_secs=10 work=$root/.work/fleet build=$root/build
while [ $# -gt 0 ]; do
  case $1 in
    --real-engine) real=1 ;;
    --no-triggers) triggers=0 ;;
    --interval) interval=$2; shift ;;
    --kill) kill_count=$2; shift ;;
    --idle-seconds) idle_secs=$2; shift ;;
    --work) work=$2; shift ;;
    --build-dir) build=$2; shift ;;
    *) usage ;;
  esac
  shift
done
[ -n "$interval" ] || { [ "$triggers" = 1 ] && interval=3600 || interval=20; }
[ -n "$kill_count" ] || kill_count=$((count / 10))
[ "$kill_count" -le "$count" ] || kill_count=$count
# Settings of the caller's session must not steer the agents.
for v in $(compgen -e | grep '^ZEL_' || true); do unset "$v"; done

agent=$build/src/zel-host-agent
simbin=$build/tools/zel-control-sim
fakedocker=$build/tools/zel-fake-docker
for b in "$agent" "$simbin" "$fakedocker"; do
  [ -x "$b" ] || { echo "fleet: $b is not built (ninja -C $build)" >&2; exit 1; }
done
cluster=cluster-fleet
sim=$work/sim
nodes_dir=$work/nodes
logs=$work/logs
images=$work/images
label=zel.fleet=node-agent
# v1 runs at the start, v2 is broken (its process dies at once), v3 is good.
v1=1.0.0 v2=1.1.0 v3=1.2.0

say() { echo "fleet: $*"; }
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }'; }

sim_pid= stop_docker=0
declare -A pid_of=()
cleanup() {
  local code=$? p
  for p in "${pid_of[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pid_of[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -n "$sim_pid" ]; then
    kill -TERM "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
  if [ "$real" = 1 ]; then clean_engine; fi
  if [ "$stop_docker" = 1 ]; then bash scripts/dockerd.sh stop "$work/docker" >/dev/null; fi
  exit "$code"
}
clean_engine() {
  local ids
  ids=$(docker ps -aq --filter "label=$label" 2>/dev/null || true)
  if [ -n "$ids" ]; then docker rm -f $ids >/dev/null 2>&1 || true; fi
  ids=$(docker images -q --filter "label=$label" 2>/dev/null | sort -u)
  if [ -n "$ids" ]; then docker rmi -f $ids >/dev/null 2>&1 || true; fi
}
trap cleanup EXIT

rm -rf "$sim" "$nodes_dir" "$logs" "$images" "$work/report.txt" "$work/report.json"
mkdir -p "$sim" "$nodes_dir" "$logs" "$images"
started=$(now)

# ---- images -------------------------------------------------------------------

if [ "$real" = 1 ]; then
  if [ -z "${DOCKER_HOST:-}" ] && ! docker version >/dev/null 2>&1; then
    DOCKER_HOST=$(bash scripts/dockerd.sh start "$work/docker")
    export DOCKER_HOST
    stop_docker=1
  fi
  clean_engine
  # A static program of a few hundred bytes: "sleep" sleeps, "crash" exits 1.
  stand_in=$root/testdata/node-agent-stand-in.c
  gcc -static -nostdlib -O2 -fno-stack-protector -o "$images/sleep" "$stand_in"
  gcc -static -nostdlib -O2 -fno-stack-protector -DEXIT_AFTER=0 -o "$images/crash" "$stand_in"
  make_image() { # VERSION PROGRAM
    local dir=$images/root-$1
    mkdir -p "$dir"
    cp "$images/$2" "$dir/agent"
    tar -C "$dir" -c . | docker import --change 'CMD ["/agent"]' --change "LABEL $label" \
      --change "LABEL zel.fleet.version=$1" --change "ENV ZEL_NODE_AGENT_VERSION=$1" - "zel-node-agent:$1" >/dev/null
    docker save -o "$images/image-$1" "zel-node-agent:$1"
  }
  make_image $v1 sleep
  make_image $v2 crash
  make_image $v3 sleep
  docker rmi "zel-node-agent:$v2" "zel-node-agent:$v3" >/dev/null
else
  make_image() { # VERSION CRASH
    printf 'zel-fake-docker-image v1\ntag zel-node-agent:%s\nenv ZEL_NODE_AGENT_VERSION=%s\nlabel %s\nlabel zel.fleet.version=%s\ncrash %s\n' \
      "$1" "$1" "$label" "$1" "$2" >"$images/image-$1"
  }
  make_image $v1 false
  make_image $v2 true
  make_image $v3 false
  mkdir -p "$work/bin"
  ln -sf "$fakedocker" "$work/bin/docker"
fi

# ---- the control plane and the nodes -------------------------------------------

"$simbin" serve --work "$sim" --cluster-id "$cluster" --node-id fleet-sim --no-demo-plan --quiet \
  >"$logs/control-sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$logs/control-sim.log" 2>/dev/null || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
grep -qx ready "$logs/control-sim.log" || { cat "$logs/control-sim.log" >&2; echo "fleet: the simulator did not start" >&2; exit 1; }
"$simbin" fleet --work "$sim" --count "$count" --nodes-dir "$nodes_dir" --cluster-id "$cluster" >/dev/null
records=$(cat "$sim/registry-records.json")
authority=$(cat "$sim/authority.pub")
mapfile -t node_ids < <(python3 -c 'import json,sys; print("\n".join(n["node_id"] for n in json.load(open(sys.argv[1]))["nodes"]))' "$sim/fleet.json")
say "simulator $(head -n 1 "$logs/control-sim.log"); ${#node_ids[@]} nodes in $nodes_dir"

# node_env ID: the environment an agent of node ID runs with.
node_env() {
  local dir=$nodes_dir/$1
  if [ "$real" = 1 ]; then
    echo "PATH=$PATH" "HOME=$dir" "TMPDIR=$dir/tmp" "DOCKER_HOST=${DOCKER_HOST:-}"
  else
    echo "PATH=$work/bin:$PATH" "TMPDIR=$dir/tmp" "FAKE_DOCKER_DIR=$dir/docker"
  fi
}
container_of() { echo "zel-node-agent-$1"; }

install_node() {
  local id=$1 dir=$nodes_dir/$1
  mkdir -p "$dir/tmp"
  # shellcheck disable=SC2046
  env -i $(node_env "$id") sh -c '
    set -e
    if [ -n "${FAKE_DOCKER_DIR:-}" ]; then docker load -i "$1" >/dev/null; fi
    shift
    exec "$@"' sh "$images/image-$v1" \
    "$agent" install -replace -cluster-id "$cluster" -node-name "$id" -image "zel-node-agent:$v1" \
    -container-name "$(container_of "$id")" -state-dir "$dir/state" -network none \
    -auto-update-enabled=false -host-agent-monitor-enabled=false -host-agent-self-update-enabled=false \
    -cluster-authority-public-key "$authority" -fabric-registry-records-json "$records" \
    >"$logs/$id.install.log" 2>&1 ||
    { cat "$logs/$id.install.log" >&2; return 1; }
}
export -f install_node node_env container_of
export nodes_dir real work images v1 agent cluster authority records logs label
t=$(now)
printf '%s\n' "${node_ids[@]}" | xargs -P 8 -I{} bash -c 'install_node {}'
say "installed node agent $v1 on ${#node_ids[@]} nodes ($(since "$t") s)"

start_loop() {
  local id=$1 dir=$nodes_dir/$1
  # shellcheck disable=SC2046
  env -i $(node_env "$id") "$agent" update-loop -state-dir "$dir/state" -container-name "$(container_of "$id")" \
    -fabric-registry-records-json "$records" -interval-seconds "$interval" -jitter 0.15 \
    -initial-delay-seconds 2 -health-timeout-seconds 20 -host-agent-update-status-enabled=false \
    >>"$logs/$id.loop.log" 2>&1 &
  pid_of[$id]=$!
}
for id in "${node_ids[@]}"; do start_loop "$id"; done
loops_started=$(now)
say "started ${#node_ids[@]} update loops (interval ${interval}s, jitter 0.15, triggers $([ "$triggers" = 1 ] && echo on || echo off))"

# fleet_field EXPR: evaluates EXPR over fleet-state.json as "s" (python).
fleet_field() {
  python3 -c '
import json, sys
try:
    s = json.load(open(sys.argv[1]))
except Exception:
    s = {"rollout": None, "nodes": {}}
print(eval(sys.argv[2]))' "$sim/fleet-state.json" "$1"
}
# wait_for DESCRIPTION SECONDS EXPR: waits until EXPR over fleet-state.json
# ("s") is true, reading the file five times a second.
wait_for() {
  python3 -c '
import json, sys, time
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        s = json.load(open(sys.argv[1]))
        if eval(sys.argv[3]):
            sys.exit(0)
    except (OSError, ValueError, KeyError, TypeError):
        pass
    time.sleep(0.2)
sys.exit(1)' "$sim/fleet-state.json" "$2" "$3" && return 0
  say "timed out after ${2}s waiting for: $1"
  return 1
}
trigger_all() {
  [ "$triggers" = 1 ] || return 0
  "$simbin" trigger --work "$sim" --generation "$1" >/dev/null
}
# A stage takes at most one interval and its jitter to be seen, plus an update.
stage_secs=$([ "$triggers" = 1 ] && echo 60 || awk -v i="$interval" 'BEGIN { printf "%d", i * 1.15 + 60 }')

wait_for "every node's first report" "$stage_secs" \
  'all(n.get("reports", 0) >= 1 for n in s["nodes"].values()) and len(s["nodes"]) > 0'
say "every node reported $v1 ($(since "$loops_started") s after the loops started)"

# ---- idle ---------------------------------------------------------------------------

cpu_ticks() { # PID...: utime+stime of all of them, in clock ticks
  local p sum=0 f
  for p in "$@"; do
    f=$(cut -d' ' -f14,15 "/proc/$p/stat" 2>/dev/null || echo "0 0")
    sum=$((sum + ${f% *} + ${f#* }))
  done
  echo $sum
}
rss_kib() { local p; for p in "$@"; do awk '/^VmRSS/ { print $2 }' "/proc/$p/status"; done; }
idle_from=$(cpu_ticks "${pid_of[@]}")
idle_t=$(now)
sleep "$idle_secs"
idle_to=$(cpu_ticks "${pid_of[@]}")
idle_wall=$(since "$idle_t")
rss_kib "${pid_of[@]}" >"$logs/idle-rss.txt"
say "idle: measured ${idle_wall}s"

# ---- rollout 1: a broken version stops at the canaries ---------------------------------

snapshot() { # FILE: node -> container version, running, id
  local id
  for id in "${node_ids[@]}"; do
    # shellcheck disable=SC2046
    printf '%s %s\n' "$id" "$(env -i $(node_env "$id") docker inspect --format \
      '{{index .Config.Labels "zel.fleet.version"}} {{.State.Running}} {{.Id}}' "$(container_of "$id")" 2>/dev/null ||
      echo "missing false -")"
  done >"$1"
}
snapshot "$logs/containers-before-r1.txt"
r1_at=$(now)
"$simbin" rollout --work "$sim" --id r1-broken --target-version $v2 --artifact "$images/image-$v2" \
  --canary-percent 10 --health-window-seconds 10 >"$logs/rollout-r1.txt"
trigger_all "r1-$(date +%s%N)"
now >"$logs/r1-triggered-at.txt"
say "published $v2 (broken) to 10 % canaries: $(fleet_field '",".join(s["rollout"]["canaries"]) if s["rollout"] else "(not yet seen)"')"
r1_ok=1
wait_for "the rollout of $v2 to stop" "$stage_secs" 's["rollout"] and s["rollout"]["stage"] == "stopped"' || r1_ok=0
r1_secs=$(since "$r1_at")
# Canaries that took the broken version report the failure, roll back, and
# then log the failed attempt.
wait_for "the canaries to report" "$stage_secs" \
  'all(s["rollout"]["results"][c] != "updating" for c in s["rollout"]["canaries"])' || r1_ok=0
for c in $(fleet_field '" ".join(c for c in s["rollout"]["canaries"] if s["rollout"]["results"][c] == "failed")'); do
  for _ in $(seq 1 150); do
    grep -q "status=failed" "$logs/$c.loop.log" && break
    sleep 0.2
  done
done
snapshot "$logs/containers-after-r1.txt"
say "rollout of $v2: $(fleet_field 's["rollout"]["stage"] + " (" + s["rollout"]["stop_reason"] + ")"') after ${r1_secs}s"

# ---- rollout 2: the good version, with agents killed -9 in the middle ----------------------

r2_at=$(now)
"$simbin" rollout --work "$sim" --id r2-good --target-version $v3 --artifact "$images/image-$v3" \
  --canary-percent 10 --health-window-seconds 10 >"$logs/rollout-r2.txt"
trigger_all "r2-canary-$(date +%s%N)"
say "published $v3 to 10 % canaries"
r2_ok=1
wait_for "the canaries of $v3" "$stage_secs" 's["rollout"]["rollout_id"] == "r2-good" and s["rollout"]["stage"] in ("all", "done")' || r2_ok=0
canaries_secs=$(since "$r2_at")
trigger_all "r2-all-$(date +%s%N)"
say "canaries passed after ${canaries_secs}s; rolling out to every node"
killed=()
if [ "$kill_count" -gt 0 ]; then
  # In the middle of the stage: the loops wake within the 5 s trigger poll
  # (or one interval), and a replace takes a few seconds; by then some are
  # fetching, some replacing, some done.
  sleep "$([ "$triggers" = 1 ] && echo 3.5 || awk -v i="$interval" 'BEGIN { print i / 2 }')"
  mapfile -t killed < <(printf '%s\n' "${node_ids[@]}" | shuf -n "$kill_count")
  for id in "${killed[@]}"; do kill -KILL "${pid_of[$id]}" 2>/dev/null || true; done
  for id in "${killed[@]}"; do wait "${pid_of[$id]}" 2>/dev/null || true; done
  say "killed -9: ${killed[*]}"
  # Their units restart them, as systemd's Restart= would.
  sleep 1
  for id in "${killed[@]}"; do
    echo "fleet: restarted after kill -9" >>"$logs/$id.loop.log"
    start_loop "$id"
  done
  say "restarted ${#killed[@]} agents"
fi
wait_for "every node at $v3" $((stage_secs * 2)) 's["rollout"]["stage"] == "done"' || r2_ok=0
r2_secs=$(since "$r2_at")
say "rollout of $v3: $(fleet_field 's["rollout"]["stage"]') after ${r2_secs}s"
sleep 1

# ---- the report ----------------------------------------------------------------------

# What each node's container runs, as its engine says.
for id in "${node_ids[@]}"; do
  # shellcheck disable=SC2046
  printf '%s %s\n' "$id" "$(env -i $(node_env "$id") docker inspect --format \
    '{{index .Config.Labels "zel.fleet.version"}} {{.State.Running}}' "$(container_of "$id")" 2>/dev/null || echo "missing false")"
done >"$logs/containers-final.txt"
sim_rss=$(awk '/^VmRSS/ { print $2 }' "/proc/$sim_pid/status")
sim_threads=$(awk '/^Threads/ { print $2 }' "/proc/$sim_pid/status")
alive=0
for id in "${node_ids[@]}"; do kill -0 "${pid_of[$id]}" 2>/dev/null && alive=$((alive + 1)); done

rc=0
python3 - "$work" "$sim" "$nodes_dir" "$logs" <<PY || rc=$?
import json, os, sys
work, sim, nodes_dir, logs = sys.argv[1:5]
N = $count
real = $real == 1
triggers = $triggers == 1
interval = $interval
v1, v2, v3 = "$v1", "$v2", "$v3"
killed = "${killed[*]}".split()
state = json.load(open(os.path.join(sim, "fleet-state.json")))
fleet = [n["node_id"] for n in json.load(open(os.path.join(sim, "fleet.json")))["nodes"]]

def table(path):
    out = {}
    for line in open(path):
        parts = line.split()
        out[parts[0]] = parts[1:]
    return out

final = table(os.path.join(logs, "containers-final.txt"))
before = table(os.path.join(logs, "containers-before-r1.txt"))
after = table(os.path.join(logs, "containers-after-r1.txt"))
checks = []
def check(what, ok):
    checks.append({"what": what, "ok": bool(ok)})

rows = []
for node in fleet:
    try:
        stored = json.load(open(os.path.join(nodes_dir, node, "state", "host-update-state.json"))).get("current_version", "")
    except Exception:
        stored = "(none)"
    running = final.get(node, ["missing", "false"])
    view = state["nodes"].get(node, {})
    sim_last = "%s/%s %s" % (view.get("phase", "-"), view.get("status", "-"), view.get("version", "-"))
    agree = running[0] == stored == view.get("version") and running[1] == "true"
    rows.append({"node": node, "container": running[0], "running": running[1] == "true", "state": stored,
                 "simulator": view.get("version", ""), "simulator_last": sim_last, "agree": agree,
                 "killed": node in killed})

# Rollout 1 (broken): what happened to canaries and to the others.
events = state.get("events", [])
r1_start = next((e for e in events if e.startswith("rollout=r1-broken stage=canary")), "")
r1_canaries = r1_start.split("canaries=")[-1].split(",") if r1_start else []
r1_stop = next((e for e in events if e.startswith("rollout=r1-broken stage=stopped")), "")
def loop_lines(node):
    try:
        return open(os.path.join(logs, node + ".loop.log")).read().splitlines()
    except OSError:
        return []
def statuses(node):
    out = []
    for line in open(os.path.join(sim, "status.jsonl")):
        rec = json.loads(line)
        if rec["node_id"] != node:
            continue
        body = rec["body"] if isinstance(rec["body"], dict) else json.loads(rec["body"])
        out.append(body)
    return out
tried, rolled_back, untouched = [], [], []
for c in r1_canaries:
    bodies = [b for b in statuses(c) if b.get("target_version") == v2]
    if bodies:
        tried.append(c)
        failed = any(b.get("status") == "failed" for b in bodies)
        # Rolled back: the very container that ran before runs again.
        back = after.get(c) == before.get(c) and after[c][:2] == [v1, "true"]
        if failed and back:
            rolled_back.append(c)
others = [n for n in fleet if n not in r1_canaries]
touched = [n for n in others if any(b.get("target_version") == v2 for b in statuses(n)) or before.get(n) != after.get(n)]
check("rollout of %s stopped by the simulator" % v2, r1_stop != "")
check("at least one canary tried %s" % v2, len(tried) >= 1)
check("every canary that tried %s failed, rolled back and reported it" % v2, tried and rolled_back == tried)
check("no node outside the canaries was touched by %s" % v2, not touched)
check("every node runs %s after %s" % (v1, v2), all(after.get(n, [""])[:2] == [v1, "true"] for n in fleet))

# Rollout 2 (good).
r2 = state["rollout"] or {}
check("rollout of %s done" % v3, r2.get("rollout_id") == "r2-good" and r2.get("stage") == "done")
check("every node's three views agree", all(r["agree"] for r in rows))
check("every node runs %s" % v3, all(r["container"] == v3 and r["running"] for r in rows))
check("no node lost: all %d loops alive at the end" % N, $alive == N)

def ts(text):
    from datetime import datetime
    t = text.rstrip("Z")
    if "." in t:
        head, frac = t.split(".")
        t = head + "." + frac[:6]
        return datetime.strptime(t, "%Y-%m-%dT%H:%M:%S.%f").timestamp()
    return datetime.strptime(t, "%Y-%m-%dT%H:%M:%S").timestamp()
converge_secs = None
if r2.get("done_at"):
    converge_secs = round(ts(r2["done_at"]) - ts(r2["created_at"]), 1)
# Requests per second at the simulator, from its request log.
per_sec = {}
for line in open(os.path.join(sim, "requests.log")):
    ms = int(line.split()[0])
    per_sec[ms // 1000] = per_sec.get(ms // 1000, 0) + 1
span = (max(per_sec) - min(per_sec) + 1) if per_sec else 1
total = sum(per_sec.values())
peak = max(per_sec.values()) if per_sec else 0
# Idle CPU and memory of the loops.
ticks = os.sysconf("SC_CLK_TCK")
idle_cpu = ($idle_to - $idle_from) / ticks / $idle_wall
rss = [int(x) for x in open(os.path.join(logs, "idle-rss.txt")).read().split()]
polls = interval <= float("$idle_wall")
check("idle: the %d loops together under 5 %% of one core%s" % (N, " (every loop polled in the window)" if polls else ""),
      idle_cpu < 0.05)
# How long after the broken release's triggers each node asked for its plan.
wake = None
if triggers:
    t0 = float(open(os.path.join(logs, "r1-triggered-at.txt")).read()) * 1000
    first = {}
    for line in open(os.path.join(sim, "requests.log")):
        ms, kind, node = line.split()[:3]
        if kind == "plan" and int(ms) >= t0 and node not in first:
            first[node] = (int(ms) - t0) / 1000
    if first:
        v = sorted(first.values())
        wake = {"nodes": len(first), "max_seconds": round(v[-1], 2), "median_seconds": round(v[len(v) // 2], 2),
                "within_6_seconds": sum(1 for x in v if x < 6)}
    # With an hour's interval only the trigger can have made them ask. When
    # is the simulator's answer: under a burst it is the first endpoint's
    # 5 s forward timeout and the next endpoint that answer some of them.
    check("every loop woke on the trigger and asked for its plan", wake and wake["nodes"] == N)

report = {
    "nodes": N, "engine": "docker" if real else "zel-fake-docker", "triggers": triggers, "interval_seconds": interval,
    "rollout_broken": {"target": v2, "canaries": r1_canaries, "tried": tried, "rolled_back": rolled_back,
                       "touched_outside_canaries": touched, "stop_event": r1_stop, "seconds_to_stop": float("$r1_secs")},
    "rollout_good": {"target": v3, "stage": r2.get("stage"), "canary_stage_seconds": float("$canaries_secs"),
                     "publish_to_last_converged_seconds": converge_secs, "killed": killed},
    "trigger_wake": wake, "simulator": {"rss_kib": int("$sim_rss"), "threads": int("$sim_threads")},
    "requests": {"total": total, "seconds": span, "mean_per_second": round(total / span, 2), "peak_per_second": peak},
    "idle": {"seconds": float("$idle_wall"), "cpu_fraction_all_loops": round(idle_cpu, 5),
             "cpu_percent_per_loop": round(100 * idle_cpu / N, 4),
             "rss_kib_mean": round(sum(rss) / len(rss)) if rss else 0, "rss_kib_max": max(rss) if rss else 0},
    "checks": checks, "node_rows": rows,
}
json.dump(report, open(os.path.join(work, "report.json"), "w"), indent=2)
out = []
out.append("== fleet report: %d agents, %s, triggers %s, interval %ss" % (N, report["engine"], "on" if triggers else "off", interval))
out.append("%-10s %-10s %-10s %-10s %-26s %s" % ("node", "container", "state", "simulator", "simulator last status", "agree"))
for r in rows:
    out.append("%-10s %-10s %-10s %-10s %-26s %s%s" % (r["node"], r["container"] + ("" if r["running"] else "!"), r["state"],
               r["simulator"], r["simulator_last"], "yes" if r["agree"] else "NO", "  (killed -9, restarted)" if r["killed"] else ""))
out.append("")
out.append("broken %s: canaries %s; tried %d, rolled back and reported %d; nodes touched outside the canaries: %d" %
           (v2, ",".join(r1_canaries), len(tried), len(rolled_back), len(touched)))
out.append("  simulator: %s" % r1_stop)
out.append("good %s: canary stage %.1fs; publish to last node converged %ss; killed -9 and restarted: %d" %
           (v3, float("$canaries_secs"), converge_secs, len(killed)))
out.append("requests at the simulator: %d in %ds, mean %.2f/s, peak %d/s; simulator RSS %d KiB, %d threads" %
           (total, span, total / span, peak, int("$sim_rss"), int("$sim_threads")))
if wake:
    out.append("trigger to the simulator's answer to the plan request: %d nodes, median %.2fs, max %.2fs, %d within 6 s" %
               (wake["nodes"], wake["median_seconds"], wake["max_seconds"], wake["within_6_seconds"]))
out.append("idle (%.1fs): all loops %.3f %% of one core, %.4f %% per loop; RSS per loop mean %d KiB, max %d KiB" %
           (float("$idle_wall"), 100 * idle_cpu, 100 * idle_cpu / N, report["idle"]["rss_kib_mean"], report["idle"]["rss_kib_max"]))
out.append("")
for c in checks:
    out.append("  %s: %s" % ("ok" if c["ok"] else "FAILED", c["what"]))
text = "\n".join(out) + "\n"
open(os.path.join(work, "report.txt"), "w").write(text)
sys.stdout.write(text)
sys.exit(0 if all(c["ok"] for c in checks) else 1)
PY
say "report in $work/report.txt, logs in $logs ($(since "$started") s in all)"
exit $rc
