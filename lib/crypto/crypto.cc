/*
 * Hashes, signs, encrypts and seals data on top of OpenSSL's EVP interface. The lower half wraps
 * single algorithms; the upper half combines them, turning a seed into separate signing and box
 * keys through labelled HMACs before using either. Sealing runs a fresh X25519 agreement, derives
 * an envelope key from the shared secret and passes it to the AES-GCM routines, and opening
 * retraces the same path from the recipient's seed. Failures of the library's basic services go to
 * Fatal, while bad keys, ciphertexts and envelopes come back as failed results or false. The
 * fetched algorithm objects are the main state that calls share.
 */
#include "crypto/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

namespace qtb::crypto {
namespace {

// Goes in front of each label passed to derive. Changing it changes the signing, box and envelope
// keys alike, so existing signatures would no longer match the derived public keys and existing
// envelopes would not open.
constexpr std::string_view kLabelPrefix = "quintarbloom-v2/";
// An encrypted body is nonce, ciphertext, tag, and GCM adds no padding, so the overhead is always
// 12 + 16 = 28 bytes: 5 bytes of plaintext become 33.
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// The deleters let unique_ptr release OpenSSL objects on early returns too, so the functions below
// can leave at any failed step without cleanup code.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

// Algorithms fetched once: implicit fetches on every call cost more than hashing a record.
const EVP_MD* Sha256Md() {
  // Initialisation of a function-local static runs once even when threads race here. The object is
  // kept for the life of the process, so callers borrow the pointer and must not free it.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  if (md == nullptr) Fatal("SHA-256 is not available");
  return md;
}

const EVP_CIPHER* AesGcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) Fatal("AES-256-GCM is not available");
  return cipher;
}

// Serves both Ed25519 and X25519, chosen by type. Either algorithm accepts any 32 bytes as a
// private key, so a failure here points to the library rather than the input and is fatal instead
// of a Result.
Pkey RawPrivate(int type, const Key32& key) {
  Pkey pkey(EVP_PKEY_new_raw_private_key(type, nullptr, key.data(), key.size()));
  if (!pkey) Fatal("cannot make a private key");
  return pkey;
}

Key32 RawPublic(const EVP_PKEY* pkey) {
  Key32 out{};
  // An in-out argument: it goes in as the buffer's capacity and comes back as the bytes written,
  // which the check below requires to be exactly 32.
  std::size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(pkey, out.data(), &len) != 1 || len != out.size()) {
    Fatal("cannot read a public key");
  }
  return out;
}

// EVP takes the key as a bare pointer and reads 32 bytes for AES-256, so a shorter view would be
// read past its end. The length must be settled before the cipher is initialised.
Result<> KeySizeCheck(ByteView key) {
  if (key.size() != 32) {
    return Fail("an encryption key must be 32 bytes, not " + std::to_string(key.size()));
  }
  return {};
}

}  // namespace

// ---- Primitives -------------------------------------------------------------------------------

void RandomBytes(std::span<std::uint8_t> out) {
  // An empty span may carry a null pointer and needs no random bytes, so it counts as success.
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    Fatal("the secure random source failed");
  }
}

Key32 RandomKey() {
  Key32 key{};
  RandomBytes(key);
  return key;
}

Key32 Sha256(ByteView data) {
  Key32 out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, Sha256Md(), nullptr) != 1) {
    Fatal("SHA-256 failed");
  }
  return out;
}

// Defined here so that the header needs no OpenSSL types. Copies of a stream share this one
// context: data fed to one copy counts for the others, and finishing one finishes them all.
struct Sha256Stream::Ctx {
  MdCtx md{EVP_MD_CTX_new()};
};

Sha256Stream::Sha256Stream() : ctx_(std::make_shared<Ctx>()) {
  // Checks the allocation as well, because the context's constructor stores whatever
  // EVP_MD_CTX_new returns, null included.
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), Sha256Md(), nullptr) != 1) {
    Fatal("SHA-256 failed");
  }
}

void Sha256Stream::Update(ByteView data) {
  if (data.empty()) return;
  if (EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) != 1) Fatal("SHA-256 failed");
}

Key32 Sha256Stream::Finish() {
  Key32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), out.data(), &len) != 1) Fatal("SHA-256 failed");
  return out;
}

Key32 HmacSha256(ByteView key, ByteView data) {
  Key32 out{};
  unsigned int len = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t kEmpty = 0;
  if (HMAC(Sha256Md(), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
           data.data(), data.size(), out.data(), &len) == nullptr) {
    Fatal("HMAC-SHA256 failed");
  }
  return out;
}

// Holds everything computed from the seed once, so the accessors can return references that stay
// valid while any copy of the key lives. Copying is deleted so that the seed is not duplicated
// into a second state.
struct SigningKey::State {
  Key32 seed{};
  Key32 public_key{};
  std::string public_hex;
  Pkey pkey;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { OPENSSL_cleanse(seed.data(), seed.size()); }
};

SigningKey::SigningKey(const Key32& seed) {
  // Filled in while still mutable, then published as a pointer to const. Nothing alters it
  // afterwards, which is what lets threads share one key.
  auto state = std::make_shared<State>();
  state->seed = seed;
  state->pkey = RawPrivate(EVP_PKEY_ED25519, seed);
  state->public_key = RawPublic(state->pkey.get());
  state->public_hex = HexEncode(state->public_key);
  state_ = std::move(state);
}

const Key32& SigningKey::seed() const { return state_->seed; }
const Key32& SigningKey::public_key() const { return state_->public_key; }
const std::string& SigningKey::PublicHex() const { return state_->public_hex; }

Signature SigningKey::Sign(ByteView message) const {
  MdCtx ctx(EVP_MD_CTX_new());
  Signature sig{};
  std::size_t len = sig.size();
  // The digest argument is null because Ed25519 does its own hashing and takes the whole message
  // in one call; naming a digest makes the initialisation fail.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size()) {
    Fatal("Ed25519 signing failed");
  }
  return sig;
}

struct VerifyKey::State {
  Pkey pkey;
};

// Public keys arrive from outside, so a bad one is returned as an error, unlike the private key
// path, which is fatal. A VerifyKey obtained here therefore holds a parsed key.
Result<VerifyKey> VerifyKey::FromBytes(ByteView public_key) {
  if (public_key.size() != 32) return Fail("a signing public key must be 32 bytes");
  auto state = std::make_shared<State>();
  state->pkey.reset(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  if (!state->pkey) return Fail("unusable signing public key");
  return VerifyKey(std::move(state));
}

bool VerifyKey::Verify(ByteView message, ByteView signature) const {
  if (signature.size() != 64) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, state_->pkey.get()) != 1) {
    return false;
  }
  // EVP_DigestVerify returns 1 for a match, 0 for a mismatch and may return a negative value for
  // other errors. Comparing with 1 turns the last two into false; a plain truth test would accept
  // a negative result.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Key32 Ed25519Public(const Key32& private_seed) {
  return RawPublic(RawPrivate(EVP_PKEY_ED25519, private_seed).get());
}

// Builds the whole key, public half included, for a single signature. Code that signs repeatedly
// with one seed saves that work by keeping a SigningKey.
Signature Ed25519Sign(const Key32& private_seed, ByteView message) {
  return SigningKey(private_seed).Sign(message);
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  auto key = VerifyKey::FromBytes(public_key);
  return key && key->Verify(message, signature);
}

Key32 X25519Public(const Key32& private_key) {
  return RawPublic(RawPrivate(EVP_PKEY_X25519, private_key).get());
}

// Both sides reach the same secret: one's private key with the other's public key. The raw result
// is key material for derive, as sealKey and openKey use it, rather than an encryption key itself.
Result<Key32> X25519Shared(const Key32& private_key, ByteView peer_public) {
  if (peer_public.size() != 32) return Fail("a box key must be 32 bytes");
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                        peer_public.size()));
  if (!peer) return Fail("unusable box key");
  Pkey own = RawPrivate(EVP_PKEY_X25519, private_key);
  PkeyCtx ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Key32 shared{};
  std::size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return Fail("key agreement failed");
  }
  static const Key32 kZero{};
  // A low-order point gives zero whatever the private key is, so a key derived from it would be
  // known to anybody.
  if (shared == kZero) return Fail("a box key of low order gives no shared secret");
  return shared;
}

// ---- The system's operations ------------------------------------------------------------------

std::string digest(ByteView data) { return HexEncode(Sha256(data)); }

// Separates the uses of one key: "sign", "box" and "envelope" yield unrelated keys, so one of them
// does not reveal another. The same key and label give the same result each time, so derived keys
// need not be stored.
Key32 derive(ByteView key, std::string_view label) {
  // Most labels are short: build the message on the stack.
  char buf[256];
  std::size_t n = kLabelPrefix.size() + label.size();
  // The prefix takes 16 bytes, so labels of up to 240 bytes fit the buffer. A 300-byte label makes
  // 316 and takes the string path, which hashes the same bytes.
  if (n <= sizeof buf) {
    std::memcpy(buf, kLabelPrefix.data(), kLabelPrefix.size());
    std::memcpy(buf + kLabelPrefix.size(), label.data(), label.size());
    return HmacSha256(key, AsBytes(std::string_view(buf, n)));
  }
  std::string message(kLabelPrefix);
  message.append(label);
  return HmacSha256(key, AsBytes(message));
}

std::string signCanonical(ByteView seed, std::string_view canonical_bytes) {
  auto sig = Ed25519Sign(derive(seed, "sign"), AsBytes(canonical_bytes));
  return Base64URLEncode(sig);
}

// Checks go from cheap to costly, and each malformed input ends in false. The signature's decoded
// length is left to VerifyKey::Verify, which accepts only 64 bytes.
bool verifyCanonical(std::string_view public_hex, std::string_view canonical_bytes,
                     std::string_view signature) {
  if (public_hex.size() != 64) return false;
  auto pub = HexDecode(public_hex);
  if (!pub || pub->size() != 32) return false;
  auto sig = Base64URLDecode(signature);
  if (!sig) return false;
  return Ed25519Verify(*pub, AsBytes(canonical_bytes), *sig);
}

std::string publicKey(ByteView seed) { return HexEncode(Ed25519Public(derive(seed, "sign"))); }

std::string boxPublic(ByteView seed) { return Base64URLEncode(X25519Public(derive(seed, "box"))); }

Result<> encryptInto(ByteView key, ByteView plaintext, std::string_view aad,
                     std::span<std::uint8_t> out) {
  if (auto ok = KeySizeCheck(key); !ok) return ok;
  if (out.size() != kNonceSize + plaintext.size() + kTagSize) {
    return Fail("encryption output buffer of the wrong size");
  }
  // The nonce is written straight to its place at the front of out, and the cipher reads it from
  // there, so this must come before initialisation. GCM breaks down if a nonce repeats under one
  // key, hence a new one on each call.
  RandomBytes(out.first(kNonceSize));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  std::size_t total = 0;
  // A null output pointer marks the input as additional data: authenticated, but not encrypted or
  // stored. GCM needs it before the first plaintext byte, and 12 bytes is the default nonce
  // length, so none is set.
  if (!ctx || EVP_EncryptInit_ex2(ctx.get(), AesGcm(), key.data(), out.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len,
                                         reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1)) {
    return Fail("cannot start the cipher");
  }
  // EVP takes int lengths: feed large bodies in pieces.
  constexpr std::size_t kPiece = 1u << 30;
  // A body of 2.5 GiB goes through as 1, 1 and 0.5 GiB. The pieces continue one GCM stream, so the
  // result equals that of a single call. An empty plaintext skips the loop and yields only nonce
  // and tag.
  for (std::size_t off = 0; off < plaintext.size(); off += kPiece) {
    int piece = static_cast<int>(std::min(kPiece, plaintext.size() - off));
    if (EVP_EncryptUpdate(ctx.get(), out.data() + kNonceSize + off, &len, plaintext.data() + off,
                          piece) != 1) {
      return Fail("encryption failed");
    }
    total += static_cast<std::size_t>(len);
  }
  // The tag exists only once the final call has succeeded, so the order of these two calls
  // matters. GCM adds no bytes at the end, which leaves the tag directly after the ciphertext.
  if (EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonceSize + total, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                          out.data() + kNonceSize + plaintext.size()) != 1) {
    return Fail("encryption failed");
  }
  return {};
}

Result<> decryptInto(ByteView key, ByteView ciphertext, std::string_view aad,
                     std::span<std::uint8_t> out) {
  if (auto ok = KeySizeCheck(key); !ok) return ok;
  // Must precede the subtraction below: sizes are unsigned, so a 27-byte input would give a huge
  // body length instead of -1.
  if (ciphertext.size() < kNonceSize + kTagSize) return Fail("invalid encrypted object");
  const std::size_t body = ciphertext.size() - kNonceSize - kTagSize;
  if (out.size() != body) return Fail("encryption output buffer of the wrong size");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int len = 0;
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), AesGcm(), key.data(), ciphertext.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                                         reinterpret_cast<const unsigned char*>(aad.data()),
                                         static_cast<int>(aad.size())) != 1)) {
    return Fail("invalid encrypted object");
  }
  // Decryption writes plaintext into out before the tag has been checked, so a failure from here
  // on must erase it. OPENSSL_cleanse is used because a compiler may drop a plain memset.
  auto wipe = [&] { OPENSSL_cleanse(out.data(), out.size()); };
  constexpr std::size_t kPiece = 1u << 30;
  for (std::size_t off = 0; off < body; off += kPiece) {
    int piece = static_cast<int>(std::min(kPiece, body - off));
    if (EVP_DecryptUpdate(ctx.get(), out.data() + off, &len, ciphertext.data() + kNonceSize + off,
                          piece) != 1) {
      wipe();
      return Fail("encrypted object failed authentication");
    }
  }
  // The control call takes a pointer to non-const memory, so the tag is copied out of the
  // read-only ciphertext.
  std::uint8_t tag[kTagSize];
  std::memcpy(tag, ciphertext.data() + kNonceSize + body, kTagSize);
  // The final call compares the tag, so the tag must be set first. A wrong key, altered bytes or
  // different additional data all end here, with the same message.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + body, &len) != 1) {
    wipe();
    return Fail("encrypted object failed authentication");
  }
  return {};
}

Result<Bytes> encrypt(ByteView key, ByteView plaintext, std::string_view aad) {
  if (auto ok = KeySizeCheck(key); !ok) return Fail(ok.error());
  Bytes out(kNonceSize + plaintext.size() + kTagSize);
  if (auto ok = encryptInto(key, plaintext, aad, out); !ok) return Fail(ok.error());
  return out;
}

Result<Bytes> decrypt(ByteView key, ByteView ciphertext, std::string_view aad) {
  if (auto ok = KeySizeCheck(key); !ok) return Fail(ok.error());
  // Repeated from decryptInto because the output is sized before that call: 28 bytes give an empty
  // buffer, while fewer would wrap around to an enormous allocation.
  if (ciphertext.size() < kNonceSize + kTagSize) return Fail("invalid encrypted object");
  Bytes out(ciphertext.size() - kNonceSize - kTagSize);
  if (auto ok = decryptInto(key, ciphertext, aad, out); !ok) return Fail(ok.error());
  return out;
}

// The sender needs only the recipient's public key. As the ephemeral private key is wiped, the
// sender cannot rebuild the envelope key later; the recipient can, from the public half at the
// front.
Result<std::string> sealKey(ByteView secret, std::string_view recipient_box, std::string_view aad) {
  auto recipient = Base64URLDecode(recipient_box);
  if (!recipient) return Fail(recipient.error().Wrap("recipient box key"));
  if (recipient->size() != 32) return Fail("a box key must be 32 bytes");
  Key32 ephemeral = RandomKey();
  Key32 ephemeral_public = X25519Public(ephemeral);
  auto shared = X25519Shared(ephemeral, *recipient);
  // Wiped before the result is tested, so the failure path erases it too.
  OPENSSL_cleanse(ephemeral.data(), ephemeral.size());
  if (!shared) return Fail(shared.error());
  Key32 envelope = derive(*shared, "envelope");
  OPENSSL_cleanse(shared->data(), shared->size());
  auto sealed = encrypt(envelope, secret, aad);
  OPENSSL_cleanse(envelope.data(), envelope.size());
  if (!sealed) return Fail(sealed.error());
  // A 32-byte secret gives 32 + 12 + 32 + 16 = 92 bytes, which is 123 base64url characters without
  // padding.
  Bytes out(ephemeral_public.begin(), ephemeral_public.end());
  out.insert(out.end(), sealed->begin(), sealed->end());
  return Base64URLEncode(out);
}

// The recipient's box key is derived again from the seed with the label boxPublic uses; the two
// must stay the same or nothing sealed to that public key would open.
Result<Bytes> openKey(std::string_view sealed, ByteView seed, std::string_view aad) {
  auto raw = Base64URLDecode(sealed);
  // 32 + 12 + 16 = 60 bytes is an envelope around an empty secret. The check also guarantees that
  // the two views taken below stay inside the buffer.
  if (!raw || raw->size() < 32 + kNonceSize + kTagSize) return Fail("invalid key envelope");
  Key32 box = derive(seed, "box");
  auto shared = X25519Shared(box, ByteView(raw->data(), 32));
  OPENSSL_cleanse(box.data(), box.size());
  if (!shared) return Fail(shared.error());
  Key32 envelope = derive(*shared, "envelope");
  OPENSSL_cleanse(shared->data(), shared->size());
  auto opened = decrypt(envelope, ByteView(raw->data() + 32, raw->size() - 32), aad);
  OPENSSL_cleanse(envelope.data(), envelope.size());
  return opened;
}

// Sealer and opener must build identical text, since it is authenticated but not carried in the
// envelope. Path f1, f2 gives "keys:space:f1/f2:grant"; an empty path leaves two colons together,
// as in "keys:s::r".
std::string keyAAD(std::string_view space, const std::vector<std::string>& path,
                   std::string_view recipient) {
  std::string out = "keys:";
  out.append(space).push_back(':');
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('/');
    out.append(path[i]);
  }
  out.push_back(':');
  out.append(recipient);
  return out;
}

}  // namespace qtb::crypto
