#!/usr/bin/env bash
# Usage: scripts/fuzz_seeds.sh SIGN_TOOL OUTDIR
# Writes seed inputs for the fuzz targets into OUTDIR/<target>/: signed join
# bundles, signed plan responses and stored records (signed with the key the
# plan target pins: the Ed25519 seed of 32 bytes 0x07), identity files and
# fabric frames. The checked-in corpus under fuzz/corpus/ was made with it.
set -euo pipefail
sign=${1:?usage: fuzz_seeds.sh SIGN_TOOL OUTDIR}
out=${2:?usage: fuzz_seeds.sh SIGN_TOOL OUTDIR}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$out"/{fuzz_join_bundle,fuzz_update_plan,fuzz_read_frame,fuzz_identity}

# The plan target's pinned key.
printf 'ed25519-seed:%s\n' "$(head -c 32 /dev/zero | tr '\0' '\007' | base64 -w0)" >"$work/pinned.key"
"$sign" keygen --out "$work/other" >/dev/null
pub=$work/other.pub

# Join bundles: a full Docker profile and a minimal one, both signed.
cat >"$work/profile-full.json" <<'JSON'
{"schema_version":"zel.docker_install_profile.v1","cluster_id":"cluster-1","join_token":"seed-token",
 "node_name":"edge-1","image":"zel-node-agent:1.0.0","container_name":"zel-node-agent","state_dir":"/var/lib/zel-node-agent",
 "network":"host","restart_policy":"unless-stopped","mesh_region":"eu","docker_vpn_gateway_enabled":true,
 "image_artifact":{"path":"/tmp/image.tar","sha256":"0000000000000000000000000000000000000000000000000000000000000000","size_bytes":10},
 "env":{"EXTRA":"1"}}
JSON
echo '{"schema_version":"zel.docker_install_profile.v1","cluster_id":"c","join_token":"t","image":"i"}' >"$work/profile-min.json"
echo '[]' >"$work/records.json"
for p in full min; do
  "$sign" join-bundle --key "$work/other.key" --kind docker --profile "$work/profile-$p.json" \
    --records "$work/records.json" --out "$out/fuzz_join_bundle/bundle-$p.json" >/dev/null
done
cp "$work/profile-full.json" "$out/fuzz_join_bundle/profile-full.json"

# Plans: first byte 0 selects the single-key state directory and the plan mode.
"$sign" plan --key "$work/pinned.key" --cluster-id cluster-1 --node-id node-1 --product zel-node-agent \
  --current-version 1.0.0 --action update --reason release --target-version 1.1.0 --rollback-allowed \
  --records "$work/records.json" --out "$work/plan-update.json" >/dev/null
"$sign" plan --key "$work/pinned.key" --cluster-id cluster-1 --node-id node-1 --action none --reason current \
  --out "$work/plan-noop.json" >/dev/null
# Signed plans the agent must refuse: for another node, for another cluster
# under the same key, issued for an earlier version; the update with an
# artifact whose unsigned fields were edited (an image already on the host,
# the VPN-gateway flags, a health window of years, the install type emptied);
# the same with its signature and digest removed; a node agent's archive
# served as the host agent.
printf 'docker image archive 1.1.0' >"$work/archive.tar"
"$sign" plan --key "$work/pinned.key" --cluster-id cluster-1 --node-id node-other --product zel-node-agent \
  --current-version 1.0.0 --action update --reason release --target-version 1.1.0 --out "$work/plan-other-node.json" >/dev/null
"$sign" plan --key "$work/pinned.key" --cluster-id cluster-other --node-id node-1 --product zel-node-agent \
  --current-version 1.0.0 --action update --reason release --target-version 1.1.0 \
  --out "$work/plan-other-cluster.json" >/dev/null
"$sign" plan --key "$work/pinned.key" --cluster-id cluster-1 --node-id node-1 --product zel-node-agent \
  --current-version 0.9.0 --action update --reason release --target-version 1.0.0 --out "$work/plan-replayed.json" >/dev/null
"$sign" plan --key "$work/pinned.key" --cluster-id cluster-1 --node-id node-1 --product zel-node-agent \
  --current-version 1.0.0 --action update --reason release --target-version 1.1.0 --rollback-allowed \
  --artifact "$work/archive.tar" --artifact-id img-1.1.0 --artifact-install-type docker \
  --out "$work/plan-artifact.json" >/dev/null
python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
plan = json.load(open(f"{work}/plan-artifact.json"))
plan["artifact"]["metadata"] = {"image": "evil:1", "docker_vpn_gateway_enabled": True, "vpn_gateway_enabled": True}
plan["health_window_seconds"] = 100000000
json.dump(plan, open(f"{work}/plan-edited.json", "w"))
for key in ("authority_payload", "authority_signature"):
    plan.pop(key, None)
plan["artifact"]["sha256"] = ""
json.dump(plan, open(f"{work}/plan-unsigned.json", "w"))
plan = json.load(open(f"{work}/plan-artifact.json"))
plan["artifact"]["install_type"] = ""
json.dump(plan, open(f"{work}/plan-archive-as-host-agent.json", "w"))
PY
# The control API answers with the plan under "node_update_plan".
for p in update noop other-node other-cluster replayed edited unsigned archive-as-host-agent; do
  { printf '\000{"node_update_plan":'; cat "$work/plan-$p.json"; printf '}'; } >"$out/fuzz_update_plan/plan-$p"
done
# Stored records (mode 1) and a whole state directory (mode 2).
"$sign" trigger --key "$work/pinned.key" --cluster-id cluster-1 --node-id node-1 --generation g1 \
  --product zel-node-agent --out "$work/trigger.json" >/dev/null
"$sign" rescue-intent --key "$work/pinned.key" --cluster-id cluster-1 --node-id node-1 --generation g2 \
  --product zel-node-agent --out "$work/rescue.json" >/dev/null
for r in trigger rescue; do
  { printf '\002'; cat "$work/$r.json"; } >"$out/fuzz_update_plan/record-$r"
  { printf '\004'; cat "$work/$r.json"; } >"$out/fuzz_update_plan/statedir-$r"
done

# Identity files: pinned by one key and by a quorum.
"$sign" identity --cluster-id cluster-1 --node-id node-1 --public-key "$pub" --node-name edge-1 \
  --state-dir "$work/id1" >/dev/null
cp "$work/id1/identity.json" "$out/fuzz_identity/identity-key"
"$sign" quorum-descriptor --cluster-id cluster-1 --epoch e1 --threshold 1 --member "$pub" --out "$work/q.json" >/dev/null
"$sign" identity --cluster-id cluster-1 --node-id node-1 --public-key "$pub" --quorum "$work/q.json" \
  --state-dir "$work/id2" >/dev/null
cp "$work/id2/identity.json" "$out/fuzz_identity/identity-quorum"

# Frames: first byte picks the read chunking; then a ping and a data frame.
python3 - "$out/fuzz_read_frame" <<'PY'
import struct, sys
def frame(ftype, stream, seq, payload, tclass=4):
    return b"ZELF" + struct.pack(">BBHB3xQQI", 1, ftype, 0, tclass, stream, seq, len(payload)) + payload
ping = frame(7, 0, 1, b"fabric-registry-live-probe")
data = frame(4, 1001, 1, b"") + frame(5, 1001, 2, b'{"method":"GET","path":"/x"}') + frame(12, 1001, 3, b"")
open(sys.argv[1] + "/ping", "wb").write(b"\x00" + ping)
open(sys.argv[1] + "/stream", "wb").write(b"\x03" + data)
PY
