#!/usr/bin/env bash
# The performance figures of the agent beside their references, measured in
# one run and printed as one table (figure | agent | reference | ratio | goal).
# Every ratio compares two things measured in the same run on the same
# machine; nothing here fails on a figure.
#
#   bash scripts/bench.sh                      # Release build in build-bench
#   BUILD_DIR=build-rel RUNS=50 bash scripts/bench.sh
#
# BUILD_DIR is used as it is when it already holds a build (configure it with
# -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON for every row); otherwise it
# is configured that way, without the tests. RUNS is the number of runs of
# each whole-process command (default 30; the commands alternate A B A B);
# ROUNDS the number of alternating rounds of the in-process timings (default 3).
# A figure whose program is missing from the build prints "n/a".
#
# References: bench/ref/fabric_client.go (Go, quic-go: one dial, pinned
# handshake, one control request), bench/ref/quic_client.cpp (the same client
# on the agent's own QUIC module, built as zel_ref_quic_client),
# bench/ref/empty.c (an empty C program),
# bench/ref/sodium_verify.c (libsodium's bare Ed25519 verify of 1 KiB) and
# bench/ref/remarshal.go (Go's encoding/json re-marshal). bench/ref/runner.c
# runs whole processes interleaved and reports median wall time and peak RSS.
#
# Slow link: bench/relay/udp_delay_relay.c delays every datagram by half of
# RTT_MS (default 50) each way between the clients and the simulator. The
# dry run and the Go client go through it side by side, and so does a no-op
# `update` of a container when DOCKER_HOST names a Docker engine (a private
# one: scripts/dockerd.sh start DIR), set beside the Go client plus one more
# round trip plus one `docker inspect` of the same run. The relay also counts
# the QUIC connections of one run (one UDP flow each).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-bench}
runs=${RUNS:-30}
case $runs in '' | *[!0-9]* | 0) echo "bench: RUNS must be a number above 0" >&2; exit 2 ;; esac
case ${ROUNDS:-3} in '' | *[!0-9]* | 0) echo "bench: ROUNDS must be a number above 0" >&2; exit 2 ;; esac

# The largest artifact one fabric frame can carry (update client), which the
# stripped executable must stay well below to deliver itself.
frame_artifact_limit=786389
size_goal=668430  # 0.85 of the frame limit

# Tools for the references, from Debian's archive when missing.
need=()
command -v cc >/dev/null || need+=(gcc)
command -v go >/dev/null || need+=(golang-go)
[ -d /usr/share/gocode/src/github.com/lucas-clemente/quic-go ] || need+=(golang-github-lucas-clemente-quic-go-dev)
pkg-config --exists libsodium 2>/dev/null || need+=(libsodium-dev pkg-config)
command -v strip >/dev/null || need+=(binutils)
if [ ${#need[@]} -gt 0 ]; then
  echo "bench: installing ${need[*]}" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi

work=$(mktemp -d /tmp/zel-bench.XXXXXX)
sim_pid=
relay_pid=
container=
cleanup() {
  for pid in $relay_pid $sim_pid; do
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  if [ -n "$container" ]; then
    docker rm -f "$container" >/dev/null 2>&1 || true
    docker rmi -f zel-bench-node-agent:1.0.0 >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# --- Build ------------------------------------------------------------------
if [ ! -f "$build/build.ninja" ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEL_BUILD_BENCH=ON -DZEL_BUILD_TESTS=OFF \
    "${launcher[@]}" >"$work/cmake.log" || { cat "$work/cmake.log" >&2; exit 1; }
fi
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
# Regenerate first when the CMake files changed, so that the query below sees
# every target they define.
ninja -C "$build" build.ninja >"$work/ninja.log" 2>&1 || { cat "$work/ninja.log" >&2; exit 1; }
targets=()
for t in zel-host-agent zel-control-sim zel-sign zel_bench zel_canonical_time zel_ref_quic_client; do
  ninja -C "$build" -t query "$t" >/dev/null 2>&1 && targets+=("$t")
done
nice ninja -C "$build" "${targets[@]}" >"$work/ninja.log" || { tail -50 "$work/ninja.log" >&2; exit 1; }
agent=$build/src/zel-host-agent
sim=$build/tools/zel-control-sim
sign=$build/tools/zel-sign
zel_bench=$build/bench/zel_bench
canonical_time=$build/bench/zel_canonical_time
quic_client=$build/bench/zel_ref_quic_client
if [ ! -x "$agent" ] || [ ! -x "$sim" ]; then
  echo "bench: $agent and $sim did not build" >&2
  exit 1
fi

ref=$work/ref
mkdir -p "$ref"
cc -O2 -Wall -o "$ref/runner" bench/ref/runner.c
cc -O2 -o "$ref/empty" bench/ref/empty.c
cc -O2 -Wall -o "$ref/udp_delay_relay" bench/relay/udp_delay_relay.c
# shellcheck disable=SC2046
cc -O2 -Wall -o "$ref/sodium_verify" bench/ref/sodium_verify.c $(pkg-config --cflags --libs libsodium)
# Go in GOPATH mode against Debian's packaged sources, offline.
export GO111MODULE=off GOPATH=/usr/share/gocode GOFLAGS='' GOPROXY=off
export GOCACHE=${GOCACHE:-$HOME/.cache/zel-bench-go}
go build -o "$ref/fabric_client" bench/ref/fabric_client.go
go build -o "$ref/remarshal" bench/ref/remarshal.go

# --- Rows -------------------------------------------------------------------
rows=()
row() { rows+=("$1|$2|$3|$4|$5"); }
ratio() { python3 -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print("%.2f" % (a/b) if b else "n/a")' "$1" "$2"; }
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p"; }

# Stripped executable.
cp "$agent" "$work/agent-stripped"
strip "$work/agent-stripped"
size=$(stat -c %s "$work/agent-stripped")
row "stripped executable (bytes)" "$size" "$frame_artifact_limit (frame limit)" "$(ratio "$size" "$frame_artifact_limit")" \
  "<= $size_goal"

# update -dry-run against the simulator, interleaved with the Go client.
"$sim" serve --work "$work/sim" >"$work/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$work/sim.log" 2>/dev/null || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
grep -qx ready "$work/sim.log" || { cat "$work/sim.log" >&2; exit 1; }
addr=$(field listen <"$work/sim.log" | head -1)
pin=$(field cert_sha256 <"$work/sim.log" | head -1)
# The records go in through the option's environment variable, so the runner
# starts the agent directly, without a shell in between.
ZEL_FABRIC_REGISTRY_RECORDS_JSON=$(cat "$work/sim/registry-records.json")
export ZEL_FABRIC_REGISTRY_RECORDS_JSON
dry_run=("$agent" update -dry-run -state-dir "$work/sim/state")
"${dry_run[@]}" >"$work/dry-run.out" 2>&1 || { cat "$work/dry-run.out" >&2; exit 1; }
# The client sends exactly the plan request the agent sent.
plan_path=$(sed -n 's/^request method=GET path=\(.*\) status=200$/\1/p' "$work/sim.log" | grep '/updates/plan?' | head -1)
[ -n "$plan_path" ] || { echo "bench: the simulator logged no plan request" >&2; cat "$work/sim.log" >&2; exit 1; }
client=("$ref/fabric_client" -addr "$addr" -pin "$pin" -path "$plan_path")
"${client[@]}" || { echo "bench: the reference client failed" >&2; exit 1; }
# The same least client on the agent's own QUIC module: the same QUIC and TLS
# libraries, loaded the same way. It shows what any client on them pays.
same_libs=()
if [ -x "$quic_client" ]; then
  same_libs=(--- "$quic_client" -addr "$addr" -pin "$pin" -path "$plan_path")
  "${same_libs[@]:1}" || { echo "bench: the C++ reference client failed" >&2; exit 1; }
fi

"$ref/runner" "$runs" 3 "${dry_run[@]}" --- "${client[@]}" "${same_libs[@]}" >"$work/dry.txt"
agent_ms=$(sed -n 1p "$work/dry.txt" | field median_us)
agent_kb=$(sed -n 1p "$work/dry.txt" | field peak_rss_kb)
client_ms=$(sed -n 2p "$work/dry.txt" | field median_us)
client_kb=$(sed -n 2p "$work/dry.txt" | field peak_rss_kb)
ms() { python3 -c 'import sys; print("%.2f ms" % (float(sys.argv[1])/1e3))' "$1"; }
mb() { python3 -c 'import sys; print("%.1f MB" % (float(sys.argv[1])/1024))' "$1"; }
row "update -dry-run, median wall" "$(ms "$agent_ms")" "$(ms "$client_ms") (Go client)" "$(ratio "$agent_ms" "$client_ms")" \
  "<= 1.0"
if [ ${#same_libs[@]} -gt 0 ]; then
  same_ms=$(sed -n 3p "$work/dry.txt" | field median_us)
  row "update -dry-run, median wall" "$(ms "$agent_ms")" "$(ms "$same_ms") (C++ client)" "$(ratio "$agent_ms" "$same_ms")" \
    "(same libraries)"
  row "C++ client / Go client, wall" "$(ms "$same_ms")" "$(ms "$client_ms") (Go client)" "$(ratio "$same_ms" "$client_ms")" \
    "(reference)"
fi
agent_cpu=$(sed -n 1p "$work/dry.txt" | field cpu_median_us)
client_cpu=$(sed -n 2p "$work/dry.txt" | field cpu_median_us)
# CPU time (user + system) beside the wall time: a busy machine disturbs it
# less; the goal is on the wall time.
row "update -dry-run, median CPU" "$(ms "$agent_cpu")" "$(ms "$client_cpu") (Go client)" "$(ratio "$agent_cpu" "$client_cpu")" \
  "(goal on wall)"
row "update -dry-run, peak RSS" "$(mb "$agent_kb")" "$(mb "$client_kb") (Go client)" "$(ratio "$agent_kb" "$client_kb")" \
  "<= 8 MB"

# --- Slow link ----------------------------------------------------------------
rtt_ms=${RTT_MS:-50}
case $rtt_ms in '' | *[!0-9]* | 0) echo "bench: RTT_MS must be a number above 0" >&2; exit 2 ;; esac
slow_runs=$(((runs + 1) / 2))
"$ref/udp_delay_relay" 127.0.0.1:0 "$addr" "$(python3 -c "print($rtt_ms / 2)")" >"$work/relay.log" 2>&1 &
relay_pid=$!
for _ in $(seq 1 200); do
  if grep -qx ready "$work/relay.log" 2>/dev/null || ! kill -0 "$relay_pid" 2>/dev/null; then break; fi
  sleep 0.05
done
grep -qx ready "$work/relay.log" || { cat "$work/relay.log" >&2; exit 1; }
relay=$(field listen <"$work/relay.log" | head -1)
# The simulator's three services signed at the relay's address: one address
# and one certificate behind three registry endpoints.
slow_records=$work/slow-records.json
slow_sign=("$sign" registry-record --key "$work/sim/authority.key" --cluster-id cluster-demo --endpoint "$relay"
  --cert-pin "$pin" --service control-api --service update-cache --service update-store --out "$slow_records")
if [ -x "$sign" ] && "${slow_sign[@]}" >/dev/null; then
  flows() { grep -c '^client ' "$work/relay.log" || true; }
  # conns_of CMD...: the QUIC connections (UDP flows) one run of CMD opens
  # through the relay.
  conns_of() {
    local before
    before=$(flows)
    "$@" >"$work/conns.out" 2>&1 || { cat "$work/conns.out" >&2; return 1; }
    echo $(($(flows) - before))
  }
  ZEL_FABRIC_REGISTRY_RECORDS_JSON=$(cat "$slow_records")
  slow_client=("$ref/fabric_client" -addr "$relay" -pin "$pin" -path "$plan_path")
  dry_conns=$(conns_of "${dry_run[@]}")
  "$ref/runner" "$slow_runs" 2 "${dry_run[@]}" --- "${slow_client[@]}" >"$work/slow-dry.txt"
  slow_agent=$(sed -n 1p "$work/slow-dry.txt" | field median_us)
  slow_go=$(sed -n 2p "$work/slow-dry.txt" | field median_us)
  row "update -dry-run, ${rtt_ms} ms RTT, median wall" "$(ms "$slow_agent")" "$(ms "$slow_go") (Go client)" \
    "$(ratio "$slow_agent" "$slow_go")" "<= 1.0"

  # A no-op update of a container needs a Docker engine.
  if [ -n "${DOCKER_HOST:-}" ] && docker version >/dev/null 2>&1; then
    # A node agent that sleeps, without libc.
    cc -static -nostdlib -O2 -fno-stack-protector -o "$work/node-agent" testdata/node-agent-stand-in.c
    mkdir -p "$work/image" && cp "$work/node-agent" "$work/image/agent" && tar -C "$work/image" -cf "$work/image.tar" .
    docker import --change 'CMD ["/agent"]' "$work/image.tar" zel-bench-node-agent:1.0.0 >/dev/null
    container=zel-bench-noop-$$
    docker run -d --name "$container" --restart unless-stopped --network none \
      -v "$work/sim/state:/var/lib/zel-node-agent" -e ZEL_CLUSTER_ID=cluster-demo -e ZEL_NODE_NAME=bench \
      -e "ZEL_FABRIC_REGISTRY_RECORDS_JSON=$ZEL_FABRIC_REGISTRY_RECORDS_JSON" zel-bench-node-agent:1.0.0 >/dev/null
    "$sign" plan --key "$work/sim/authority.key" --cluster-id cluster-demo --node-id node-demo --current-version 1.0.0 \
      --action none --reason current --records "$slow_records" --out "$work/sim/plans/node-demo.json" >/dev/null
    noop=("$agent" update -state-dir "$work/sim/state" -container-name "$container" -current-version 1.0.0)
    inspect=(docker inspect "$container")
    noop_conns=$(conns_of "${noop[@]}")
    "$ref/runner" "$slow_runs" 2 "${noop[@]}" --- "${slow_client[@]}" --- "${inspect[@]}" >"$work/slow-noop.txt"
    noop_ms=$(sed -n 1p "$work/slow-noop.txt" | field median_us)
    noop_go=$(sed -n 2p "$work/slow-noop.txt" | field median_us)
    inspect_ms=$(sed -n 3p "$work/slow-noop.txt" | field median_us)
    floor=$(python3 -c 'import sys; print(float(sys.argv[1]) + float(sys.argv[2]) * 1000 + float(sys.argv[3]))' \
      "$noop_go" "$rtt_ms" "$inspect_ms")
    row "no-op update, ${rtt_ms} ms RTT, median wall" "$(ms "$noop_ms")" \
      "$(ms "$floor") (Go $(ms "$noop_go") + ${rtt_ms} ms + inspect $(ms "$inspect_ms"))" "$(ratio "$noop_ms" "$floor")" \
      "<= 1.1"
    row "QUIC connections, one dry run / one no-op update" "$dry_conns / $noop_conns" "1 (Go client)" "n/a" "1 each"
    # docker processes: a wrapper first on PATH records every call. An idle
    # loop run is what a run adds (two runs less one); the loop's start-up
    # read of the container, which tells it the node's state directory, is
    # once per loop.
    mkdir -p "$work/wrap"
    printf '#!/bin/sh\necho "$*" >>"%s"\nexec "%s" "$@"\n' "$work/docker-calls" "$(command -v docker)" >"$work/wrap/docker"
    chmod +x "$work/wrap/docker"
    docker_calls() {
      : >"$work/docker-calls"
      PATH="$work/wrap:$PATH" "$@" >/dev/null 2>&1 || true
      wc -l <"$work/docker-calls"
    }
    loop=("$agent" update-loop -state-dir "$work/sim/state" -container-name "$container" -current-version 1.0.0
      -interval-seconds 1 -jitter 0)
    noop_docker=$(docker_calls "${noop[@]}")
    loop_one=$(docker_calls "${loop[@]}" -max-runs 1)
    loop_two=$(docker_calls "${loop[@]}" -max-runs 2)
    row "docker processes, one no-op update / one idle loop run" "$noop_docker / $((loop_two - loop_one))" \
      "1 each" "n/a" "1 each"
  else
    row "no-op update, ${rtt_ms} ms RTT, median wall" "n/a" "n/a (set DOCKER_HOST)" "n/a" "<= 1.1"
    row "QUIC connections, one dry run" "$dry_conns" "1 (Go client)" "n/a" "1"
  fi
  ZEL_FABRIC_REGISTRY_RECORDS_JSON=$(cat "$work/sim/registry-records.json")
else
  row "update -dry-run, ${rtt_ms} ms RTT, median wall" "n/a" "n/a (no zel-sign)" "n/a" "<= 1.0"
fi

# The usage path (no arguments: usage text, exit code 2) against an empty C
# program.
"$ref/runner" "$((runs * 4))" 10 "$agent" --- "$ref/empty" >"$work/usage.txt"
usage_us=$(sed -n 1p "$work/usage.txt" | field median_us)
empty_us=$(sed -n 2p "$work/usage.txt" | field median_us)
[ "$(sed -n 1p "$work/usage.txt" | field exit)" = 2 ] || echo "bench: the usage path did not exit 2" >&2
row "usage path, median wall" "$(ms "$usage_us")" "$(ms "$empty_us") (empty C)" "$(ratio "$usage_us" "$empty_us")" "<= 1.5"
usage_cpu=$(sed -n 1p "$work/usage.txt" | field cpu_median_us)
empty_cpu=$(sed -n 2p "$work/usage.txt" | field cpu_median_us)
row "usage path, median CPU" "$(ms "$usage_cpu")" "$(ms "$empty_cpu") (empty C)" "$(ratio "$usage_cpu" "$empty_cpu")" \
  "(goal on wall)"

# VerifyRaw on a 1 KiB payload against libsodium's bare verify, in the same
# benchmark run: BM_SodiumVerify1KiB of zel_bench times crypto_sign_verify_
# detached on the same bytes, with the repetitions of both interleaved, so
# both see the same machine. Trees without it are set beside
# bench/ref/sodium_verify.c, run in turn with them. Each side's figure is the
# median of its repetitions; the row shows the median over ROUNDS runs.
rounds=${ROUNDS:-3}
us() { python3 -c 'import sys; print("%.1f us" % (float(sys.argv[1])/1e3))' "$1"; }
med() { python3 -c 'import statistics, sys; v=[float(x) for x in sys.stdin.read().split()]; print(statistics.median(v) if v else "")'; }
# BM_VerifyRaw1KiB signs exactly 1024 canonical bytes; older trees only have
# BM_VerifyRaw (a 1036-byte payload).
have_verify=
have_sodium=
if [ -x "$zel_bench" ]; then
  zel_bench_list=$("$zel_bench" --benchmark_list_tests 2>/dev/null || true)
  for name in BM_VerifyRaw1KiB BM_VerifyRaw; do
    if grep -qx "$name" <<<"$zel_bench_list"; then
      have_verify=$name
      break
    fi
  done
  if [ "$have_verify" = BM_VerifyRaw1KiB ] && grep -qx BM_SodiumVerify1KiB <<<"$zel_bench_list"; then
    have_sodium=BM_SodiumVerify1KiB
  fi
fi
medians() {
  python3 -c '
import json, sys
d = json.load(open(sys.argv[1]))
for b in d["benchmarks"]:
    if b.get("aggregate_name") == "median" and b["run_name"] == sys.argv[2]:
        scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
        print(b["real_time"] * scale)
' "$@"
}
: >"$work/sodium.txt"
: >"$work/verify.txt"
for _ in $(seq 1 "$rounds"); do
  if [ -n "$have_verify" ]; then
    filter="^$have_verify\$"
    [ -n "$have_sodium" ] && filter="^($have_verify|$have_sodium)\$"
    "$zel_bench" --benchmark_filter="$filter" --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true \
      --benchmark_report_aggregates_only=true --benchmark_format=json >"$work/verify.json" 2>/dev/null
    medians "$work/verify.json" "$have_verify" >>"$work/verify.txt"
    [ -n "$have_sodium" ] && medians "$work/verify.json" "$have_sodium" >>"$work/sodium.txt"
  fi
  [ -n "$have_sodium" ] || "$ref/sodium_verify" | field ns_per_op >>"$work/sodium.txt"
done
sodium_ns=$(med <"$work/sodium.txt")
verify_ns=$(med <"$work/verify.txt")
sodium_ref="(libsodium, separate run)"
[ -n "$have_sodium" ] && sodium_ref="(libsodium, same run)"
if [ -n "$verify_ns" ]; then
  row "VerifyRaw, 1 KiB payload" "$(us "$verify_ns")" "$(us "$sodium_ns") $sodium_ref" "$(ratio "$verify_ns" "$sodium_ns")" \
    "<= 1.1"
else
  row "VerifyRaw, 1 KiB payload" "n/a" "$(us "$sodium_ns") $sodium_ref" "n/a" "<= 1.1"
fi

# Canonical JSON against Go's encoding/json re-marshal, on generated documents
# of different shapes: a signed plan-like record, a mixed document with
# escapes and numbers, a registry-like list.
python3 - "$work/docs" <<'EOF'
import json, os, random, sys
out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rnd = random.Random(16)
def hexs(n): return "".join(rnd.choice("0123456789abcdef") for _ in range(n))
def b64(n): return "".join(rnd.choice("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") for _ in range(n))
plan = {
    "schema_version": "zel.node_update_plan.v1", "cluster_id": "cluster-demo", "node_id": "node-demo",
    "action": "update", "product": "zel-node-agent", "channel": "stable", "current_version": "0.2.355",
    "target_version": "0.2.356", "rollout": {"wave": 3, "max_unavailable": 1, "started_at": "2026-12-15T10:00:00Z",
                                             "pause_on_failure": True, "canary_fraction": 0.125},
    "artifact": {"artifact_id": "zel-node-agent-0.2.356-linux-amd64", "sha256": hexs(64), "size_bytes": 48213504,
                 "media_type": "application/vnd.docker.image.rootfs.diff.tar", "os": "linux", "arch": "amd64"},
    "health": {"timeout_seconds": 120, "checks": ["running", "healthy", "fabric-ready"]},
    "notes": "Fixes reconnect <storm> & stale routes; see \"release notes\" \u00e9t\u00e9",
    "signatures": [{"key_id": "zel-ca-ed25519-" + hexs(32), "algorithm": "ed25519", "signature": b64(86),
                    "signed_at": "2026-12-15T09:59:%02dZ" % i} for i in range(5)],
    "history": [{"version": "0.2.%d" % v, "outcome": "applied", "duration_ms": rnd.randint(1000, 90000),
                 "score": round(rnd.uniform(0, 1), 6)} for v in range(330, 356)],
}
mixed = {"k%04d" % i: rnd.choice([
    rnd.randint(-2**53, 2**53), rnd.uniform(-1e6, 1e6), 1e21 * rnd.random(), "line\nbreak\t\u2028 \"q\" \\ " + hexs(8),
    None, True, False, [rnd.random() for _ in range(4)], {"z": 1, "a": [], "m": {}}, "\u65e5\u672c\u8a9e\U0001F600"])
    for i in range(1750)}
records = {"records": [{
    "schema_version": "zel.fabric_registry_record.v1", "cluster_id": "cluster-demo",
    "service": rnd.choice(["control-api", "update-cache", "update-store"]), "scope": "cluster",
    "issuer": "zel-ca-ed25519-" + hexs(32), "sequence": i, "issued_at": "2026-12-15T10:00:00Z",
    "expires_at": "2026-12-16T10:00:00Z",
    "endpoints": [{"endpoint_id": "ep-%05d-%d" % (i, j), "address": "quic://10.%d.%d.%d:4433" % (i % 250, j, rnd.randint(1, 254)),
                   "transport": "quic", "region": rnd.choice(["eu-west", "us-east", "ap-south"]),
                   "peer_cert_sha256": hexs(64), "priority": rnd.randint(0, 100),
                   "metadata": {"maps_to": "127.0.0.1:%d" % rnd.randint(1024, 65535)}} for j in range(2)],
    "signature": b64(86)} for i in range(245)]}
for name, doc in (("plan-4k.json", plan), ("mixed-64k.json", mixed), ("registry-256k.json", records)):
    with open(os.path.join(out, name), "w", encoding="utf-8") as f:
        json.dump(doc, f, indent=1, ensure_ascii=False)
EOF
docs=("$work/docs/plan-4k.json" "$work/docs/mixed-64k.json" "$work/docs/registry-256k.json")
have_canonical=
[ -x "$canonical_time" ] && have_canonical=1
: >"$work/remarshal.txt"
: >"$work/canonical.txt"
for _ in $(seq 1 "$rounds"); do
  if [ -n "$have_canonical" ]; then "$canonical_time" "${docs[@]}" >>"$work/canonical.txt"; fi
  "$ref/remarshal" "${docs[@]}" >>"$work/remarshal.txt"
done
for d in "${docs[@]}"; do
  name=$(basename "$d" .json)
  bytes=$(stat -c %s "$d")
  go_ns=$(grep "file=$d " "$work/remarshal.txt" | field ns_per_op | med)
  label="canonical JSON, $name ($((bytes / 1024)) KiB)"
  if [ -n "$have_canonical" ]; then
    ours_ns=$(grep "file=$d " "$work/canonical.txt" | field ns_per_op | med)
    # Here the ratio is the speed-up: the reference's time over ours.
    row "$label" "$(us "$ours_ns")" "$(us "$go_ns") (Go re-marshal)" "$(ratio "$go_ns" "$ours_ns")x faster" ">= 5x faster"
  else
    row "$label" "n/a" "$(us "$go_ns") (Go re-marshal)" "n/a" ">= 5x faster"
  fi
done

# monitor-once over 50 running containers against one `docker inspect` of
# them, side by side (scripts/bench_monitor.sh); only with a private engine in
# DOCKER_HOST, "n/a" otherwise.
if [ -n "${DOCKER_HOST:-}" ] && docker version >/dev/null 2>&1; then
  mon=$(AGENT="$agent" RUNS="$runs" ROW=1 bash scripts/bench_monitor.sh | grep '^monitor_ratio ')
  row "monitor-once, 50 containers, median wall" "$(field pass_wall_ms <<<"$mon") ms" \
    "$(field inspect_wall_ms <<<"$mon") ms (one docker inspect)" "$(field wall <<<"$mon")" "<= 1.5"
  row "monitor-once, 50 containers, median CPU" "$(field pass_cpu_ms <<<"$mon") ms" \
    "$(field inspect_cpu_ms <<<"$mon") ms (one docker inspect)" "$(field cpu <<<"$mon")" "<= 1.5"
else
  row "monitor-once, 50 containers, median wall" "n/a" "(set DOCKER_HOST to a private engine)" "n/a" "<= 1.5"
fi

# --- Table ------------------------------------------------------------------
# The commit, when this tree is a checkout of its own (not an export inside
# another one).
commit=unknown
if [ "$(git -C "$root" rev-parse --show-toplevel 2>/dev/null)" = "$root" ]; then
  commit=$(git -C "$root" rev-parse --short HEAD)
  git -C "$root" diff --quiet HEAD 2>/dev/null || commit="$commit+changes"
fi
echo "zel-host-agent benchmarks: $commit," \
  "build $build ($build_type), runs=$runs, rounds=$rounds, $(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
{
  echo "figure|agent|reference|ratio|goal"
  echo "---|---|---|---|---"
  for r in "${rows[@]}"; do echo "$r"; done
} | python3 -c '
import sys
rows = [l.rstrip("\n").split("|") for l in sys.stdin]
w = [max(len(r[i]) for r in rows if r[0] != "---") for i in range(5)]
for r in rows:
    if r[0] == "---":
        print("-+-".join("-" * n for n in w))
    else:
        print(" | ".join(c.ljust(n) for c, n in zip(r, w)).rstrip())
'
