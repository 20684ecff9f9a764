/*
 * Pins down the text form of records and the values computed from it. Most tests take one sample
 * record, change some members and compare the JSON text, hash or decrypted result with a value
 * worked out by hand. Hashes, signatures and payload commitments are taken over written JSON, so a
 * change in member order, omission or escaping would invalidate records already stored. The
 * signatures in the sample are mere text and would not verify.
 */
#include "mesh/record/record.h"

#include <gtest/gtest.h>

namespace qtb::record {
namespace {

crypto::Key32 Fixed(std::uint8_t fill) {
  crypto::Key32 k{};
  k.fill(fill);
  return k;
}

std::string Hex64(char c) { return std::string(64, c); }

// A small file record with every kind of member present.
Record SampleRecord() {
  Record r;
  r.capability.root.filesystem_protocol = 3;
  r.capability.root.public_key = Hex64('a');
  r.capability.root.box = "Ym94";
  r.capability.root.signature = "c2ln";
  r.capability.chain.emplace();
  r.id = "12345678-1234-1234-1234-123456789012";
  r.kind = "file";
  r.action = "update";
  r.path = std::vector<std::string>{Hex64('b')};
  r.previous = Hex64('c');
  r.clock = 2;
  r.payload = "cGF5";
  r.plain_hash = Hex64('d');
  r.name_tag = Hex64('e');
  r.blobs = {Blob{Hex64('f'), 100}};
  r.signature = "c2lnbg";
  return r;
}

TEST(RecordJSON, MembersInDeclaredOrderWithOmitRules) {
  Record r = SampleRecord();
  const std::string root = R"({"filesystem_protocol":3,"public":")" + Hex64('a') +
                           R"(","box":"Ym94","signature":"c2ln"})";
  // The sample leaves nonce, target, frozen, envelopes and unlinked unset, and none of them may
  // leave a trace in the text.
  EXPECT_EQ(json::Write(r), R"({"version":3,"capability":{"root":)" + root +
                                R"(,"chain":[]},"id":")" + r.id +
                                R"(","kind":"file","action":"update","path":[")" + Hex64('b') +
                                R"("],"previous":")" + Hex64('c') +
                                R"(","clock":2,"payload":"cGF5","plain_hash":")" + Hex64('d') +
                                R"(","name_tag":")" + Hex64('e') + R"(","blobs":[{"hash":")" +
                                Hex64('f') + R"(","size":100}],"signature":"c2lnbg"})");

  // An empty record keeps only the members that are never omitted; null lists stay null.
  EXPECT_EQ(json::Write(Record{}),
            R"({"version":3,"capability":{"root":{"public":"","box":""},"chain":null},)"
            R"("id":"","kind":"","action":"","path":null,"clock":0})");

  Key key;
  key.capability.chain.emplace();
  EXPECT_EQ(json::Write(key),
            R"({"capability":{"root":{"public":"","box":""},"chain":[]},"seed":"","secret":""})");
  Grant g;
  EXPECT_EQ(json::Write(g), R"({"id":"","space":"","parent":"","issuer":"","public":"","box":"",)"
                            R"("scope":null,"permissions":null})");
  Plain plain;
  // The less-than sign must come out escaped, because the commitment hashes this exact text and an
  // unescaped one would give another digest.
  plain.entry.name = "a<b";
  plain.folder_key = "k";
  EXPECT_EQ(json::Write(plain),
            R"({"entry":{"name":"a\u003cb","created_at":"","size":0,"salt":""},"folder_key":"k"})");
}

TEST(RecordJSON, ReadWritesBackTheSameTextAndNullDiffersFromEmpty) {
  Record r = SampleRecord();
  // The text now holds one chain written as [] and one as null, so a reader that folds the two
  // together fails the comparison.
  r.target = r.capability;
  r.target->chain = std::nullopt;  // A present target whose chain is null.
  r.frozen = {Hex64('1')};
  r.envelopes = {{Hex64('3'), "x"}, {Hex64('2'), "y"}};
  r.unlinked = true;
  const std::string text = json::Write(r);
  auto back = json::Read<Record>(text);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(json::Write(*back), text);
  EXPECT_FALSE(back->target->chain.has_value());

  // These two differ only in an empty list against no list, yet must hash differently and keep
  // that difference through a read.
  Record empty_path = SampleRecord();
  empty_path.path.emplace();
  Record null_path = SampleRecord();
  null_path.path.reset();
  EXPECT_NE(empty_path.Hash(), null_path.Hash());
  EXPECT_NE(json::Write(empty_path).find(R"("path":[])"), std::string::npos);
  EXPECT_NE(json::Write(null_path).find(R"("path":null)"), std::string::npos);
  for (const Record* one : {&empty_path, &null_path}) {
    auto again = json::Read<Record>(json::Write(*one));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->Hash(), one->Hash());
  }
}

TEST(RecordIdentity, HashCoversSignatureButCanonicalDoesNot) {
  Record a = SampleRecord();
  Record b = a;
  b.signature = "b3RoZXI";
  // The record's own signature is left out of the signed bytes, since it cannot cover itself. The
  // hash takes the full text, so another signature gives another hash.
  EXPECT_NE(a.Hash(), b.Hash());
  EXPECT_EQ(crypto::canonical(a), crypto::canonical(b));
  EXPECT_EQ(a.Hash(), crypto::digest(json::Write(a)));
  // A nested signature (the root's) is signed.
  b = a;
  b.capability.root.signature = "b3RoZXI";
  EXPECT_NE(crypto::canonical(a), crypto::canonical(b));
}

TEST(RecordIdentity, ItemAndManagementIDs) {
  const std::string space = Hex64('a');
  const std::vector<std::string> path = {Hex64('b'), Hex64('c')};
  const std::string id1 = itemID(space, path, Hex64('d'), Hex64('1'));
  const std::string id2 = itemID(space, path, Hex64('d'), Hex64('2'));
  EXPECT_NE(id1, id2);
  ASSERT_EQ(id1.size(), 36u);
  // Groups of 8, 4, 4, 4 and 12 characters put the dashes at 8, 13, 18 and 23, for 36 characters
  // in all.
  for (std::size_t i : {8u, 13u, 18u, 23u}) EXPECT_EQ(id1[i], '-') << i;
  const std::string d = crypto::digest(space + ":" + Hex64('b') + "/" + Hex64('c') + ":" +
                                       Hex64('d') + ":" + Hex64('1'));
  // Only the first 32 of the digest's 64 hex characters are used: the last group starts at 20 and
  // takes 12.
  EXPECT_EQ(id1, d.substr(0, 8) + "-" + d.substr(8, 4) + "-" + d.substr(12, 4) + "-" +
                     d.substr(16, 4) + "-" + d.substr(20, 12));

  // An empty path and an empty last part still keep their separators, hence the two closing
  // colons.
  EXPECT_EQ(managementID("keys", space, {}, ""), crypto::digest("keys:" + space + "::"));
  EXPECT_EQ(managementID("revoke", space, {Hex64('b')}, Hex64('e')),
            crypto::digest("revoke:" + space + ":" + Hex64('b') + ":" + Hex64('e')));
}

TEST(RecordIdentity, AadAndNameTag) {
  Record r = SampleRecord();
  // The fields are space, id, path, clock and action. They are authenticated with the payload, so
  // it cannot be moved to another record or revision.
  EXPECT_EQ(aad(r), "metadata:" + Hex64('a') + ":" + r.id + ":" + Hex64('b') + ":2:update");
  r.path->push_back(Hex64('c'));
  EXPECT_EQ(aad(r), "metadata:" + Hex64('a') + ":" + r.id + ":" + Hex64('b') + "/" + Hex64('c') +
                        ":2:update");
  // The root path gives an empty field between two colons, rather than dropping the field and
  // shifting the later ones.
  r.path.emplace();
  EXPECT_EQ(aad(r), "metadata:" + Hex64('a') + ":" + r.id + "::2:update");

  crypto::Key32 secret = Fixed(7);
  // The tag is a keyed derivation of the name: equal names under one secret can be matched without
  // decrypting, while another secret gives a different tag.
  EXPECT_EQ(nameTag(secret, "notes.txt"), HexEncode(crypto::derive(secret, "name:notes.txt")));
  EXPECT_EQ(nameTag(secret, "a"), nameTag(secret, "a"));
  EXPECT_NE(nameTag(secret, "a"), nameTag(Fixed(8), "a"));
}

TEST(RecordPayload, EncryptBindsRevisionAndCommitment) {
  const crypto::Key32 key = Fixed(9);
  Plain plain;
  plain.entry = Entry{
      "report.pdf", "2026-01-02T03:04:05.5Z", 12, Hex64('1'), "ZmlsZQ", "", "c2FsdA", Hex64('2')};
  Record r = SampleRecord();
  ASSERT_TRUE(Encrypt(r, key, plain));
  // The commitment covers the entry only, not the folder key beside it, and replaces the value the
  // sample came with.
  EXPECT_EQ(r.plain_hash, crypto::digest(json::Write(plain.entry)));
  auto opened = Decrypt(r, key);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(json::Write(*opened), json::Write(plain));
  EXPECT_TRUE(opened->folder_key.empty());

  // Clock, action and path are part of the associated data, so changing one makes decryption
  // itself fail. The plain hash is not, so there the payload opens and the later comparison with
  // the entry's digest reports the error.
  struct Case {
    const char* name;
    void (*change)(Record&);
    const char* message;  // nullptr: any authentication failure.
  } cases[] = {
      {"clock", [](Record& x) { x.clock++; }, nullptr},
      {"action", [](Record& x) { x.action = "delete"; }, nullptr},
      {"path", [](Record& x) { x.path->push_back(std::string(64, '9')); }, nullptr},
      {"plain hash", [](Record& x) { x.plain_hash = std::string(64, '0'); },
       "metadata commitment does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Record changed = r;
    c.change(changed);
    auto result = Decrypt(changed, key);
    ASSERT_FALSE(result);
    if (c.message) {
      EXPECT_EQ(result.error().message, c.message);
    }
  }
  EXPECT_FALSE(Decrypt(r, Fixed(10)));

  // A key AES does not take leaves no payload behind.
  Record failed = r;
  // AES keys have 16, 24 or 32 bytes, so 31 must be refused. The copy came with the payload sealed
  // above, so an empty one shows that failure clears it.
  EXPECT_FALSE(Encrypt(failed, Bytes(31, 1), plain));
  EXPECT_TRUE(failed.payload.empty());

  // Folders carry their own secret in the plaintext.
  plain.folder_key = Base64URLEncode(Fixed(3));
  ASSERT_TRUE(Encrypt(r, key, plain));
  EXPECT_EQ(Decrypt(r, key)->folder_key, plain.folder_key);
}

TEST(RecordPayload, SignUsesTheKeySeed) {
  const crypto::Key32 seed = Fixed(5);
  Key key;
  key.seed = Base64URLEncode(seed);
  Record r = SampleRecord();
  ASSERT_TRUE(Sign(r, key));
  EXPECT_TRUE(crypto::verify(crypto::publicKey(seed), r, r.signature));
  // Ed25519 signatures are deterministic, so an equal result from the second call shows that the
  // signed bytes are the same.
  const std::string first = r.signature;
  ASSERT_TRUE(Sign(r, key));  // The old signature does not enter.
  EXPECT_EQ(r.signature, first);
  key.seed = "not base64!";
  EXPECT_FALSE(Sign(r, key));
}

// Builders refuse text that the writer would change on its next writing, rather than make a
// record whose commitment or signature no longer matches after one trip through text.
TEST(RecordPayload, BuildersRefuseTextThatIsNotUtf8) {
  const crypto::Key32 key = Fixed(9);
  // The byte ff never occurs in UTF-8, c3 opens a sequence that is cut short, ed a0 80 encodes a
  // surrogate, and 80 is a continuation byte with no start.
  struct Case {
    const char* name;
    void (*change)(Plain&);
  } entry_cases[] = {
      {"name", [](Plain& p) { p.entry.name = "report\xff.pdf"; }},
      {"symlink", [](Plain& p) { p.entry.symlink = "\xc3"; }},
      {"created_at", [](Plain& p) { p.entry.created_at = "2026\xed\xa0\x80"; }},
      {"folder key", [](Plain& p) { p.folder_key = "\x80"; }},
  };
  for (const auto& c : entry_cases) {
    SCOPED_TRACE(c.name);
    Plain plain;
    plain.entry.name = "caf\xc3\xa9";  // valid multi-byte text is fine
    Record r = SampleRecord();
    // The unchanged entry must pass first, so the refusal below can only come from the one changed
    // field.
    ASSERT_TRUE(Encrypt(r, key, plain));
    ASSERT_TRUE(Decrypt(r, key));
    c.change(plain);
    r.payload.clear();
    auto sealed = Encrypt(r, key, plain);
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error().message, "entry text is not valid UTF-8");
    EXPECT_TRUE(r.payload.empty());
  }

  Key signer;
  signer.seed = Base64URLEncode(Fixed(5));
  Record r = SampleRecord();
  r.name_tag = "\xff";
  // Unlike a failed encryption, which leaves the payload empty, a refused signing keeps the old
  // signature as it was.
  const std::string before = r.signature;
  auto signed_ = Sign(r, signer);
  ASSERT_FALSE(signed_);
  EXPECT_EQ(signed_.error().message, "record text is not valid UTF-8");
  EXPECT_EQ(r.signature, before);
}

// With an empty chain the views read the root, and the owner has all permissions without listing
// them. Otherwise all but the space come from the last grant.
TEST(CapabilityViews, OwnerAndDelegate) {
  Capability owner;
  owner.root.public_key = Hex64('a');
  owner.root.box = "b";
  owner.chain.emplace();
  EXPECT_EQ(owner.Space(), Hex64('a'));
  EXPECT_EQ(owner.Public(), Hex64('a'));
  EXPECT_EQ(owner.ID(), Hex64('a'));
  EXPECT_EQ(owner.Box(), "b");
  EXPECT_TRUE(owner.Scope().empty());
  EXPECT_EQ(owner.Permissions(), AllPermissions());

  Capability delegate = owner;
  Grant g;
  g.id = Hex64('1');
  g.public_key = Hex64('2');
  g.box = "c";
  g.scope = std::vector<std::string>{Hex64('3')};
  g.permissions = std::vector<std::string>{"read"};
  delegate.chain->push_back(g);
  EXPECT_EQ(delegate.Space(), Hex64('a'));
  EXPECT_EQ(delegate.Public(), Hex64('2'));
  EXPECT_EQ(delegate.ID(), Hex64('1'));
  EXPECT_EQ(delegate.Box(), "c");
  EXPECT_EQ(delegate.Scope(), std::vector<std::string>{Hex64('3')});
  EXPECT_TRUE(delegate.Has("read"));
  EXPECT_FALSE(delegate.Has("share"));
}

}  // namespace
}  // namespace qtb::record
