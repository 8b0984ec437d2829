#!/usr/bin/env bash
# One `monitor-once` pass over 1, 10 and 50 running watched containers on a
# private Docker engine, beside one `docker inspect A B C ...` of the same
# containers, measured in the same run (the commands alternate). The pass runs
# as the monitor unit does (restarts on, a state directory for the lock, the
# replace marker and the restart history), but with nothing to mend: no
# stopped container, no disk pressure, no prune. Medians of RUNS runs, wall
# and CPU time (user + system of the process and its children).
#
#   DOCKER_HOST=$(bash scripts/dockerd.sh start .work/bench/docker) BUILD_DIR=build RUNS=15 bash scripts/bench_monitor.sh
#
# AGENT names another executable to measure instead (for example an older
# build, for a before-and-after table). With ROW=1 it prints only the line
# "monitor_ratio wall=W cpu=C pass_wall_ms=... pass_cpu_ms=... inspect_wall_ms=... inspect_cpu_ms=..."
# for 50 containers, which scripts/bench.sh turns into its monitor row.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
runs=${RUNS:-15}
agent=$(realpath "${AGENT:-$build/src/zel-host-agent}")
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
  docker run -d --name "$name" "$image" sleep 100000 >/dev/null
  names+=("$name")
done
mkdir -p "$work/tmp" "$work/state"
chmod 0700 "$work/state"

python3 - "$agent" "$runs" "$work" "${ROW:-}" "${names[@]}" <<'EOF'
import resource, statistics, subprocess, sys, time
agent, runs, work, row, names = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5:]
tmp = work + "/tmp"
quiet = ["-state-dir", work + "/state", "-cleanup-docker=false", "-disk-path", tmp, "-tmp-dir", tmp,
         "-disk-warn-percent", "101", "-disk-cleanup-percent", "101", "-disk-critical-percent", "101"]

def cpu_s():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime

def once(watch):
    cmd = [agent, "monitor-once"] + quiet
    for n in watch:
        cmd += ["-watch-container", n]
    return cmd

# The two commands alternate, so that both see the same machine.
def medians(a, b):
    out = {0: ([], []), 1: ([], [])}
    for _ in range(runs):
        for k, cmd in ((0, a), (1, b)):
            t0, c0 = time.perf_counter(), cpu_s()
            subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            out[k][0].append((time.perf_counter() - t0) * 1e3)
            out[k][1].append((cpu_s() - c0) * 1e3)
    return [(statistics.median(w), statistics.median(c)) for w, c in (out[0], out[1])]

def check(watch):
    # Every container runs and nothing is mended: the pass only looks.
    out = subprocess.run(once(watch), check=True, capture_output=True, text=True).stdout
    if '"actions"' in out or '"status":"ok"' not in out:
        sys.exit("bench: the pass was not a quiet one: " + out[:400])

if row:
    check(names)
    (pw, pc), (iw, ic) = medians(once(names), ["docker", "inspect"] + names)
    print(f"monitor_ratio wall={pw / iw:.2f} cpu={pc / ic:.2f} pass_wall_ms={pw:.1f} pass_cpu_ms={pc:.1f} "
          f"inspect_wall_ms={iw:.1f} inspect_cpu_ms={ic:.1f}")
    sys.exit(0)

print(f"agent {agent}; milliseconds, median of {runs}, wall / cpu; goal at 50: pass <= 1.5 x one inspect")
print("containers        monitor-once   docker inspect A B ...   ratio wall / cpu")
for n in (1, 10, 50):
    watch = names[:n]
    check(watch)
    (pw, pc), (iw, ic) = medians(once(watch), ["docker", "inspect"] + watch)
    print(f"{n:10d}  {pw:8.1f} / {pc:6.1f}        {iw:8.1f} / {ic:6.1f}      {pw / iw:5.2f} / {pc / ic:5.2f}")
EOF
