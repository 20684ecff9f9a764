/*
 * Checks the cryptographic operations from three sides: published test vectors for the primitives,
 * round trips with deliberate damage for encryption, sealing and signing, and an exchange with a
 * Python script. Vectors pin exact bytes where the output is fixed; encryption and sealing use
 * fresh randomness, so those tests compare sizes, recovered contents and refusals instead. Two
 * small structs supply JSON with nested signatures, optional members and unsorted names for the
 * canonical form. The cross-check writes a job file, runs the script, and compares its answer in
 * both directions.
 */
#include "crypto/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>

#include "base/testing/temp.h"

namespace qtb::crypto {
namespace {

// Meant for literals in the tests: value() is called without looking at the result first, so the
// text must be valid hex.
Bytes Hex(std::string_view text) { return HexDecode(text).value(); }

// The text must decode to at most 32 bytes, since the copy does not check the room in k. A shorter
// one would leave zeros at the end.
Key32 Hex32(std::string_view text) {
  Bytes b = Hex(text);
  Key32 k{};
  std::copy(b.begin(), b.end(), k.begin());
  return k;
}

// Ed25519 signatures are deterministic, so the expected signature can be compared byte for byte.
// The messages are 0, 1 and 2 bytes long, and the first case thereby covers signing an empty view.
TEST(Primitives, Ed25519Rfc8032Vectors) {
  struct Case {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
  } cases[] = {
      {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
       "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
       "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf"
       "9b46bd25bf5f0595bbe24655141438e7a100b"},
      {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
       "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
       "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f"
       "11d8c387b2eaeb4302aeeb00d291612bb0c00"},
      {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
       "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
       "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984"
       "dc6594a7c15e9716ed28dc027beceea1ec40a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.public_key);
    Key32 seed = Hex32(c.secret);
    EXPECT_EQ(HexEncode(Ed25519Public(seed)), c.public_key);
    auto sig = Ed25519Sign(seed, Hex(c.message));
    EXPECT_EQ(HexEncode(sig), c.signature);
    EXPECT_TRUE(Ed25519Verify(Hex(c.public_key), Hex(c.message), sig));
    // A single flipped bit must be enough for refusal. The signature keeps its 64 bytes, so the
    // refusal comes from the verification itself and not from the length check.
    sig[0] ^= 1;
    EXPECT_FALSE(Ed25519Verify(Hex(c.public_key), Hex(c.message), sig));
  }
}

// Checks the public keys first, then the agreement from both ends, so a failure shows which half
// went wrong.
TEST(Primitives, X25519Rfc7748Vector) {
  Key32 alice = Hex32("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  Key32 bob = Hex32("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(HexEncode(X25519Public(alice)),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(HexEncode(X25519Public(bob)),
            "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const char* shared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";
  EXPECT_EQ(HexEncode(X25519Shared(alice, X25519Public(bob)).value()), shared);
  EXPECT_EQ(HexEncode(X25519Shared(bob, X25519Public(alice)).value()), shared);
  // A low-order point gives an all-zero secret, which is refused; so is a short key.
  EXPECT_FALSE(X25519Shared(alice, Bytes(32, 0)));
  // One byte short, so it is refused by the size check before any point is parsed.
  EXPECT_FALSE(X25519Shared(alice, Bytes(31, 9)));
}

// The first HMAC key is 20 bytes of 0x0b and the second is the text "Jefe". The digest cases also
// cover empty input, whose well-known value the stream test uses again.
TEST(Primitives, HmacSha256Rfc4231AndSha256) {
  EXPECT_EQ(HexEncode(HmacSha256(Bytes(20, 0x0b), AsBytes("Hi There"))),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256(AsBytes("Jefe"), AsBytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(digest(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(digest(std::string_view("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Fed in uneven pieces (none, one byte, the rest), the stream gives the one-shot digest; fed
// nothing, the digest of empty input.
TEST(Primitives, Sha256StreamMatchesOneShot) {
  Bytes data(100'000);
  // The cast keeps the low 8 bits, so the pattern repeats every 256 bytes and not sooner, because
  // 7 is odd. Pieces swapped or dropped would therefore change the digest.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7);
  Sha256Stream stream;
  stream.Update(ByteView(data).subspan(0, 0));
  stream.Update(ByteView(data).subspan(0, 1));
  stream.Update(ByteView(data).subspan(1));
  EXPECT_EQ(stream.Finish(), Sha256(data));
  EXPECT_EQ(HexEncode(Sha256Stream().Finish()),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Spells the prefix out instead of using the constant, so an accidental change to it fails here.
TEST(Derive, IsHmacOverPrefixedLabel) {
  Key32 seed = Hex32("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  EXPECT_EQ(derive(seed, "sign"), HmacSha256(seed, AsBytes("quintarbloom-v2/sign")));
  EXPECT_EQ(derive(seed, "name:"), HmacSha256(seed, AsBytes("quintarbloom-v2/name:")));
  EXPECT_EQ(derive(seed, "box"), derive(seed, "box"));
  EXPECT_NE(derive(seed, "box"), derive(seed, "sign"));
  // With the 16-byte prefix this makes 316 bytes, more than the 256-byte stack buffer in derive,
  // so it exercises the path that builds a string. The short labels above take the other one.
  std::string long_label(300, 'x');
  EXPECT_EQ(derive(seed, long_label), HmacSha256(seed, AsBytes("quintarbloom-v2/" + long_label)));
  // Keys are the seed-derived ones, not the seed itself.
  EXPECT_EQ(publicKey(seed), HexEncode(Ed25519Public(derive(seed, "sign"))));
  EXPECT_EQ(boxPublic(seed), Base64URLEncode(X25519Public(derive(seed, "box"))));
}

TEST(Aead, GcmVectorsAndFailures) {
  // AES-256-GCM with a zero key and nonce (the NIST GCM test cases 13 and 14).
  Bytes zero_key(32, 0);
  // 12 zero bytes of nonce followed by the 16-byte tag, with no ciphertext between them.
  // Decryption is used for the fixed vectors because encrypt picks its own nonce and cannot
  // reproduce them.
  Bytes empty = Hex("000000000000000000000000530f8afbc74536b9a963b4f1c4cb738b");
  auto opened = decrypt(zero_key, empty, "");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty());  // exactly 28 bytes: empty plaintext
  // 44 bytes: the 12-byte nonce, one 16-byte block and the 16-byte tag. The block decrypts to
  // sixteen zeros.
  Bytes block = Hex(
      "000000000000000000000000cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(decrypt(zero_key, block, "").value(), Bytes(16, 0));

  // One byte under the minimum of 28. The message is compared too, which tells this refusal apart
  // from a failed authentication.
  EXPECT_EQ(decrypt(zero_key, Bytes(27, 0), "").error().message, "invalid encrypted object");
  EXPECT_FALSE(encrypt(Bytes(16, 1), AsBytes("x"), ""));  // AES-128 keys are not ours
  EXPECT_FALSE(decrypt(Bytes(31, 1), block, ""));

  Key32 key = RandomKey();
  auto sealed = encrypt(key, AsBytes("hello"), "metadata:a:b::1:create");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5u + 28u);
  EXPECT_EQ(AsText(decrypt(key, *sealed, "metadata:a:b::1:create").value()), "hello");
  // Differs from the sealing text by one digit. The additional data is not stored in the body, so
  // a mismatch can show only through the tag.
  EXPECT_FALSE(decrypt(key, *sealed, "metadata:a:b::2:create"));
  Bytes flipped = *sealed;
  // Bytes 0 to 11 are the nonce, 12 to 16 the encrypted "hello" and 17 to 32 the tag, so index 14
  // damages the ciphertext itself.
  flipped[14] ^= 1;
  EXPECT_FALSE(decrypt(key, flipped, "metadata:a:b::1:create"));
  // Same key, text and additional data, yet different output, because each call draws a new nonce.
  EXPECT_NE(encrypt(key, AsBytes("hello"), "").value(), encrypt(key, AsBytes("hello"), "").value());

  // Into caller buffers: exact sizes only, and a refused body leaves no plaintext behind.
  Bytes buffer(5 + 28);
  ASSERT_TRUE(encryptInto(key, AsBytes("hello"), "aad", buffer));
  // 32 bytes where 33 are needed. The size is checked before anything is written, so buffer keeps
  // the body sealed above and the decryption below can use it.
  EXPECT_FALSE(encryptInto(key, AsBytes("hello"), "aad", std::span(buffer).first(32)));
  Bytes plain(5, 0);
  ASSERT_TRUE(decryptInto(key, buffer, "aad", plain));
  EXPECT_EQ(AsText(plain), "hello");
  EXPECT_FALSE(decryptInto(key, buffer, "aad", std::span(plain).first(4)));
  // At this point plain still holds "hello" from the successful call. The zeros expected next show
  // that a failed authentication overwrites the buffer rather than leaving old or unverified
  // bytes.
  EXPECT_FALSE(decryptInto(key, buffer, "other", plain));
  EXPECT_EQ(plain, Bytes(5, 0));
}

TEST(SealedKeys, RoundTripSizesAndAdditionalData) {
  Key32 recipient_seed = RandomKey();
  Key32 secret = RandomKey();
  std::string aad = keyAAD("space", {"f1", "f2"}, "grant");
  EXPECT_EQ(aad, "keys:space:f1/f2:grant");
  EXPECT_EQ(keyAAD("s", {}, "r"), "keys:s::r");

  auto a = sealKey(secret, boxPublic(recipient_seed), aad);
  auto b = sealKey(secret, boxPublic(recipient_seed), aad);
  ASSERT_TRUE(a && b);
  // The envelope is 32 bytes of ephemeral key, 12 of nonce, 32 of secret and 16 of tag, 92 in all.
  // Unpadded base64url turns 90 of them into 120 characters and the last 2 into 3, giving 123.
  EXPECT_EQ(a->size(), 123u);
  EXPECT_EQ(Base64URLDecode(*a)->size(), 92u);
  // Each envelope has its own ephemeral key and nonce, so sealing the same secret twice must not
  // give equal text, though both must open.
  EXPECT_NE(*a, *b);
  EXPECT_EQ(openKey(*a, recipient_seed, aad).value(), Bytes(secret.begin(), secret.end()));
  EXPECT_EQ(openKey(*b, recipient_seed, aad).value(), Bytes(secret.begin(), secret.end()));

  // The next three change one thing each: the path, the recipient in the additional data, and the
  // seed. The first two derive the right envelope key and fail on the tag; the third derives a
  // wrong key.
  EXPECT_FALSE(openKey(*a, recipient_seed, keyAAD("space", {"f1"}, "grant")));
  EXPECT_FALSE(openKey(*a, recipient_seed, keyAAD("space", {"f1", "f2"}, "other")));
  EXPECT_FALSE(openKey(*a, RandomKey(), aad));
  // 59 bytes is one below the smallest envelope, 32 + 12 + 16 = 60. Padding, in the next check,
  // fails at decoding and reports the same message.
  EXPECT_EQ(openKey(Base64URLEncode(Bytes(59, 7)), recipient_seed, aad).error().message,
            "invalid key envelope");
  EXPECT_EQ(openKey(*a + "=", recipient_seed, aad).error().message, "invalid key envelope");
  EXPECT_FALSE(sealKey(secret, "not base64!", aad));
  // Decodes without trouble to 31 bytes, so it reaches the size check, unlike the text above,
  // which fails as base64url.
  EXPECT_FALSE(sealKey(secret, Base64URLEncode(Bytes(31, 1)), aad));
}

// An element of the chain with a signature of its own. It shows that only the top-level member of
// that name is left out of the signed bytes.
struct Grant {
  std::string id;
  std::string signature;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("signature", self.signature);
  }
};

// Members are listed out of alphabetical order, so the canonical form has to reorder them. Unlike
// clock and signature, path has no omit flag, which lets an absent path and an empty one produce
// different JSON.
struct Signed {
  int version = 2;
  std::string text;
  std::vector<Grant> chain;
  std::optional<std::vector<std::string>> path;
  std::int64_t clock = 0;
  std::string signature;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("text", self.text);
    v("chain", self.chain);
    v("path", self.path);
    v("clock", self.clock, json::kOmitEmpty);
    v("signature", self.signature, json::kOmitEmpty);
  }
};

TEST(Signatures, SignVerifyAndWhatTheyCover) {
  Key32 seed = RandomKey();
  Signed value;
  value.text = "a <b> & c";
  value.chain = {Grant{"g", "nested"}};
  // Signed while the member is still empty and verified below with it filled in. Both work on the
  // same bytes because the canonical form drops the top-level signature.
  value.signature = sign(seed, value);
  // 64 bytes in unpadded base64url: 63 of them make 84 characters and the last one makes 2 more.
  EXPECT_EQ(value.signature.size(), 86u);
  const std::string pub = publicKey(seed);
  EXPECT_TRUE(verify(pub, value, value.signature));

  std::string upper = pub;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  EXPECT_TRUE(verify(upper, value, value.signature));

  // Each case spoils either the key or the signature and leaves the other intact, so a refusal has
  // one cause. Cutting the signature to 84 characters still decodes, to 63 bytes, and is refused
  // for its length.
  struct Case {
    std::string pub;
    std::string sig;
    const char* why;
  } refused[] = {
      {pub.substr(0, 62), value.signature, "62 hex digits"},
      {pub + "00", value.signature, "66 hex digits"},
      {pub, value.signature + "=", "padding"},
      {pub, "+" + value.signature.substr(1), "standard base64 plus"},
      {pub, "/" + value.signature.substr(1), "standard base64 slash"},
      {pub, value.signature.substr(0, 84), "short signature"},
      {publicKey(RandomKey()), value.signature, "other key"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_FALSE(verify(c.pub, value, c.sig));
  }

  Signed changed = value;
  changed.signature = "anything";
  EXPECT_EQ(canonical(changed), canonical(value));  // top-level signature is not signed
  // The top-level change made above is harmless to verification, so the refusal that follows comes
  // from the nested signature alone.
  changed.chain[0].signature = "other";
  EXPECT_FALSE(verify(pub, changed, value.signature));  // a nested one is
  changed = value;
  changed.path = std::vector<std::string>{};
  EXPECT_FALSE(verify(pub, changed, value.signature));  // null and [] differ
  EXPECT_FALSE(same(changed, value));
  EXPECT_TRUE(same(value, value));
}

// Reads until fread returns nothing, appending by count so that zero bytes survive. The pipe has
// to be drained before pclose, or a script still writing could be cut off.
std::string ReadAll(FILE* f) {
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// What the script receives. The secret inside sealed is not among the members, so the script has
// to open the envelope to return it; secret2 is handed over in the clear for it to seal.
struct PythonJob {
  std::string seed, public_key, value, signature, box_seed, box_public, sealed, aad, secret2;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("seed", self.seed);
    v("public", self.public_key);
    v("value", self.value);
    v("signature", self.signature);
    v("box_seed", self.box_seed);
    v("box_public", self.box_public);
    v("sealed", self.sealed);
    v("aad", self.aad);
    v("secret2", self.secret2);
  }
};

// What the script prints as JSON on standard output. The member names in Fields are the contract
// with the script and must change on both sides together.
struct PythonAnswer {
  std::string public_key, box_public, canonical_text, opened, sealed, signature;
  bool verified = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("public", self.public_key);
    v("box_public", self.box_public);
    v("canonical", self.canonical_text);
    v("verified", self.verified);
    v("opened", self.opened);
    v("sealed", self.sealed);
    v("signature", self.signature);
  }
};

// Our signatures, canonical bytes and sealed keys checked by an independent implementation
// (Python's `cryptography` and json), and theirs checked by ours.
TEST(CrossCheck, PythonCryptography) {
  Key32 seed = RandomKey();
  Key32 box_seed = RandomKey();
  Key32 secret = RandomKey();
  Key32 secret2 = RandomKey();
  Signed value;
  value.version = 3;
  // Accented UTF-8, markup characters, quotes, a newline and U+2028 are places where JSON writers
  // differ in escaping. One different escape would change the canonical bytes and so the
  // signature.
  value.text = "caf\xc3\xa9 <tag> & \"quoted\"\nline \xe2\x80\xa8";
  // The ids run from z to a on purpose: sorting applies to the top-level member names, and
  // reordering the array would change the signed bytes.
  value.chain = {Grant{"z-grant", "sig-z"}, Grant{"a-grant", "sig-a"}};
  value.path = std::vector<std::string>{};
  // Larger than 32 bits can hold, so a writer or reader that narrows the number would be caught.
  value.clock = 1234567890123;
  value.signature = sign(seed, value);

  PythonJob job;
  job.seed = Base64URLEncode(seed);
  job.public_key = publicKey(seed);
  job.value = json::Write(value);
  job.signature = value.signature;
  job.box_seed = Base64URLEncode(box_seed);
  job.box_public = boxPublic(box_seed);
  job.aad = keyAAD("space", {"f1"}, "recipient");
  job.sealed = sealKey(secret, job.box_public, job.aad).value();
  job.secret2 = Base64URLEncode(secret2);

  qtb::testing::ScopedTempDir dir("crypto_crosscheck_");
  const std::string path = dir.File("job.json");
  // The stream is a temporary, closed at the end of this statement, so the job is on disk before
  // the script starts. The directory object must stay alive until the script has finished.
  std::ofstream(path) << json::Write(job);
  std::string command = std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                        "/lib/crypto/testdata/crypto_crosscheck.py " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output = ReadAll(pipe);
  // Waits for the script and requires exit status 0, showing what it printed otherwise. The pipe
  // carries standard output only; error output goes wherever the test's own goes.
  ASSERT_EQ(pclose(pipe), 0) << output;
  auto answer = json::Read<PythonAnswer>(output);
  ASSERT_TRUE(answer) << output;

  EXPECT_EQ(answer->public_key, job.public_key);
  EXPECT_EQ(answer->box_public, job.box_public);
  EXPECT_EQ(answer->canonical_text, canonical(value));
  EXPECT_TRUE(answer->verified);
  EXPECT_EQ(answer->opened, Base64URLEncode(secret));
  // The opposite direction: an envelope made by the script is opened with our seed. A layout or
  // label error shared by sealKey and openKey would pass our round trip but not this exchange.
  EXPECT_EQ(openKey(answer->sealed, box_seed, job.aad).value(),
            Bytes(secret2.begin(), secret2.end()));
  EXPECT_TRUE(verify(job.public_key, value, answer->signature));
  EXPECT_EQ(answer->signature, value.signature);  // Ed25519 is deterministic
}

}  // namespace
}  // namespace qtb::crypto
