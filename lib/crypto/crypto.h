#pragma once

// The cryptographic operations every signed or encrypted structure of the system is built from:
// digests, label derivation, canonical JSON, Ed25519 signatures from seed-derived keys, X25519
// recipient ("box") keys, AES-256-GCM with a text as additional data, and sealed keys.
//
// Thread safety: every function is pure (plus the secure random source) and may be called from
// any thread at once; SigningKey and VerifyKey are values usable from any thread at once. Error
// messages never contain key material.

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"

namespace qtb::crypto {

using Key32 = std::array<std::uint8_t, 32>;

// ---- Primitives on raw bytes (OpenSSL 3 EVP) --------------------------------------------------

// Fills out from the secure random source; a failure of the source ends the process.
void RandomBytes(std::span<std::uint8_t> out);
Key32 RandomKey();

Key32 Sha256(ByteView data);
// SHA-256 over data fed in pieces: one pass over content too large to hold. One thread at a time.
class Sha256Stream {
 public:
  Sha256Stream();
  void Update(ByteView data);
  // The digest of everything fed; the stream is spent afterwards.
  Key32 Finish();

 private:
  struct Ctx;
  std::shared_ptr<Ctx> ctx_;
};
Key32 HmacSha256(ByteView key, ByteView data);

using Signature = std::array<std::uint8_t, 64>;

// An Ed25519 key pair made from a raw 32-byte private key seed (no derivation). The key is
// prepared once, so signing costs one signature; copies share it. The seed is wiped when the last
// copy dies. This is the one place the system makes Ed25519 signatures.
class SigningKey {
 public:
  explicit SigningKey(const Key32& seed);

  const Key32& seed() const;
  const Key32& public_key() const;
  // The public key as 64 lowercase hex digits (a peer ID for an identity key).
  const std::string& PublicHex() const;
  Signature Sign(ByteView message) const;
  Signature Sign(std::string_view message) const { return Sign(AsBytes(message)); }

 private:
  struct State;
  std::shared_ptr<const State> state_;
};

// An Ed25519 public key parsed once, for checking many signatures by one signer. This is the one
// place the system checks Ed25519 signatures.
class VerifyKey {
 public:
  // Fails for a key that is not 32 bytes or not a usable Ed25519 point.
  static Result<VerifyKey> FromBytes(ByteView public_key);
  // False for a signature of the wrong length or one that fails.
  bool Verify(ByteView message, ByteView signature) const;

 private:
  struct State;
  explicit VerifyKey(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

Key32 Ed25519Public(const Key32& private_seed);
Signature Ed25519Sign(const Key32& private_seed, ByteView message);
// False for a public key or a signature of the wrong length, or a signature that fails.
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

// X25519 from a raw 32-byte private key.
Key32 X25519Public(const Key32& private_key);
// Fails for a peer key that is not 32 bytes or a low-order point (an all-zero shared secret).
Result<Key32> X25519Shared(const Key32& private_key, ByteView peer_public);

// ---- The system's operations ------------------------------------------------------------------

// Lowercase hexadecimal SHA-256, 64 characters.
std::string digest(ByteView data);
inline std::string digest(std::string_view data) { return digest(AsBytes(data)); }

// HMAC-SHA256 keyed by key over "quintarbloom-v2/" + label.
Key32 derive(ByteView key, std::string_view label);

// The bytes that get signed: the value's JSON with the top-level "signature" removed and the
// top-level members sorted by key, each value as the text it had.
template <class T>
std::string canonical(const T& value) {
  return json::Canonical(value);
}

// digest of the value's JSON as the exact writer writes it (no member removed or reordered).
template <class T>
std::string jsonDigest(const T& value) {
  return digest(json::Write(value));
}

// Ed25519 over canonical bytes by the key derive(seed, "sign"); base64url, 86 characters.
std::string signCanonical(ByteView seed, std::string_view canonical_bytes);
template <class T>
std::string sign(ByteView seed, const T& value) {
  return signCanonical(seed, json::Canonical(value));
}

// True when signature (base64url) is a valid Ed25519 signature of canonical_bytes by the key
// given as 64 hex digits of either case. Never an error: anything malformed is false.
bool verifyCanonical(std::string_view public_hex, std::string_view canonical_bytes,
                     std::string_view signature);
template <class T>
bool verify(std::string_view public_hex, const T& value, std::string_view signature) {
  return verifyCanonical(public_hex, json::Canonical(value), signature);
}

// The signing public key of derive(seed, "sign") as 64 lowercase hex digits. (Named publicKey
// because "public" is a keyword.)
std::string publicKey(ByteView seed);
// The X25519 public key of derive(seed, "box"), base64url.
std::string boxPublic(ByteView seed);

// True when both values write to the same JSON text.
template <class A, class B>
bool same(const A& a, const B& b) {
  return json::Same(a, b);
}

// AES-256-GCM: a fresh 12-byte nonce || ciphertext || 16-byte tag, with the bytes of aad as the
// additional data. A key of a length AES does not take fails.
Result<Bytes> encrypt(ByteView key, ByteView plaintext, std::string_view aad);
// The inverse; a body shorter than 28 bytes fails with "invalid encrypted object".
Result<Bytes> decrypt(ByteView key, ByteView ciphertext, std::string_view aad);

// The same two operations into a buffer the caller owns (a chunk buffer reused across chunks):
// out must hold exactly plaintext.size() + 28 bytes for encryptInto, and exactly
// ciphertext.size() - 28 bytes for decryptInto. On failure out holds nothing of the plaintext.
Result<> encryptInto(ByteView key, ByteView plaintext, std::string_view aad,
                     std::span<std::uint8_t> out);
Result<> decryptInto(ByteView key, ByteView ciphertext, std::string_view aad,
                     std::span<std::uint8_t> out);

// A secret encrypted to one recipient's box key: base64url of an ephemeral X25519 public key
// followed by encrypt(derive(shared, "envelope"), secret, aad).
Result<std::string> sealKey(ByteView secret, std::string_view recipient_box, std::string_view aad);
// The inverse, with the recipient's seed; fewer than 60 bytes fails with "invalid key envelope".
Result<Bytes> openKey(std::string_view sealed, ByteView seed, std::string_view aad);

// "keys:" + space + ":" + the path joined with "/" + ":" + recipient.
std::string keyAAD(std::string_view space, const std::vector<std::string>& path,
                   std::string_view recipient);

}  // namespace qtb::crypto
