// Ed25519 (pure, no context, no pre-hash) over raw bytes, plus the signing
// side that tools and tests use to produce what the agent verifies.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "authority/authority.h"
#include "base/error.h"

namespace zel::authority {

inline constexpr size_t kEd25519PublicKeySize = 32;
inline constexpr size_t kEd25519SeedSize = 32;
inline constexpr size_t kEd25519SignatureSize = 64;

// Ed25519Verify reports whether signature is a valid signature of message
// under public_key; wrong sizes, non-canonical encodings, S >= L and a key or
// R of small order are false.
bool Ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature);

struct Ed25519KeyPair {
  std::string seed;        // 32-byte private seed
  std::string public_key;  // 32-byte public key
};

// Ed25519GenerateKey draws a fresh seed from the kernel's random source.
base::Result<Ed25519KeyPair> Ed25519GenerateKey();
// Ed25519KeyFromSeed derives the key pair of a 32-byte seed.
base::Result<Ed25519KeyPair> Ed25519KeyFromSeed(std::string_view seed);
// Ed25519Sign signs message as is; empty when key has the wrong sizes.
std::string Ed25519Sign(const Ed25519KeyPair& key, std::string_view message);

// Sign produces the Signature record that VerifyRaw accepts for payload: the
// signature covers CanonicalJSON(payload), whose error it returns unchanged.
base::Result<Signature> Sign(const Ed25519KeyPair& key, std::string_view payload);

}  // namespace zel::authority
