/*
 * Pins the JSON text of the filesystem records, the validation of descriptors, specs, requests and
 * receipts, the mapping of errors to wire codes, and the two derived key texts. Most tests are
 * tables whose rows start from a valid value and change one thing, with the expected result beside
 * it. Where a value is signed, a row either signs again after the change, so that the changed rule
 * is what fails, or leaves the old signature, so that the signature is. Keys and coordinators are
 * generated at run time, and expected texts that contain their IDs are built from them.
 */
#include "mesh/record/filesystem_types.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"

namespace qtb::record {
namespace {

using testing::Coordinator;
using testing::DescriptorOf;
using testing::NewCoordinator;
using testing::SeedOf;
using testing::SignedRequest;

// Texts that must read and write back unchanged: member order, omitted members, null kept apart
// from an empty list or map, and raw values (a present null included) keeping their text.
TEST(FilesystemJSON, ReadsAndWritesBackExactly) {
  const std::string h(64, 'a');
  struct Case {
    const char* name;
    std::string text;
    std::function<std::string(std::string_view)> round;
  } cases[] = {
      {"node", R"({"id":"ab","url":"https://n1.example","box":"bx"})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemNode>(t).value()); }},
      {"descriptor without nodes", R"({"version":3,"cluster_id":"c","nodes":null,"copies":2})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemDescriptor>(t).value()); }},
      {"descriptor with empty nodes", R"({"version":3,"cluster_id":"c","nodes":[],"copies":0})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemDescriptor>(t).value()); }},
      {"request, no arguments",
       R"({"version":3,"id":"i","operation":"spec","capability":{"root":{"public":"p","box":"b"},"chain":[]},"arguments":null,"signature":"s"})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemRequest>(t).value()); }},
      {"request, input hash and raw arguments",
       R"({"version":3,"id":"i","operation":"commit","capability":{"root":{"filesystem_protocol":3,"public":"p","box":"b","signature":"r"},"chain":null},"input_hash":"h","arguments":{"z":1,"a":[true,null,"\u003c"]},"signature":"s"})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemRequest>(t).value()); }},
      {"reply with a null result",
       R"({"version":3,"id":"i","request_hash":"r","node_id":"n","result":null,"signature":"s"})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemReply>(t).value()); }},
      {"reply with an error",
       R"({"version":3,"id":"i","request_hash":"r","node_id":"n","code":"exists","detail":"name taken","signature":""})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemReply>(t).value()); }},
      {"chunk receipt",
       R"({"version":3,"space":"s","hash":"h","size":28,"node_id":"n","signature":"g"})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemReceipt>(t).value()); }},
      {"manifest receipt",
       R"({"manifest":"h","version":3,"space":"s","hash":"h","size":0,"node_id":"n","signature":"g"})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemReceipt>(t).value()); }},
      {"commit, null records and heads",
       R"({"space":"s","generation":18446744073709551615,"request_id":"i","request_hash":"r","records":null,"heads":null})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemCommit>(t).value()); }},
      {"commit with spec, empty records and heads, result",
       R"({"spec":{"root":{"public":"p","box":"b"},"descriptor":{"version":3,"cluster_id":"c","nodes":[],"copies":2},"signature":""},"space":"s","generation":1,"request_id":"i","request_hash":"r","records":[],"heads":{},"result":{"ok":true}})",
       [](std::string_view t) { return json::Write(json::Read<FilesystemCommit>(t).value()); }},
      {"empty transaction", R"({"base":0,"records":null})",
       [](std::string_view t) {
         // Only base and records are written without condition, so a transaction with nothing set
         // still shows a zero base and null records, while its false flags and empty lists
         // disappear.
         return json::Write(json::Read<FilesystemTransaction>(t).value());
       }},
      {"full transaction",
       R"({"noop":true,"base":7,"records":[],"receipts":[{"version":3,"space":"s","hash":"h","size":30,"node_id":"n","signature":"g"}],"result":"x","import":true,"heads":{"a":"1","b":"2"},"namespace_snapshot":true})",
       [](std::string_view t) {
         // Here every member is set, so the text fixes the complete order, and also that
         // import_records travels under the name "import".
         return json::Write(json::Read<FilesystemTransaction>(t).value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is on bytes and not on meaning, because hashes and signatures are made over
    // this text: a reordered or added member would change them.
    EXPECT_EQ(c.round(c.text), c.text);
  }
}

TEST(FilesystemJSON, DefaultsWriteTheMembersThatAreNeverOmitted) {
  EXPECT_EQ(
      json::Write(FilesystemRequest{}),
      R"({"version":3,"id":"","operation":"","capability":{"root":{"public":"","box":""},"chain":null},"arguments":null,"signature":""})");
  // The result, code and detail are all left out here, so a default reply is neither an answer nor
  // an error on the wire.
  EXPECT_EQ(json::Write(FilesystemReply{}),
            R"({"version":3,"id":"","request_hash":"","node_id":"","signature":""})");
  // The node list is an optional that was not set, so it appears as null; a list that is set but
  // empty would appear as [].
  EXPECT_EQ(
      json::Write(FilesystemSpec{}),
      R"({"root":{"public":"","box":""},"descriptor":{"version":3,"cluster_id":"","nodes":null,"copies":0},"signature":""})");
  FilesystemReply reply;
  // Omission looks at the raw text, and the four letters of null are not empty. A reply whose
  // result is null can thus be told from one that has no result.
  reply.result.text = "null";  // A present null stays present.
  EXPECT_NE(json::Write(reply).find(R"("result":null)"), std::string::npos);
}

// The certificate made by space-key certification reads as a FilesystemSpec, validates, and
// writes back to the same text, so both agree on the signed bytes.
TEST(FilesystemSpec, AgreesWithSpaceKeyCertification) {
  // The second address is plain http on the loopback host, so certification and validation have to
  // agree on that form as well.
  std::vector<Coordinator> cs{NewCoordinator("https://a.example"),
                              NewCoordinator("http://127.0.0.1:7000")};
  Key owner = NewKey({});
  auto certified = WithFilesystemAuthority(owner, json::Write(DescriptorOf(cs)));
  ASSERT_TRUE(certified) << certified.error().message;
  // The certificate is held as raw JSON in the certified key, so this reads the very text that was
  // signed.
  auto spec = json::Read<FilesystemSpec>(certified->filesystem.text);
  ASSERT_TRUE(spec);
  // If the two sides differed in member order or in what they omit, this would fail first, and the
  // signature check below would fail with it.
  EXPECT_EQ(json::Write(*spec), certified->filesystem.text);
  EXPECT_TRUE(Validate(*spec));
}

TEST(FilesystemDescriptor, ValidationTable) {
  // There are two messages: this one is for rules on the descriptor as a whole, such as the
  // version, the cluster ID and the counts, and the next is for faults in a single node or for
  // nodes that repeat each other.
  const std::string bad = "invalid filesystem authority descriptor";
  const std::string member = "invalid or duplicate filesystem authority member";
  std::vector<Coordinator> cs;
  // Seventeen is one more than the largest accepted number of nodes, so the same list serves the
  // row with 16, which passes, and the row with 17, which does not.
  for (int i = 0; i < 17; ++i)
    cs.push_back(NewCoordinator("https://n" + std::to_string(i) + ".example"));
  // The path ends in the ID of cs[1] because the url helper edits the node at index 1. A relay
  // address is thereby tested with the ID of the node it belongs to.
  const std::string relay_style = "https://relay.example/quintarbloom/p/public/" + cs[1].node.id;
  using Edit = std::function<void(FilesystemDescriptor&)>;
  auto url = [](std::string u) {
    // The text is captured by value, since the parameter is gone by the time the loop runs the
    // edit.
    return Edit([u](FilesystemDescriptor& d) { (*d.nodes)[1].url = u; });
  };
  // The table fixes where a node's URL may carry a path. A direct address takes none, not even a
  // single slash, while a relay address takes the peer path with or without a final slash, but
  // nothing after it and no query.
  struct Case {
    const char* name;
    Edit edit;
    std::string error;  // "" for valid
  } cases[] = {
      {"valid", [](FilesystemDescriptor&) {}, ""},
      {"upper-case id",
       [](FilesystemDescriptor& d) {
         // Upper-case digits are still valid hex, so validation accepts the ID; it does not
         // require the lowercase form that built descriptors use.
         for (auto& ch : (*d.nodes)[0].id) ch = static_cast<char>(std::toupper(ch));
       },
       ""},
      {"copies equal to nodes", [](FilesystemDescriptor& d) { d.copies = 3; }, ""},
      {"16 nodes",
       [&](FilesystemDescriptor& d) {
         // The inner braces build a vector from two iterators, which gives the first 16
         // coordinators. With 16 copies the row sits at the upper bound of both counts.
         d = DescriptorOf({cs.begin(), cs.begin() + 16}, 16);
       },
       ""},
      {"version 2", [](FilesystemDescriptor& d) { d.version = 2; }, bad},
      {"short cluster id", [](FilesystemDescriptor& d) { d.cluster_id.pop_back(); }, bad},
      {"one node",
       [](FilesystemDescriptor& d) {
         d.nodes->resize(1);
         d.copies = 1;
       },
       bad},
      {"no nodes", [](FilesystemDescriptor& d) { d.nodes.reset(); }, bad},
      {"17 nodes", [&](FilesystemDescriptor& d) { d = DescriptorOf(cs); }, bad},
      {"copies 1", [](FilesystemDescriptor& d) { d.copies = 1; }, bad},
      {"copies above nodes", [](FilesystemDescriptor& d) { d.copies = 4; }, bad},
      {"repeated id", [](FilesystemDescriptor& d) { (*d.nodes)[2].id = (*d.nodes)[0].id; }, member},
      {"repeated url", [](FilesystemDescriptor& d) { (*d.nodes)[2].url = (*d.nodes)[0].url; },
       member},
      {"short id", [](FilesystemDescriptor& d) { (*d.nodes)[1].id.pop_back(); }, member},
      {"box of 31 bytes",
       [](FilesystemDescriptor& d) { (*d.nodes)[1].box = Base64URLEncode(Bytes(31, 1)); }, member},
      {"box in standard base64", [](FilesystemDescriptor& d) { (*d.nodes)[1].box += "="; }, member},
      {"http", url("http://n1.example:8080"), ""},
      {"ipv6 host", url("http://[::1]:8080"), ""},
      {"user information", url("https://user@n1.example"), member},
      {"query", url("https://n1.example?x=1"), member},
      {"fragment", url("https://n1.example#f"), member},
      {"path", url("https://n1.example/api"), member},
      {"trailing slash", url("https://n1.example/"), member},
      {"other scheme", url("ftp://n1.example"), member},
      {"no host", url("https:///x"), member},
      {"not a url", url("n1.example:80"), member},
      {"relay peer url", url(relay_style), ""},
      {"relay peer url with trailing slash", url(relay_style + "/"), ""},
      {"relay peer url on loopback http",
       url("http://127.0.0.1:9/quintarbloom/p/public/" + cs[1].node.id), ""},
      {"relay route after the peer", url(relay_style + "/api/mesh/v2/info"), member},
      {"relay peer url with a query", url(relay_style + "?x=1"), member},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three nodes leave room for 2 or 3 copies, so the rows with 1 and 4 lie just outside the
    // range on either side. The descriptor is built anew for each row, so no edit reaches the next
    // one.
    FilesystemDescriptor d = DescriptorOf({cs[0], cs[1], cs[2]});
    c.edit(d);
    auto r = Validate(d);
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
}

// Two things have to hold for a spec: its root and certificate must be signed by the space owner,
// and its descriptor must be valid. The error text tells which of them failed.
TEST(FilesystemSpec, OwnerMustSignRootAndCertificate) {
  std::vector<Coordinator> cs{NewCoordinator("https://a.example"),
                              NewCoordinator("https://b.example")};
  Key owner = NewKey({});
  Key other = NewKey({});
  // The root is the owner's whoever signs, so passing another key yields a certificate that is
  // well formed but comes from the wrong signer.
  auto make = [&](const Key& signer) {
    FilesystemSpec spec;
    spec.root = owner.capability.root;
    spec.descriptor = DescriptorOf(cs);
    // Signing comes last because the signature covers the root and the descriptor set above.
    spec.signature = crypto::sign(SeedOf(signer), spec);
    return spec;
  };
  const std::string uncertified = "filesystem authority is not certified by the space owner";
  struct Case {
    const char* name;
    std::function<FilesystemSpec()> make;
    std::string error;
  } cases[] = {
      {"owner", [&] { return make(owner); }, ""},
      {"signed by another key", [&] { return make(other); }, uncertified},
      {"root of another space",
       [&] {
         auto s = make(owner);
         // The certificate was signed by the owner, but the spec now names another space's root,
         // whose key did not sign it.
         s.root = other.capability.root;
         return s;
       },
       uncertified},
      {"root signature broken",
       [&] {
         auto s = make(owner);
         // The public keys in the root remain the owner's; only the root's own signature is
         // replaced, by one made with a different key.
         s.root.signature = other.capability.root.signature;
         return s;
       },
       uncertified},
      {"descriptor changed after signing",
       [&] {
         auto s = make(owner);
         // One copy would also be an invalid descriptor, yet the expected error is the one about
         // certification. The row therefore fixes the order as well: signatures are checked before
         // the contents of the descriptor.
         s.descriptor.copies = 1;
         return s;
       },
       uncertified},
      {"signed descriptor that is invalid",
       [&] {
         FilesystemSpec s;
         s.root = owner.capability.root;
         // Three copies on two nodes cannot be met. The owner signs this descriptor as it stands,
         // so certification passes and the error comes from the descriptor's own rules.
         s.descriptor = DescriptorOf(cs, 3);
         s.signature = crypto::sign(SeedOf(owner), s);
         return s;
       },
       "invalid filesystem authority descriptor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Validate(c.make());
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
}

TEST(FilesystemRequest, ValidationTable) {
  Key owner = NewKey({});
  // The member acts under a capability with a chain below the owner's root, so rows that use it
  // test the chain as well as the signature.
  Key member = testing::Delegate(owner, {testing::FolderID()});
  // Arguments of exactly the limit: a JSON string of 4,194,304 bytes with its quotes.
  const std::string at_limit = "\"" + std::string(kMaxFilesystemArguments - 2, 'x') + "\"";
  // One letter more than above gives 4,194,303 letters and two quotes, or 4,194,305 bytes, the
  // smallest size that is refused.
  const std::string over_limit = "\"" + std::string(kMaxFilesystemArguments - 1, 'x') + "\"";
  using Make = std::function<FilesystemRequest()>;
  // The key is captured by reference, as owner and member outlive the table; the edit and the flag
  // are parameters and must be copied. With resign set, the signature fits the edited request and
  // only the edited rule can fail. Without it, the signature is stale.
  auto edited = [&](const Key& key, std::function<void(FilesystemRequest&)> edit, bool resign) {
    return Make([&key, edit, resign] {
      FilesystemRequest r = SignedRequest(key);
      edit(r);
      if (resign) r.signature = crypto::sign(SeedOf(key), r);
      return r;
    });
  };
  const std::string bad = "invalid signed filesystem request";
  // All failures share one message, so the rows must differ from a valid request in a single
  // respect to mean anything. The input hash of 64 capital F digits shows that hex digits of
  // either case are accepted.
  struct Case {
    const char* name;
    Make make;
    std::string error;
  } cases[] = {
      {"owner", [&] { return SignedRequest(owner); }, ""},
      {"delegated member", [&] { return SignedRequest(member); }, ""},
      {"absent arguments",
       edited(
           owner, [](FilesystemRequest& r) { r.arguments.text.clear(); }, true),
       ""},
      {"input hash",
       edited(
           owner, [](FilesystemRequest& r) { r.input_hash = std::string(64, 'F'); }, true),
       ""},
      {"arguments at the limit",
       edited(
           owner, [&](FilesystemRequest& r) { r.arguments.text = at_limit; }, true),
       ""},
      {"arguments one byte over",
       edited(
           owner, [&](FilesystemRequest& r) { r.arguments.text = over_limit; }, true),
       bad},
      {"version 2",
       edited(
           owner, [](FilesystemRequest& r) { r.version = 2; }, true),
       bad},
      {"short id",
       edited(
           owner, [](FilesystemRequest& r) { r.id.pop_back(); }, true),
       bad},
      {"input hash of 63 digits",
       edited(
           owner, [](FilesystemRequest& r) { r.input_hash = std::string(63, 'a'); }, true),
       bad},
      {"changed after signing",
       edited(
           owner, [](FilesystemRequest& r) { r.operation = "spec"; }, false),
       bad},
      {"member signed by the owner",
       [&] {
         FilesystemRequest r = SignedRequest(member);
         // The owner's key is the root of this capability, but its actor is the member. Standing
         // higher in the chain gives no right to sign in the actor's place.
         r.signature = crypto::sign(SeedOf(owner), r);
         return r;
       },
       bad},
      {"capability broken",
       edited(
           member,
           [](FilesystemRequest& r) {
             // The last link gets a signature that was made over the root and does not fit it. The
             // request is then signed again by the member, so the broken chain is the only reason
             // to refuse.
             r.capability.chain->back().signature = r.capability.root.signature;
           },
           true),
       bad},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Validate(c.make());
    EXPECT_EQ(r ? "" : r.error().message, c.error);
  }
}

TEST(FilesystemReceipt, ValidationTable) {
  std::vector<Coordinator> cs{NewCoordinator("https://a.example"),
                              NewCoordinator("https://b.example")};
  // This coordinator signs correctly with its own key, so a refusal of its receipt can come only
  // from its absence in the descriptor.
  const Coordinator outsider = NewCoordinator("https://c.example");
  const FilesystemDescriptor descriptor = DescriptorOf(cs);
  auto receipt = [](const Coordinator& c, std::int64_t size, bool manifest) {
    FilesystemReceipt r;
    r.space = crypto::digest(std::string_view("space"));
    r.hash = crypto::digest(std::string_view("chunk"));
    // A valid manifest receipt repeats the hash in its manifest member. Leaving that member empty
    // makes it a chunk receipt, with the narrower size rule.
    if (manifest) r.manifest = r.hash;
    r.size = size;
    r.node_id = c.node.id;
    // The signature is made after all other members are set, as it covers them.
    r.signature = crypto::sign(c.seed, r);
    return r;
  };
  // Signing after the edit makes the edited member the sole cause of failure. The starting size of
  // 100 is within the chunk range, so no size rule interferes.
  auto edited = [&](std::function<void(FilesystemReceipt&)> edit) {
    FilesystemReceipt r = receipt(cs[1], 100, false);
    edit(r);
    r.signature = crypto::sign(cs[1].seed, r);
    return r;
  };
  // The rows hold finished receipts, which is why the lambdas among them are called on the spot.
  // Chunk sizes 28 and 1,048,604 are the two ends of the accepted range, with 27 and 1,048,605
  // just outside. The manifest of 5 GiB is 5,368,709,120 bytes, which exceeds both the chunk limit
  // and 32 bits.
  struct Case {
    const char* name;
    FilesystemReceipt receipt;
    bool valid;
  } cases[] = {
      {"chunk of 28", receipt(cs[0], 28, false), true},
      {"chunk of 1048604", receipt(cs[1], 1'048'604, false), true},
      {"chunk of 27", receipt(cs[0], 27, false), false},
      {"chunk of 1048605", receipt(cs[0], 1'048'605, false), false},
      {"manifest of 0", receipt(cs[0], 0, true), true},
      {"manifest of 5 GiB", receipt(cs[0], 5ll << 30, true), true},
      {"manifest of -1", receipt(cs[0], -1, true), false},
      {"manifest other than hash",
       edited([](FilesystemReceipt& r) { r.manifest = std::string(64, 'b'); }), false},
      {"node outside the descriptor", receipt(outsider, 100, false), false},
      {"version 2", edited([](FilesystemReceipt& r) { r.version = 2; }), false},
      {"space not hex", edited([](FilesystemReceipt& r) { r.space = "space"; }), false},
      {"hash of 63 digits", edited([](FilesystemReceipt& r) { r.hash.pop_back(); }), false},
      {"size changed after signing",
       [&] {
         auto r = receipt(cs[0], 100, false);
         // A size of 101 is as acceptable as 100, so only the signature made over the old value
         // can reject this receipt.
         r.size = 101;
         return r;
       }(),
       false},
      {"signed by another member",
       [&] {
         auto r = receipt(cs[0], 100, false);
         // Both nodes belong to the descriptor, but the receipt names the first and is signed by
         // the second. Membership alone is not enough: the node named must be the one that signed.
         r.signature = crypto::sign(cs[1].seed, r);
         return r;
       }(),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Validate(c.receipt, descriptor), c.valid);
  }
}

TEST(FilesystemError, CodesThroughWrapping) {
  // Wrapping adds context to an error without changing its code, so a wrapped quota error is still
  // "quota" on the wire. A cancellation, a deadline and an unreachable metadata cluster come out
  // as "unavailable", also when wrapped. A plain error, a system call error and a code without a
  // wire name fall back to "invalid".
  struct Case {
    const char* name;
    Error error;
    std::string code;
  } cases[] = {
      {"filesystem error", FilesystemError(Code::kExists, "name taken"), "exists"},
      {"wrapped filesystem error",
       FilesystemError(Code::kQuota, "full").Wrap("store").Wrap("upload"), "quota"},
      {"every code keeps its name", FilesystemError(Code::kBadFd, "closed"), "badfd"},
      {"plain error", Error::Plain("broken"), "invalid"},
      {"system call", Error::Os("open x", 2), "invalid"},
      {"metadata cluster down", Error::Of(Code::kMetadataUnavailable, "etcd").Wrap("commit"),
       "unavailable"},
      {"cancelled", Error::Of(Code::kCancelled, "context canceled").Wrap("rpc"), "unavailable"},
      {"deadline", Error::Of(Code::kDeadline, "context deadline exceeded"), "unavailable"},
      {"kind without a wire name", FilesystemError(Code::kFailed, "x"), "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filesystemErrorCode(c.error), c.code);
  }
  // As an error its text is the detail alone.
  Error e = FilesystemError(Code::kNotFound, "no such file");
  EXPECT_EQ(e.message, "no such file");
  EXPECT_TRUE(IsFilesystemError(e));
  // A deadline is sent as "unavailable" but is not itself a filesystem error: the mapping to a
  // wire code accepts more errors than this test does.
  EXPECT_FALSE(IsFilesystemError(Error::Of(Code::kDeadline, "late")));
}

TEST(FilesystemKeys, LogKeyAndBinding) {
  const std::string space(64, 'c');
  EXPECT_EQ(fsLogKey(space, 1), "/quintarbloom/v3/" + space + "/log/00000000000000000001");
  // The largest generation fills all 20 digits and so gets no padding, while generation 1 above
  // gets 19 zeros. Both keys therefore have the same length.
  EXPECT_EQ(fsLogKey(space, std::numeric_limits<std::uint64_t>::max()),
            "/quintarbloom/v3/" + space + "/log/18446744073709551615");

  // The path may be null as well as empty, and the table has a row for each.
  auto record = [](std::string kind, Path path) {
    Record r;
    r.kind = std::move(kind);
    r.path = std::move(path);
    r.name_tag = "tag";
    return r;
  };
  // A folder's path includes the folder itself and a file's path stops at its parent. Folder a/b/c
  // and a file in a/b therefore get the same binding, and at the root the part before the colon is
  // empty for both kinds.
  struct Case {
    const char* name;
    Record record;
    std::string binding;
  } cases[] = {
      {"folder at the root", record("folder", std::vector<std::string>{"f1"}), ":tag"},
      {"file at the root", record("file", std::vector<std::string>{}), ":tag"},
      {"file with a null path", record("file", std::nullopt), ":tag"},
      {"nested folder", record("folder", std::vector<std::string>{"a", "b", "c"}), "a/b:tag"},
      {"nested file", record("file", std::vector<std::string>{"a", "b"}), "a/b:tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fsBinding(c.record), c.binding);
  }
}

}  // namespace
}  // namespace qtb::record
