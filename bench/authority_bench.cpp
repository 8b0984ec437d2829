// Cost of the trust checks every signed record goes through.
#include <benchmark/benchmark.h>
#include <sodium/core.h>
#include <sodium/crypto_sign.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "authority/authority.h"
#include "authority/canonical_internal.h"
#include "authority/ed25519.h"
#include "base/encoding.h"
#include "base/json.h"

namespace {

using namespace zel::authority;

// Document builds a JSON array of plan-like records of about size bytes,
// with escapes, non-ASCII text, fractions and unsorted keys.
std::string Document(size_t size) {
  // Starts the array; the loop below appends whole records until the text reaches size, so the
  // result can exceed size by up to one record and always ends with the closing bracket.
  std::string out = "[";
  // The size is tested before each record, so any size above 1 yields at least one record; i
  // numbers the records and varies their version, id, weight and zone.
  for (int i = 0; out.size() < size; ++i) {
    if (i) out += ",\n  ";
    // Each record carries a fractional weight such as 3.50, a label with escapes and non-ASCII
    // text, a tiny exponent 1e-7 and keys out of sorted order.
    out += "{\"version\": \"1.2." + std::to_string(i) + "\", \"id\": \"node-" + std::to_string(i) +
           "\", \"weight\": " + std::to_string(i) + ".50, \"labels\": {\"zone\": \"eu-" + std::to_string(i % 7) +
           "\", \"tier\": \"a<b & \\u00e9t\\u00e9\"}, \"enabled\": true, \"ports\": [80, 443, 8443], \"ratio\": 1e-7}";
  }
  out += "]";
  return out;
}

// Aborts instead of returning an error, since no signing benchmark can run without a key.
Ed25519KeyPair Key() {
  auto key = Ed25519GenerateKey();
  if (!key.ok()) std::abort();
  return *key;
}

void BM_CanonicalJSON(benchmark::State& state) {
  // The document is built once before the loop, so only the canonicalization is timed.
  std::string doc = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto out = CanonicalJSON(doc);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  // Throughput counts input bytes, so with 1000 iterations over a 4 KiB document the rate reflects
  // about 4 MB read.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
// 4 << 10 is 4096 and 256 << 10 is 262144 bytes, a small and a large document.
BENCHMARK(BM_CanonicalJSON)->Arg(4 << 10)->Arg(256 << 10);

// The tree-based form CanonicalJSON falls back to for refusals, for scale.
void BM_CanonicalJSONTree(benchmark::State& state) {
  std::string doc = Document(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // Same input and byte accounting as BM_CanonicalJSON, so the two rates compare directly.
    auto out = CanonicalJSONTree(doc);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(doc.size()));
}
BENCHMARK(BM_CanonicalJSONTree)->Arg(4 << 10)->Arg(256 << 10);

void BM_Ed25519Verify(benchmark::State& state) {
  Ed25519KeyPair key = Key();
  std::string msg(1024, 'm');
  // Key and signature are made once; each iteration verifies the same fixed 1024-byte message.
  std::string sig = Ed25519Sign(key, msg);
  for (auto _ : state) {
    bool ok = Ed25519Verify(key.public_key, msg, sig);
    if (!ok) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(ok);
  }
}
BENCHMARK(BM_Ed25519Verify)->Unit(benchmark::kMicrosecond);

void BM_VerifyRaw(benchmark::State& state) {
  Ed25519KeyPair key = Key();
  std::string payload = Document(1024);
  // Sign returns a result that can fail, unlike Ed25519Sign above, so a failure stops the process
  // before timing starts.
  auto sig = Sign(key, payload);
  if (!sig.ok()) std::abort();
  // VerifyRaw is handed the public key as Base64 text, encoded once here outside the loop.
  std::string pub = zel::base::Base64Encode(key.public_key);
  // The label shows the real payload size, since Document(1024) overshoots 1024 by up to one
  // record.
  state.SetLabel(std::to_string(payload.size()) + " byte payload");
  for (auto _ : state) {
    zel::base::Error err = VerifyRaw(pub, payload, *sig);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_VerifyRaw)->Unit(benchmark::kMicrosecond);

// Payload1KiB is a record of exactly 1024 bytes already in canonical form, so
// that VerifyRaw's signature covers the very bytes BM_SodiumVerify1KiB checks.
std::string Payload1KiB() {
  // Canonicalizing a roughly 600-byte document first leaves room under 1024 bytes for the wrapper
  // and padding.
  auto items = CanonicalJSON(Document(600));
  if (!items.ok()) std::abort();
  // The wrapper's keys, items before pad, are already in sorted order, so the wrapper adds nothing
  // for canonicalization to change.
  std::string head = "{\"items\":" + *items + ",\"pad\":\"";
  // Two bytes are kept for the closing quote and brace; a head already over 1022 bytes aborts.
  if (head.size() + 2 > 1024) std::abort();
  // Pads to exactly 1024: a head of 900 bytes gets 122 'x' characters and then the two closing
  // bytes.
  std::string payload = head + std::string(1024 - head.size() - 2, 'x') + "\"}";
  auto canonical = CanonicalJSON(payload);
  // The payload must come back unchanged from CanonicalJSON and be exactly 1024 bytes; otherwise
  // the comparison with BM_SodiumVerify1KiB would not cover the same bytes.
  if (!canonical.ok() || *canonical != payload || payload.size() != 1024) std::abort();
  return payload;
}

void BM_VerifyRaw1KiB(benchmark::State& state) {
  Ed25519KeyPair key = Key();
  std::string payload = Payload1KiB();
  auto sig = Sign(key, payload);
  if (!sig.ok()) std::abort();
  std::string pub = zel::base::Base64Encode(key.public_key);
  for (auto _ : state) {
    zel::base::Error err = VerifyRaw(pub, payload, *sig);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_VerifyRaw1KiB)->Unit(benchmark::kMicrosecond);

// The canonical form of the same payload: what BM_VerifyRaw1KiB spends
// beyond BM_SodiumVerify1KiB, together with the key and signature decoding.
void BM_CanonicalJSON1KiB(benchmark::State& state) {
  std::string payload = Payload1KiB();
  for (auto _ : state) {
    auto out = CanonicalJSON(payload);
    if (!out.ok()) state.SkipWithError(out.error().message().c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CanonicalJSON1KiB)->Unit(benchmark::kMicrosecond);

// libsodium's verify alone on the same bytes: the floor for BM_VerifyRaw1KiB.
void BM_SodiumVerify1KiB(benchmark::State& state) {
  // This benchmark calls libsodium directly, so the library is initialized here first; a negative
  // result stops the process.
  if (sodium_init() < 0) std::abort();
  Ed25519KeyPair key = Key();
  std::string payload = Payload1KiB();
  std::string sig = Ed25519Sign(key, payload);
  // u8 reinterprets a string's bytes as the unsigned char pointer libsodium takes, without copying
  // them.
  auto u8 = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  for (auto _ : state) {
    // crypto_sign_verify_detached returns 0 only for a valid signature.
    int rc = crypto_sign_verify_detached(u8(sig), u8(payload), payload.size(), u8(key.public_key));
    if (rc != 0) state.SkipWithError("verify failed");
    benchmark::DoNotOptimize(rc);
  }
}
BENCHMARK(BM_SodiumVerify1KiB)->Unit(benchmark::kMicrosecond);

void BM_VerifyQuorumRaw3of5(benchmark::State& state) {
  std::string payload = Document(1024);
  std::vector<Ed25519KeyPair> keys;
  // A quorum of five members that needs three signatures; Members is filled in the loop below.
  QuorumDescriptor d{.SchemaVersion = std::string(kQuorumSchemaVersion),
                     .ClusterID = "cluster-1",
                     .Epoch = "epoch-1",
                     .Threshold = 3,
                     .Members = {}};
  for (int i = 0; i < 5; ++i) {
    keys.push_back(Key());
    // Every member gets its Base64 public key, its fingerprint and the wildcard scope.
    d.Members.push_back({.NodeID = "node-" + std::to_string(i),
                         .Role = "authority",
                         .PublicKey = zel::base::Base64Encode(keys.back().public_key),
                         .PublicKeyFingerprint = Fingerprint(keys.back().public_key),
                         .Scopes = {"*"}});
  }
  auto payload_hash = HashRaw(payload);
  // The envelope binds the payload's hash and the hash of the descriptor's JSON encoding; both are
  // computed once, outside the timed loop.
  auto quorum_hash = HashRaw(zel::base::json::Encode(ToJSON(d)));
  if (!payload_hash.ok() || !quorum_hash.ok()) std::abort();
  QuorumEnvelope env{.SchemaVersion = std::string(kQuorumEnvelopeSchemaVersion),
                     .ClusterID = "cluster-1",
                     .Epoch = "epoch-1",
                     .Threshold = 3,
                     .PayloadSHA256 = *payload_hash,
                     .QuorumSHA256 = *quorum_hash};
  // Exactly the threshold of three signatures, from members 4, 1 and 2 in that order rather than
  // in member order.
  for (int i : {4, 1, 2}) {
    auto sig = Sign(keys[static_cast<size_t>(i)], payload);
    if (!sig.ok()) std::abort();
    env.Signatures.push_back(*sig);
  }
  for (auto _ : state) {
    // Each iteration checks the whole quorum for the update-authority scope.
    zel::base::Error err = VerifyQuorumRaw(d, payload, env, kUpdateAuthorityScope);
    if (err) state.SkipWithError(err.message().c_str());
    benchmark::DoNotOptimize(err);
  }
}
BENCHMARK(BM_VerifyQuorumRaw3of5)->Unit(benchmark::kMicrosecond);

}  // namespace
