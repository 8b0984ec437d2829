#!/usr/bin/env bash
# One `monitor-once` pass over 1, 10 and 50 watched containers on a private
# Docker engine, and where its time goes: the same number of sequential
# `docker inspect NAME` processes (what the pass runs), the pass with a
# do-nothing Docker binary (the agent's own work plus process start-up), and
# one batched `docker inspect A B C ...` for comparison. Medians of RUNS runs.
# The pass only inspects: no restarts, no prune, no disk pressure.
#
#   DOCKER_HOST=$(bash scripts/dockerd.sh start .work/bench/docker) BUILD_DIR=build RUNS=15 bash scripts/bench_monitor.sh
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-15}
agent=$(realpath "$build/src/zel-host-agent")
[ -x "$agent" ] || { echo "bench: build $agent first" >&2; exit 1; }
[ -n "${DOCKER_HOST:-}" ] || { echo "bench: set DOCKER_HOST to a private engine (scripts/dockerd.sh start DIR)" >&2; exit 1; }
docker version >/dev/null

image=zel-test/tiny:1
work=$(mktemp -d /tmp/zel-bench-monitor.XXXXXX)
names=()
cleanup() {
  if [ ${#names[@]} -gt 0 ]; then docker rm -f "${names[@]}" >/dev/null 2>&1 || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

if ! docker image inspect "$image" >/dev/null 2>&1; then
  mkdir -p "$work/root/bin"
  cp /bin/busybox "$work/root/bin/busybox"
  for c in sh sleep true false; do ln -s busybox "$work/root/bin/$c"; done
  tar -C "$work/root" -cf "$work/root.tar" .
  docker import "$work/root.tar" "$image" >/dev/null
fi
for i in $(seq 1 50); do
  name="zel-bench-mon-$$-$i"
  docker create --name "$name" "$image" sleep 1000 >/dev/null
  names+=("$name")
done
mkdir -p "$work/tmp"

python3 - "$agent" "$runs" "$work/tmp" "${names[@]}" <<'EOF'
import resource, statistics, subprocess, sys, time
agent, runs, tmp, names = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
quiet = ["-state-dir", "", "-restart-containers=false", "-cleanup-docker=false", "-disk-path", tmp, "-tmp-dir", tmp,
         "-disk-warn-percent", "101", "-disk-cleanup-percent", "101", "-disk-critical-percent", "101"]

def cpu_s():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

# Wall time and CPU time (user + system of the processes and the children
# they waited for); CPU time stays meaningful on a loaded machine.
def median_ms(cmds):
    wall, cpu = [], []
    for _ in range(runs):
        t0, c0 = time.perf_counter(), cpu_s()
        for c in cmds:
            subprocess.run(c, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wall.append((time.perf_counter() - t0) * 1e3)
        cpu.append((cpu_s() - c0) * 1e3)
    return statistics.median(wall), statistics.median(cpu)

def once(watch, docker="docker"):
    cmd = [agent, "monitor-once", "-docker-binary", docker] + quiet
    for n in watch:
        cmd += ["-watch-container", n]
    return cmd

print("milliseconds, wall / cpu; agent = pass - sequential inspects; true = the pass with /bin/true as Docker")
print("containers        pass    seq_inspect          agent           true        batched  batch_saves")
def pair(w, c):
    return f"{w:7.1f}/{c:6.1f}"
for n in (1, 10, 50):
    watch = names[:n]
    subprocess.run(once(watch), check=True, stdout=subprocess.DEVNULL)
    pw, pc = median_ms([once(watch)])
    sw, sc = median_ms([["docker", "inspect", w] for w in watch])
    tw, tc = median_ms([once(watch, "/bin/true")])
    bw, bc = median_ms([["docker", "inspect"] + watch])
    print(f"{n:10d}  {pair(pw, pc)}  {pair(sw, sc)}  {pair(pw - sw, pc - sc)}  {pair(tw, tc)}  {pair(bw, bc)}  {pair(sw - bw, sc - bc)}")
EOF
