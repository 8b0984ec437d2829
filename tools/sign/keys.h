// Authority keys of the cluster side: key files, payload signatures and
// quorums, over the agent's own canonical JSON.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "authority/authority.h"
#include "authority/ed25519.h"
#include "base/error.h"

namespace zel::sign {

// AuthorityKey is one Ed25519 authority key pair.
struct AuthorityKey {
  authority::Ed25519KeyPair pair;

  std::string PublicKeyB64() const;  // standard base64 of the 32-byte key
  std::string Fingerprint() const;   // "zel-ca-ed25519-..."
};

base::Result<AuthorityKey> GenerateAuthorityKey();

// The private key file holds "ed25519-seed:" and the base64 seed (mode 0600),
// marked so it is never taken for a public key; the
// public key file the base64 public key (mode 0644). An existing private key
// file is never overwritten.
base::Error WriteAuthorityKeyFiles(const AuthorityKey& key, const std::string& keyPath, const std::string& pubPath);
base::Result<AuthorityKey> LoadAuthorityKey(const std::string& keyPath);
// LoadPublicKey reads a public key file (or a private key file, whose public
// half it derives) and returns the base64 public key.
base::Result<std::string> LoadPublicKey(const std::string& path);

// SignPayload signs the canonical form of payload (any JSON value).
base::Result<authority::Signature> SignPayload(const AuthorityKey& key, std::string_view payload);

// MakeQuorumDescriptor pins the given base64 public keys as members allowed
// for scopes.
authority::QuorumDescriptor MakeQuorumDescriptor(const std::string& clusterID, const std::string& epoch,
                                                 int64_t threshold, const std::vector<std::string>& memberKeysB64,
                                                 const std::vector<std::string>& scopes = {"update-authority"});
// SignQuorum has signers (in order) sign payload under descriptor.
base::Result<authority::QuorumEnvelope> SignQuorum(const authority::QuorumDescriptor& descriptor,
                                                   std::string_view payload, const std::vector<AuthorityKey>& signers);

}  // namespace zel::sign
