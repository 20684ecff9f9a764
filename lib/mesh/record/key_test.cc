/*
 * Tests key making, parsing, delegation, chain validation, filesystem certificates and address
 * hints. Most tests are tables: a row alters one thing in an otherwise valid key, text or
 * descriptor and gives the exact error message expected, with an empty string for success. Because
 * the checks under test stop at the first broken rule, rows that probe later rules must keep the
 * earlier ones intact, often by signing again after the change. Keys are random in each run, so
 * expectations are computed from the key at hand rather than stored.
 */
#include "mesh/record/key.h"

#include <gtest/gtest.h>

#include <functional>

#include "mesh/record/testing/record_testing.h"

namespace qtb::record {
namespace {

using testing::Delegate;
using testing::FolderID;

// Kept in sorted order, because Share sorts permissions and the tests compare this list directly
// with the one in the grant.
const std::vector<std::string> kReadShare = {"read", "share"};

// Success maps to an empty string, so one comparison covers both rows that must pass and rows that
// must fail with a given message.
std::string ErrorOf(const Result<>& r) { return r ? "" : r.error().message; }
template <class T>
std::string ErrorOf(const Result<T>& r) {
  return r ? "" : r.error().message;
}

Bytes SeedOf(const Key& key) { return Base64URLDecode(key.seed).value(); }

TEST(NewKey, OwnerKeyOfProtocol3WithSeparateDerivations) {
  // One hint only needs its trailing slash removed; the other has a scheme that is not accepted
  // and must vanish.
  Key key = NewKey({"http://127.0.0.1:9000/", "ftp://x"});
  const Bytes seed = SeedOf(key);
  const Root& root = key.capability.root;
  EXPECT_EQ(root.filesystem_protocol, 3);
  // The signing key comes from derive(seed, "sign"), the box key from derive(seed, "box"), and
  // the seed itself is never used as a key.
  EXPECT_EQ(root.public_key, HexEncode(crypto::Ed25519Public(crypto::derive(seed, "sign"))));
  EXPECT_EQ(root.box, Base64URLEncode(crypto::X25519Public(crypto::derive(seed, "box"))));
  EXPECT_NE(root.public_key, HexEncode(crypto::Ed25519Public(crypto::Key32{})));
  // The owner's folder secret can be computed again from the seed alone.
  EXPECT_EQ(key.secret, Base64URLEncode(crypto::derive(seed, "root-folder")));
  EXPECT_EQ(key.hints, std::vector<std::string>{"http://127.0.0.1:9000"});
  EXPECT_TRUE(Validate(key.capability));
  EXPECT_NE(json::Write(key).find(R"("chain":[])"), std::string::npos);

  const std::string text = Encode(key);
  EXPECT_TRUE(text.starts_with("qtb2."));
  auto parsed = ParseKey(text);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // Comparing the written JSON covers all written fields at once, including the hints, which were
  // already clean and so don't change on parsing.
  EXPECT_EQ(json::Write(*parsed), json::Write(key));
  // A second call must draw another seed even though nothing else differs.
  EXPECT_NE(NewKey({}).seed, key.seed);
}

// A key whose text is exactly length characters long (padded with a hint that gets dropped).
std::string KeyTextOfLength(const Key& key, std::size_t length) {
  // Base64url of n bytes has ceil(4n/3) characters.
  Key padded = key;
  // One empty hint is put in before measuring, so that its quotes are already part of the base
  // size and only the filler is left to add.
  padded.hints = {""};
  // Finds the smallest JSON size whose text is long enough; the 5 is the prefix. For 32768
  // characters the body needs 32763, which 24572 bytes give: (4 * 24572 + 2) / 3 is 32763 in
  // integer division.
  std::size_t json_bytes = 0;
  while (5 + (4 * json_bytes + 2) / 3 < length) ++json_bytes;
  const std::size_t base = json::Write(padded).size();
  // The letter needs no JSON escape, so each one adds exactly one byte. The key's own JSON must
  // already be smaller than the target, or the subtraction would wrap around.
  padded.hints[0].assign(json_bytes - base, 'x');
  return Encode(padded);
}

TEST(ParseKey, TextLimitsAndRules) {
  const Key owner = NewKey({});
  // The pair lies on both sides of kMaxKeyText: the first length is the last one accepted.
  const std::string exact = KeyTextOfLength(owner, 32768);
  ASSERT_EQ(exact.size(), 32768u);
  const std::string over = KeyTextOfLength(owner, 32769);
  ASSERT_EQ(over.size(), 32769u);
  auto parsed = ParseKey(exact);
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The filler is not a URL, so cleanHints drops it and the parsed key has no hints.
  EXPECT_TRUE(parsed->hints.empty());

  Key wrong_seed = owner;
  // Both halves are valid by themselves; only the comparison of the derived public keys with the
  // certificate can tell them apart.
  wrong_seed.seed = NewKey({}).seed;
  Key short_secret = owner;
  short_secret.secret = Base64URLEncode(Bytes(31, 1));
  Key bad_root = owner;
  bad_root.capability.root.signature[3] ^= 1;
  Key bad_chain = Delegate(owner, {});
  // The owner holds "update", so no permission is exceeded here. The list was changed after
  // signing, and it is the grant's signature that no longer holds.
  bad_chain.capability.chain->back().permissions->push_back("update");
  Key bad_spec =
      WithFilesystemAuthority(
          owner, R"({"version":3,"cluster_id":")" + std::string(64, 'c') + R"(","nodes":[{"id":")" +
                     std::string(64, '1') + R"(","url":"http://10.0.0.1:1","box":")" +
                     owner.capability.root.box + R"("},{"id":")" + std::string(64, '2') +
                     R"(","url":"http://10.0.0.2:1","box":")" + owner.capability.root.box +
                     R"("}],"copies":2})")
          .value();
  // The new address has the same eight characters' length and the JSON still reads, so the row
  // reaches the signature check instead of failing as unreadable text.
  bad_spec.filesystem.text.replace(bad_spec.filesystem.text.find("10.0.0.1"), 8, "10.0.0.9");

  // Cuts off the five characters of the prefix, so that rows can put a wrong one in front of a
  // good body.
  const std::string body = Encode(owner).substr(5);
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  } cases[] = {
      {"exact limit", exact, ""},
      {"one over", over, "a qtb2 private space key is required"},
      {"capital prefix", "QTB2." + body, "a qtb2 private space key is required"},
      {"no dot", "qtb2" + body, "a qtb2 private space key is required"},
      {"empty", "", "a qtb2 private space key is required"},
      {"prefix only", "qtb2.", "invalid space key"},
      {"padding", Encode(owner) + "=", "invalid space key"},
      {"not json", "qtb2." + Base64URLEncode(AsBytes("[1]")), "invalid space key"},
      {"root signature", Encode(bad_root), "invalid namespace identity"},
      {"escalating chain", Encode(bad_chain), "invalid capability chain"},
      {"certificate", Encode(bad_spec),
       "space key contains an invalid filesystem authority certificate"},
      {"seed of another key", Encode(wrong_seed),
       "space key does not match its public certificate"},
      {"short secret", Encode(short_secret), "space key does not match its public certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The order of checks in ParseKey decides the message: prefix and length first, then decoding,
    // the chain, the certificate, and last the match with the seed.
    EXPECT_EQ(ErrorOf(ParseKey(c.text)), c.error);
  }
}

TEST(Share, DefaultPermissionsAndParsableResult) {
  const Key owner = NewKey({"https://node.example:8443"});
  const std::vector<std::string> scope = {FolderID()};
  Key shared = Delegate(owner, scope);
  const Grant& g = shared.capability.Chain().back();
  // "share" is missing from the default, so a key delegated this way can't be delegated further.
  EXPECT_EQ(*g.permissions, (std::vector<std::string>{"create", "delete", "read", "update"}));
  EXPECT_EQ(g.issuer, owner.capability.Space());
  // The link above is the root, which has no grant id to name.
  EXPECT_EQ(g.parent, "");
  EXPECT_EQ(g.space, owner.capability.Space());
  EXPECT_EQ(*g.scope, scope);
  EXPECT_EQ(g.public_key, HexEncode(crypto::Ed25519Public(crypto::derive(SeedOf(shared), "sign"))));
  EXPECT_EQ(shared.hints, owner.hints);
  EXPECT_TRUE(shared.filesystem.empty());
  auto parsed = ParseKey(Encode(shared));
  ASSERT_TRUE(parsed) << parsed.error().message;

  // From a key holding read and share, the default is read alone; a given list is sorted.
  Key reader = Delegate(owner, scope, std::vector<std::string>{"share", "read"});
  EXPECT_EQ(*reader.capability.Chain().back().permissions, kReadShare);
  // No permissions are given, and of CRUD() the reader holds only "read"; its "share" is not
  // handed down.
  Key child = Delegate(reader, scope);
  EXPECT_EQ(*child.capability.Chain().back().permissions, std::vector<std::string>{"read"});
  EXPECT_EQ(child.capability.Chain().back().parent, reader.capability.ID());
  EXPECT_EQ(child.capability.Chain().back().issuer, reader.capability.Public());
}

TEST(Share, ChainOfSixteenAndNoMore) {
  Key key = NewKey({});
  std::vector<std::string> scope;
  for (int i = 0; i < 16; ++i) {
    // The scope grows by one folder each round, so each grant extends its parent's scope and the
    // depth of the chain is the only thing that can fail.
    scope.push_back(FolderID());
    key = Delegate(key, scope, kReadShare);
  }
  EXPECT_EQ(key.capability.Chain().size(), 16u);
  EXPECT_TRUE(Validate(key.capability));
  EXPECT_TRUE(ParseKey(Encode(key)));
  auto seventeenth = Share(key, scope, crypto::RandomKey(), kReadShare);
  ASSERT_FALSE(seventeenth);
  // The length is checked together with the root, before any grant is looked at, hence a message
  // about the namespace and not the chain.
  EXPECT_EQ(seventeenth.error().message, "invalid namespace identity");
}

TEST(Share, ScopeAndPermissionNarrowing) {
  const Key owner = NewKey({});
  const std::string a = FolderID(), b = FolderID(), d = FolderID();
  // The base for the scope rows. With no permissions given, a key made from it gets "read" alone,
  // which is valid, so those rows can fail only on scope.
  const Key at_ab = Delegate(owner, {a, b}, kReadShare);
  // Holds no "share", so even an equal scope and the default permissions can't be delegated from
  // it.
  const Key reader = Delegate(owner, {a}, std::vector<std::string>{"read", "update"});
  // Share builds and signs the new grant before validating it, so in these rows the signature
  // holds and the error comes from the narrowing rules.
  struct Case {
    std::string name;
    const Key* from;
    std::vector<std::string> scope;
    std::optional<std::vector<std::string>> permissions;
    std::string error;
  } cases[] = {
      {"equal scope", &at_ab, {a, b}, std::nullopt, ""},
      {"deeper scope", &at_ab, {a, b, d}, kReadShare, ""},
      {"shorter scope", &at_ab, {a}, std::nullopt, "invalid capability chain"},
      {"other folder at the same depth", &at_ab, {a, d}, std::nullopt, "invalid capability chain"},
      {"whole space", &at_ab, {}, std::nullopt, "invalid capability chain"},
      {"without read",
       &at_ab,
       {a, b},
       std::vector<std::string>{"share"},
       "invalid capability chain"},
      {"empty list", &at_ab, {a, b}, std::vector<std::string>{}, "invalid capability chain"},
      {"adds update",
       &at_ab,
       {a, b},
       std::vector<std::string>{"read", "update"},
       "capability escalates permissions"},
      {"unknown permission",
       &owner,
       {},
       std::vector<std::string>{"read", "admin"},
       "capability escalates permissions"},
      {"repeated permission", &owner, {}, std::vector<std::string>{"read", "read"}, ""},
      {"from a key without share", &reader, {a}, std::nullopt, "delegation is not permitted"},
      {"scope not a folder identity", &owner, {"folder"}, std::nullopt, "invalid folder scope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(Share(*c.from, c.scope, crypto::RandomKey(), c.permissions)), c.error);
  }
  // The secret's size is checked before a grant is built, so this error appears although the scope
  // and permissions are fine.
  EXPECT_EQ(ErrorOf(Share(owner, {}, Bytes(31, 0))), "invalid folder secret");
}

// Chains made by hand: each case changes one link and re-signs it with its issuer's seed, so
// that only the rule under test is broken.
TEST(ValidateCapability, EveryRule) {
  const Key owner = NewKey({});
  const std::string a = FolderID();
  const Key first = Delegate(owner, {a}, std::vector<std::string>{"read", "share", "update"});
  // Takes the default permissions, which are "read" and "update" here, since the first grant holds
  // neither "create" nor "delete".
  const Key second = Delegate(first, {a});
  // The grants stay valid after this, because they name the root by its public key and that
  // doesn't change.
  auto resign_root = [&](Capability& c) { c.root.signature = crypto::sign(SeedOf(owner), c.root); };
  auto resign_last = [&](Capability& c) {
    // The last grant must be signed by the link above it: the owner when it is the only grant,
    // otherwise the first delegate. With the wrong seed a row would fail on the signature and
    // prove nothing about its own rule.
    const Key& issuer = c.Chain().size() == 1 ? owner : first;
    c.chain->back().signature = crypto::sign(SeedOf(issuer), c.chain->back());
  };
  struct Case {
    std::string name;
    std::function<void(Capability&)> change;
    std::string error;
  } cases[] = {
      {"valid", [](Capability&) {}, ""},
      {"root signature", [](Capability& c) { c.root.signature.clear(); },
       "invalid namespace identity"},
      {"protocol 2",
       [&](Capability& c) {
         c.root.filesystem_protocol = 2;
         resign_root(c);
       },
       "invalid namespace identity"},
      {"protocol 0",
       [&](Capability& c) {
         // Validate accepts 0 beside 3, so this changed root passes once it is signed again.
         c.root.filesystem_protocol = 0;
         resign_root(c);
       },
       ""},
      {"root box",
       [&](Capability& c) {
         // Decodes without error, but to three bytes instead of 32.
         c.root.box = "AAAA";
         resign_root(c);
       },
       "invalid recipient key"},
      {"grant signature", [](Capability& c) { c.chain->back().signature[5] ^= 1; },
       "invalid capability chain"},
      {"duplicate id",
       [&](Capability& c) {
         c.chain->back().id = c.chain->front().id;
         // The parent still names the first link, as it must, which leaves the repeated id as the
         // only broken rule.
         c.chain->back().parent = c.chain->front().id;
         resign_last(c);
       },
       "invalid capability chain"},
      {"id not hex",
       [&](Capability& c) {
         c.chain->back().id = "x";
         resign_last(c);
       },
       "invalid capability chain"},
      {"other space",
       [&](Capability& c) {
         // Has the right shape for an identity, 64 hex digits, so only the comparison with the
         // root's key can refuse it.
         c.chain->back().space = std::string(64, 'a');
         resign_last(c);
       },
       "invalid capability chain"},
      {"wrong parent",
       [&](Capability& c) {
         c.chain->back().parent = std::string(64, 'a');
         resign_last(c);
       },
       "invalid capability chain"},
      {"wrong issuer",
       [&](Capability& c) {
         // Names the owner where the first delegate is expected. The signature is still made by
         // the first delegate, so the issuer field alone is wrong.
         c.chain->back().issuer = c.Space();
         resign_last(c);
       },
       "invalid capability chain"},
      {"public key not hex",
       [&](Capability& c) {
         // A grant's own public key is not used to verify that same grant, so the signature holds
         // and the later format check is reached.
         c.chain->back().public_key = "zz";
         resign_last(c);
       },
       "invalid signing key"},
      {"box of 31 bytes",
       [&](Capability& c) {
         c.chain->back().box = Base64URLEncode(Bytes(31, 1));
         resign_last(c);
       },
       "invalid recipient key"},
      {"escalation",
       [&](Capability& c) {
         // The first grant gives read, share and update, so "create" goes beyond its parent even
         // though the owner holds it.
         c.chain->back().permissions->push_back("create");
         resign_last(c);
       },
       "capability escalates permissions"},
      {"null scope under a scoped parent",
       [&](Capability& c) {
         // A missing scope counts as the whole space, which is wider than the parent's single
         // folder.
         c.chain->back().scope.reset();
         resign_last(c);
       },
       "invalid capability chain"},
      {"seventeen grants",
       [](Capability& c) {
         while (c.chain->size() < 17) c.chain->push_back(c.chain->back());
       },
       "invalid namespace identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row changes its own copy, so no change leaks into the next row.
    Capability cap = second.capability;
    c.change(cap);
    EXPECT_EQ(ErrorOf(Validate(cap)), c.error);
  }
}

// A template for two nodes; Descriptor replaces the marks that start with a percent sign.
const char* kNodes = R"([{"id":"%1","url":"%u1","box":"%b"},{"id":"%2","url":"%u2","box":"%b"}])";

// With the defaults the descriptor is valid, so a test passes only the arguments it wants to
// break.
std::string Descriptor(const Key& owner, std::string url1 = "http://10.0.0.1:7000",
                       std::string url2 = "https://node2.example", int copies = 2,
                       std::string id2 = std::string(64, '2')) {
  std::string nodes = kNodes;
  auto put = [&](const std::string& from, const std::string& to) {
    // The search continues behind the inserted text. This replaces both uses of "%b" and would not
    // loop if a value contained its own mark.
    for (auto at = nodes.find(from); at != std::string::npos;
         at = nodes.find(from, at + to.size())) {
      nodes.replace(at, from.size(), to);
    }
  };
  put("%u1", url1);
  put("%u2", url2);
  put("%1", std::string(64, '1'));
  put("%2", id2);
  // Both nodes get the same box key, and the descriptor is still accepted: members must differ in
  // id and URL, not in box.
  put("%b", owner.capability.root.box);
  return R"({"version":3,"cluster_id":")" + std::string(64, 'c') + R"(","nodes":)" + nodes +
         R"(,"copies":)" + std::to_string(copies) + "}";
}

TEST(FilesystemAuthority, CertifyAndCheck) {
  const Key owner = NewKey({});
  auto certified = WithFilesystemAuthority(owner, Descriptor(owner));
  ASSERT_TRUE(certified) << certified.error().message;
  // The certificate belongs to the returned copy; the key passed in stays without one.
  EXPECT_TRUE(owner.filesystem.empty());
  EXPECT_TRUE(certified->filesystem.text.starts_with(R"({"root":{"filesystem_protocol":3,)"));
  EXPECT_TRUE(ValidateSpecJSON(owner.capability.root, certified->filesystem.text));
  auto parsed = ParseKey(Encode(*certified));
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The certificate must come back byte for byte, not just with equal values.
  EXPECT_EQ(parsed->filesystem.text, certified->filesystem.text);

  // The certificate of another owner is refused; so is a spec signed by a key other than the owner.
  const Key other = NewKey({});
  // This certificate is valid for its own space, so it is the comparison of roots that refuses it
  // here.
  const std::string others =
      WithFilesystemAuthority(other, Descriptor(other)).value().filesystem.text;
  EXPECT_EQ(ErrorOf(ValidateSpecJSON(owner.capability.root, others)),
            "space key contains an invalid filesystem authority certificate");
  std::string forged = certified->filesystem.text;
  // The other owner signs this owner's root and descriptor, so the root matches and only the
  // signer is wrong.
  const std::string sig = crypto::sign(SeedOf(other), json::Raw{forged});
  // The root inside the certificate has a signature too, so the search runs from the end to find
  // the outer one. Everything from there on is replaced, including the closing brace, which the
  // new text adds again.
  forged.replace(forged.rfind(R"("signature":)"), std::string::npos,
                 R"("signature":")" + sig + "\"}");
  EXPECT_EQ(ErrorOf(ValidateSpecJSON(owner.capability.root, forged)),
            "filesystem authority is not certified by the space owner");

  Key protocol0 = owner;
  // The root is not signed again, which doesn't matter here: the protocol is checked before
  // anything is verified.
  protocol0.capability.root.filesystem_protocol = 0;
  const std::string only = "only a new protocol 3 owner may certify its authority";
  EXPECT_EQ(ErrorOf(WithFilesystemAuthority(protocol0, Descriptor(owner))), only);
  // Delegated over the whole space but still not the owner: one grant in the chain is enough for
  // the refusal.
  EXPECT_EQ(ErrorOf(WithFilesystemAuthority(Delegate(owner, {}), Descriptor(owner))), only);
}

TEST(FilesystemAuthority, DescriptorRules) {
  const Key o = NewKey({});
  const std::string relay = "https://relay.example/quintarbloom/p/public/" + std::string(64, 'd');
  const std::string bad = "invalid filesystem authority descriptor";
  const std::string member = "invalid or duplicate filesystem authority member";
  // The rows separate two messages: one for a descriptor that can't be read or has an impossible
  // number of copies, one for a faulty member. With two nodes, 1 copy and 3 copies are refused and
  // 2 pass. An ordinary node address with a trailing slash is refused here, although cleanHints
  // would trim it.
  struct Case {
    std::string name;
    std::string descriptor;
    std::string error;
  } cases[] = {
      {"valid", Descriptor(o), ""},
      {"copies 1", Descriptor(o, "http://a:1", "http://b:1", 1), bad},
      {"copies 3 of 2", Descriptor(o, "http://a:1", "http://b:1", 3), bad},
      {"not json", "{", bad},
      {"same id", Descriptor(o, "http://a:1", "http://b:1", 2, std::string(64, '1')), member},
      {"same url", Descriptor(o, "http://a:1", "http://a:1"), member},
      {"trailing slash", Descriptor(o, "http://a:1/"), member},
      {"path", Descriptor(o, "http://a:1/x"), member},
      {"query", Descriptor(o, "http://a:1?x=1"), member},
      {"fragment", Descriptor(o, "http://a:1#x"), member},
      {"user", Descriptor(o, "http://u@a:1"), member},
      {"scheme", Descriptor(o, "ftp://a:1"), member},
      {"relay peer URL", Descriptor(o, relay), ""},
      {"relay peer URL with a trailing slash", Descriptor(o, relay + "/"), ""},
      {"relay route", Descriptor(o, relay + "/api/mesh/v2/info"), member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(ValidateDescriptorJSON(c.descriptor)), c.error);
  }
}

// A grant's signature must survive one write and read: scope and permission texts that are not
// UTF-8 would be written as \ufffd and read back changed.
TEST(Share, RefusesGrantTextThatIsNotUtf8) {
  Key owner = NewKey({});
  // The scope is no folder identity either, but the UTF-8 check runs before the chain is
  // validated, so its message is the one returned.
  auto shared = Share(owner, {std::string(64, 'a') + "\xff"}, crypto::RandomKey());
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "grant text is not valid UTF-8");
  // The same rule for permissions; "read" beside the bad text doesn't help, since the whole list
  // is checked.
  shared = Share(owner, {}, crypto::RandomKey(), std::vector<std::string>{"read", "\xc0"});
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "grant text is not valid UTF-8");
}

// Address hints make the same choices as relay bases and relay peer URLs: no "?" or "#" at all,
// a port in range written plainly, no escapes in the host.
TEST(CleanHints, ShareTheAddressRulesOfRelays) {
  const std::string peer = "/quintarbloom/p/public/" + std::string(64, 'e');
  for (const std::string& bad : {
           std::string("http://host:1?"),
           std::string("http://host:1#"),
           std::string("http://host:00"),
           std::string("http://host:0"),
           std::string("http://host:99999"),
           std::string("http://host:"),
           std::string("http://h%6fst:1"),
           "https://relay.example" + peer + "?",
           "https://relay.example:00" + peer,
           "http://local%68ost:9" + peer,
           "http://LOCALHOST:9" + peer,
       }) {
    SCOPED_TRACE(bad);
    // Both functions must agree on each value, so that an address refused as a peer can't get in
    // as a hint.
    EXPECT_TRUE(cleanHints({bad}).empty());
    EXPECT_FALSE(IsPeerAddress(bad));
  }
  // The highest port number passes, and so does a relay peer URL over plain http when the host is
  // localhost.
  for (const std::string& good : {std::string("http://host:65535"), "http://localhost:9" + peer}) {
    SCOPED_TRACE(good);
    EXPECT_EQ(cleanHints({good}), std::vector<std::string>{good});
    EXPECT_TRUE(IsPeerAddress(good));
  }
}

TEST(CleanHints, NormalisesFiltersAndBounds) {
  const std::vector<std::string> in = {
      "http://10.0.0.1:7000/",
      "http://10.0.0.1:7000",
      "HTTPS://Node.example//",
      "ftp://10.0.0.1",
      "http://user@host:1",
      "http://host:1?x=1",
      "http://host:1#frag",
      "http://host:1/path",
      "not a url",
      "http://",
      "https://[::1]:8443",
  };
  EXPECT_EQ(cleanHints(in),
            (std::vector<std::string>{"http://10.0.0.1:7000", "https://Node.example",
                                      "https://[::1]:8443"}));
  const std::string peer = "/quintarbloom/p/public/" + std::string(64, 'e');
  // The first two are one URL with and without a trailing slash. Plain http is refused for the
  // remote relay but accepted for the loopback address, and a route below the peer path is
  // refused.
  EXPECT_EQ(
      cleanHints({"https://relay.example" + peer + "/", "https://relay.example" + peer,
                  "http://relay.example" + peer, "http://127.0.0.1:9" + peer,
                  "https://relay.example" + peer + "/api/mesh/v2/info"}),
      (std::vector<std::string>{"https://relay.example" + peer, "http://127.0.0.1:9" + peer}));

  std::vector<std::string> many;
  for (int i = 0; i < 70; ++i) many.push_back("http://10.0.0." + std::to_string(i) + ":1");
  // Puts a repeat of the first address in second place. If repeats counted towards the limit, the
  // last hint kept would end in .62 instead of .63.
  many.insert(many.begin() + 1, many[0] + "/");
  auto kept = cleanHints(many);
  ASSERT_EQ(kept.size(), 64u);
  EXPECT_EQ(kept.front(), many[0]);
  EXPECT_EQ(kept.back(), "http://10.0.0.63:1");
}

}  // namespace
}  // namespace qtb::record
