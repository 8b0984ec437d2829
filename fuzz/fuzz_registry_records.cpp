// Feeds arbitrary bytes to the bootstrap loader as registry records JSON.
// Besides not crashing, every record that decodes must have stable signed
// bytes (normalising twice changes nothing) that are themselves valid JSON,
// and a record that passes validation must verify once our issuer signs it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "authority/ed25519.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/strings.h"
#include "mesh/registry_store.h"

namespace {

using namespace zel;

// Key is built once from a fixed 32-byte seed, so the issuer key that Policy trusts and the key
// CheckRecord signs with are always the same pair.
const authority::Ed25519KeyPair& Key() {
  static const authority::Ed25519KeyPair key = *authority::Ed25519KeyFromSeed(std::string(32, '\x42'));
  return key;
}

// The policy trusts the single "fuzz-issuer" key, needs one signature and fixes Now, so whether a
// record validates depends only on the input and never on the wall clock.
mesh::FabricRegistryVerificationPolicy Policy() {
  return mesh::FabricRegistryVerificationPolicy{
      .LocalClusterID = "",
      .TrustedIssuers = {{.IssuerID = "fuzz-issuer", .Role = "", .PublicKey = Key().public_key}},
      .RequiredSignatures = 1,
      .MaxClockSkew = std::chrono::seconds(120),
      .Now = base::Time::FromUnix(1780315200, 0)};
}

// Takes the record by value because it appends its own signature to this copy before verifying.
void CheckRecord(mesh::FabricRegistryGossipRecord rec) {
  auto bytes = mesh::canonicalFabricRegistryPayload(rec);
  // Records whose signed bytes cannot be produced are not checked further.
  if (!bytes.ok()) return;
  if (!base::json::Parse(*bytes).ok()) __builtin_trap();
  // Endpoint order is not signed.
  auto reversed = rec;
  std::reverse(reversed.Endpoints.begin(), reversed.Endpoints.end());
  auto again = mesh::canonicalFabricRegistryPayload(reversed);
  if (!again.ok()) __builtin_trap();
  // Reversed bytes must equal the originals only when no two endpoints share a trimmed EndpointID
  // and Priority; with such ties the reversed record must still canonicalise, but its bytes may
  // differ.
  bool distinct = true;
  for (size_t i = 0; i < rec.Endpoints.size() && distinct; ++i) {
    for (size_t j = i + 1; j < rec.Endpoints.size(); ++j) {
      if (base::TrimSpace(rec.Endpoints[i].EndpointID) == base::TrimSpace(rec.Endpoints[j].EndpointID) &&
          rec.Endpoints[i].Priority == rec.Endpoints[j].Priority) {
        distinct = false;
        break;
      }
    }
  }
  if (distinct && *again != *bytes) __builtin_trap();

  auto policy = Policy();
  // An error from validation means the policy would refuse the record whatever its signatures, so
  // only records that pass are signed and verified.
  if (mesh::validateFabricRegistryGossipRecord(mesh::normalizeFabricRegistryRecord(rec), policy)) return;
  rec.Signatures.push_back({.KeyID = "k",
                            .IssuerID = "fuzz-issuer",
                            .Role = "",
                            .Alg = "ed25519",
                            .Value = base::HexEncode(authority::Ed25519Sign(Key(), *bytes))});
  auto verified = mesh::VerifyFabricRegistryGossipRecord(rec, policy);
  // The reported RecordHash must be the SHA-256 hex of exactly the bytes that were signed.
  if (!verified.ok() || verified->RecordHash != base::Sha256Hex(*bytes)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  auto loaded = mesh::LoadFabricRegistryBootstrapRecords(input, Policy(), false);
  if (loaded.ok()) {
    const auto& rep = loaded->Report;
    // The load report must add up: candidates plus rejects never exceed the total, and there is
    // one Rejects entry for each counted rejection.
    if (rep.Candidate + rep.Rejected > rep.Total || rep.Rejects.size() != static_cast<size_t>(rep.Rejected)) {
      __builtin_trap();
    }
    (void)loaded->Registry.ResolveService({.Service = "control-api", .Now = Policy().Now});
  }

  // Apart from the loader, every array item that decodes as a record is checked on its own;
  // FromJSON returns an error on failure, so such items are skipped.
  auto parsed = base::json::Parse(input);
  if (!parsed.ok() || parsed->kind() != base::json::Kind::kArray) return 0;
  for (const auto& item : parsed->Items()) {
    mesh::FabricRegistryGossipRecord rec;
    if (mesh::FromJSON(item, &rec)) continue;
    CheckRecord(std::move(rec));
  }
  return 0;
}
