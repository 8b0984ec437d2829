#!/usr/bin/env bash
# Builds the libFuzzer targets with clang++ in build-fuzz and runs each for a
# bounded time. Exits non-zero if a target fails to build or finds a crash.
#   scripts/fuzz.sh [seconds-per-target, default 30] [target ...]
# Without targets, every fuzz/fuzz_*.cpp is run. Crash inputs are left in
# build-fuzz/crashes/<target>/.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build="$root/build-fuzz"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/fuzz/fuzz_*.cpp; do
    targets+=("$(basename "$src" .cpp)")
  done
fi

CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZEL_BUILD_FUZZ=ON -DZEL_BUILD_TESTS=OFF >/dev/null
ninja -C "$build" -j"${ZEL_JOBS:-$(nproc)}" "${targets[@]}"

# Seeds: fuzz/corpus/<target>/ when present, plus inputs made from test data.
seed_dir() {
  local target=$1 dir="$build/seeds/$1"
  mkdir -p "$dir"
  if [ -d "$root/fuzz/corpus/$target" ]; then cp -r "$root/fuzz/corpus/$target/." "$dir/"; fi
  case "$target" in
  fuzz_canonical_json)
    if command -v python3 >/dev/null; then
      python3 - "$root/testdata/canonical/vectors.jsonl" "$dir" <<'PY'
import base64, json, sys
for i, line in enumerate(open(sys.argv[1])):
    if line.strip():
        open(f"{sys.argv[2]}/vector-{i}", "wb").write(base64.b64decode(json.loads(line)["input_b64"]))
PY
    fi
    ;;
  fuzz_quorum_records)
    cat >"$dir/quorum" <<'JSON'
{"descriptor":{"schema_version":"zel.cluster_authority.quorum.v1","cluster_id":"c1","epoch":"e1","threshold":2,
 "members":[{"node_id":"n1","role":"r","public_key":"O2onvM62pC1io6jQKm8Nc2UyFXcd4kOmOsBIoYtZ2ik=","public_key_fingerprint":"","scopes":["*"]},
 {"public_key":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","public_key_fingerprint":"zel-ca-ed25519-0123","scopes":["update-authority"]}]},
 "envelope":{"schema_version":"zel.cluster_authority.quorum_envelope.v1","cluster_id":"c1","epoch":"e1","threshold":2,
 "payload_sha256":"015abd7f5cc57a2dd94b7590f04ad8084273905ee33ec5cebeae62276a97f862","quorum_sha256":"00",
 "signatures":[{"schema_version":"zel.cluster_authority.signature.v1","algorithm":"ed25519","key_fingerprint":"zel-ca-ed25519-0123",
 "signature":"5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18Flbviq"}],
 "allowed_scopes":["update-authority"],"decision_reason":"seed"},
 "payload":{"a":1.0}}
JSON
    ;;
  esac
  echo "$dir"
}

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
for target in "${targets[@]}"; do
  seeds=$(seed_dir "$target")
  corpus="$build/corpus/$target"
  crashes="$build/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  echo "== $target: ${seconds}s"
  if ! "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "$seeds"; then
    echo "== $target: FAILED (artifacts in $crashes)" >&2
    status=1
  else
    echo "== $target: ok"
  fi
done
exit $status
