/*
 * Tests network keys, policy validation, membership proofs, the JSON form and the way a policy is
 * loaded and settled. Most tests walk a table of cases and name the current row with SCOPED_TRACE,
 * so a failure tells which row broke. Keys and peer IDs are random on each run, so the
 * expectations rest on sizes, prefixes and comparisons and not on fixed key values. The file tests
 * work in a temporary directory and pass in their own environment lookup, so variables set in the
 * calling process do not affect them.
 */
#include "meshnet/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <map>

#include "base/encoding.h"
#include "base/testing/temp.h"
#include "crypto/crypto.h"

namespace qtb::meshnet {
namespace {

// Success becomes "", so a table row can state "no error" and an expected message in the same
// string field.
std::string ErrorText(const Result<>& r) { return r ? "" : r.error().message; }

// Leaving out the relays gives an absent list, which is not the same value as an empty one when
// policies are compared.
Policy Make(std::string mode, std::string key = "",
            std::optional<std::vector<std::string>> relays = std::nullopt) {
  return Policy{std::move(mode), std::move(key), std::move(relays)};
}

std::string HexOf(const crypto::Key32& key) { return HexEncode(key); }

TEST(PrivateKey, FreshKeysAreDistinctAndMakeAPrivateNetwork) {
  std::string a = NewPrivateKey();
  std::string b = NewPrivateKey();
  // 51 is the prefix of 8 characters plus 43 of base64url: 32 bytes are 256 bits, 42 characters
  // carry 252 of them and the last one carries the remaining 4.
  EXPECT_EQ(a.size(), 51u);
  EXPECT_TRUE(a.starts_with("qtbnet1."));
  EXPECT_NE(a, b);
  Policy policy = Make("private", a);
  EXPECT_TRUE(policy.Validate()) << ErrorText(policy.Validate());
  std::string id = policy.ID();
  EXPECT_EQ(id.size(), 64u);
  EXPECT_EQ(id, HexEncode(HexDecode(id).value()));  // lower case
  EXPECT_NE(id, Make("private", b).ID());
}

// The seed is the Ed25519 seed itself: the ID is the public key of the decoded bytes, with no
// label derivation in between.
TEST(PrivateKey, SeedIsUsedDirectly) {
  crypto::Key32 seed = crypto::RandomKey();
  Policy policy = Make("private", "qtbnet1." + Base64URLEncode(seed));
  EXPECT_EQ(policy.ID(), HexOf(crypto::Ed25519Public(seed)));
  auto key = privateKey(policy);
  ASSERT_TRUE(key);
  // The seed must come back unchanged from the signing key, which shows that decoding the text
  // loses and alters nothing.
  EXPECT_EQ(key->seed(), seed);
  // The mode is not consulted.
  EXPECT_TRUE(privateKey(Make("public", policy.key)));
}

TEST(Policy, IDByMode) {
  std::string key = NewPrivateKey();
  // A row with expect_hex checks only the shape of the ID, since the key is random; the other rows
  // compare the exact text. "qtbnet1.AAAA" has the right prefix but decodes to 3 bytes instead of
  // 32, so it gives an empty ID.
  struct Case {
    Policy policy;
    bool expect_hex;
    std::string expect;
  } cases[] = {
      {Make("public"), false, "public"},
      {Make("public", key), false, "public"},
      {Make("disabled"), false, ""},
      {Make("private"), false, ""},
      {Make("private", "qtbnet1.AAAA"), false, ""},
      {Make("private", key), true, ""},
      {Make("disabled", key), true, ""},  // a key decodes whatever the mode; Validate refuses it
  };
  for (const auto& c : cases) {
    // The trace carries the length of the key and not its text, which is enough to tell the rows
    // of one mode apart.
    SCOPED_TRACE(c.policy.mode + " " + std::to_string(c.policy.key.size()));
    if (c.expect_hex) {
      EXPECT_TRUE(IsHex32(c.policy.ID()));
    } else {
      EXPECT_EQ(c.policy.ID(), c.expect);
    }
  }
}

TEST(Policy, ValidateReportsTheFirstRuleBroken) {
  const std::string key = NewPrivateKey();
  const std::string good = "https://relay.example/quintarbloom";
  const std::vector<std::string> five(5, good);
  // Breaks both relay rules at once, the count and the form, so the message shows which one is
  // checked first.
  const std::vector<std::string> five_bad(5, "ftp://x/y");
  const std::string required = "a private network key is required";
  const std::string invalid = "invalid private network key";
  const std::string mode = "network mode must be public or private";
  const std::string keys = "network keys belong only to private networks";
  const std::string count = "at most four discovery servers are allowed";
  const std::string https = "discovery servers require HTTPS and the /quintarbloom path";
  // Several rows break more than one rule to pin the order: mode, key, number of relays, each
  // relay. The length rows work on the 43 characters after the prefix: substr(0, 50) leaves 42 of
  // them, and one more "A" makes 44, which decode to 33 bytes. The "standard alphabet" row has the
  // right length of 43, so only the "+" characters can be the reason it fails.
  struct Case {
    std::string name;
    Policy policy;
    std::string error;
  } cases[] = {
      {"disabled alone", Make("disabled"), ""},
      {"public alone", Make("public"), ""},
      {"private with key", Make("private", key), ""},
      {"empty relay list", Make("public", "", std::vector<std::string>{}), ""},
      {"disabled lists relays", Make("disabled", "", std::vector<std::string>{good}), ""},
      {"four relays", Make("private", key, std::vector<std::string>(4, good)), ""},
      {"capital mode", Make("Public"), mode},
      {"empty mode", Make(""), mode},
      {"mode before key", Make("Private", "garbage"), mode},
      {"private without key", Make("private"), required},
      {"key without prefix", Make("private", key.substr(8)), required},
      {"prefix alone", Make("private", "qtbnet1."), required},
      {"42 characters", Make("private", key.substr(0, 50)), invalid},
      {"44 characters", Make("private", key + "A"), invalid},
      {"padded", Make("private", key + "="), invalid},
      {"standard alphabet", Make("private", "qtbnet1." + std::string(42, '+') + "A"), invalid},
      {"public with key", Make("public", key), keys},
      {"disabled with junk key", Make("disabled", "x"), keys},
      {"key before relays", Make("public", "x", five_bad), keys},
      {"five relays before examining any", Make("public", "", five_bad), count},
      {"five good relays", Make("public", "", five), count},
      {"bad relay",
       Make("private", key, std::vector<std::string>{good, "http://relay.example/quintarbloom"}),
       https},
      {"empty relay text", Make("public", "", std::vector<std::string>{""}), https},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(c.policy.Validate()), c.error);
  }
}

// A mistyped key must not come back in any message.
TEST(Policy, ErrorsNeverEchoTheKey) {
  std::string key = NewPrivateKey();
  // Each policy fails at a different point: a key one character short, a key on a public policy, a
  // key without its prefix, a wrong mode, and a relay whose URL contains the key.
  for (const Policy& p :
       {Make("private", key.substr(0, 50)), Make("public", key), Make("private", key.substr(8)),
        Make("Private", key), Make("private", key, std::vector<std::string>{"http://x/" + key})}) {
    auto r = p.Validate();
    ASSERT_FALSE(r);
    // Searches for 20 characters taken after the prefix. The prefix is no secret, and this stretch
    // is present in all of the key texts used above, the shortened ones included.
    EXPECT_EQ(r.error().message.find(key.substr(8, 20)), std::string::npos) << r.error().message;
  }
}

// GoogleTest builds a new fixture object for each test, so every test gets two fresh networks and
// two fresh peers. A peer ID here is the hex form of an Ed25519 public key, the form that
// VerifyMember requires.
class Membership : public ::testing::Test {
 protected:
  Policy network_ = Make("private", NewPrivateKey());
  Policy other_ = Make("private", NewPrivateKey());
  std::string peer_ = HexOf(crypto::Ed25519Public(crypto::RandomKey()));
  std::string peer2_ = HexOf(crypto::Ed25519Public(crypto::RandomKey()));
};

TEST_F(Membership, ProofBindsNetworkAndPeer) {
  std::string proof = network_.MemberProof(peer_);
  // An Ed25519 signature has 64 bytes, or 512 bits. 85 characters of base64url carry 510 of them,
  // so the unpadded text needs 86.
  EXPECT_EQ(proof.size(), 86u);
  EXPECT_TRUE(VerifyMember(network_.ID(), peer_, proof));
  EXPECT_FALSE(VerifyMember(other_.ID(), peer_, proof));
  EXPECT_FALSE(VerifyMember(network_.ID(), peer2_, proof));
  // The proof is genuine for this network but was issued for the other peer. The next line accepts
  // the same kind of proof for the right peer, so the refusal comes from the peer alone.
  EXPECT_FALSE(VerifyMember(other_.ID(), peer_, other_.MemberProof(peer2_)));
  EXPECT_TRUE(VerifyMember(other_.ID(), peer2_, other_.MemberProof(peer2_)));
}

TEST_F(Membership, TextsAreTakenExactlyAsPassed) {
  std::string upper_id = network_.ID();
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF, and plain char may be signed.
  for (auto& c : upper_id) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_TRUE(ValidNetwork(upper_id));
  // The upper case ID names the same public key, but the signature was made over the lower case
  // text, so the check has to fail.
  EXPECT_FALSE(VerifyMember(upper_id, peer_, network_.MemberProof(peer_)));

  std::string upper_peer = peer_;
  for (auto& c : upper_peer) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A proof issued for the upper case spelling holds for that spelling only, although both
  // spellings stand for the same peer key. Callers must therefore keep one spelling from issuing
  // to checking.
  std::string proof_for_upper = network_.MemberProof(upper_peer);
  EXPECT_TRUE(VerifyMember(network_.ID(), upper_peer, proof_for_upper));
  EXPECT_FALSE(VerifyMember(network_.ID(), peer_, proof_for_upper));
}

TEST_F(Membership, MalformedInputsFail) {
  std::string proof = network_.MemberProof(peer_);
  auto sig = Base64URLDecode(proof).value();
  // Each row changes one thing in a proof that would otherwise pass. The signature is cut to 63
  // bytes, or lengthened to 88 characters, which decode to 66 bytes. In the "short peer" row the
  // proof is signed for the very text that is passed, so only the form of the peer ID can cause
  // the refusal.
  struct Case {
    std::string name, network, peer, proof;
  } cases[] = {
      {"short signature", network_.ID(), peer_, Base64URLEncode(ByteView(sig).first(63))},
      {"long signature", network_.ID(), peer_, proof + "AA"},
      {"padded proof", network_.ID(), peer_, proof + "=="},
      {"standard alphabet", network_.ID(), peer_, std::string(86, '+')},
      {"empty proof", network_.ID(), peer_, ""},
      {"short peer", network_.ID(), peer_.substr(2), network_.MemberProof(peer_.substr(2))},
      {"short network", network_.ID().substr(2), peer_, proof},
      {"empty network", "", peer_, proof},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(VerifyMember(c.network, c.peer, c.proof));
  }
}

TEST_F(Membership, PublicAndDisabledNetworksHaveNoProofs) {
  EXPECT_EQ(Make("public").MemberProof(peer_), "");
  EXPECT_EQ(Make("disabled").MemberProof(peer_), "");
  // The mode decides before the key is looked at, so even a usable key gives no proof on a public
  // policy.
  EXPECT_EQ(Make("public", network_.key).MemberProof(peer_), "");
  EXPECT_EQ(Make("private", "qtbnet1.short").MemberProof(peer_), "");
  EXPECT_TRUE(VerifyMember("public", peer_, ""));
  // A genuine proof from a private network is still refused for "public", where the proof has to
  // be empty.
  EXPECT_FALSE(VerifyMember("public", peer_, network_.MemberProof(peer_)));
  // Dropping one digit leaves 63, so the peer is checked even where no signature is needed.
  EXPECT_FALSE(VerifyMember("public", peer_.substr(1), ""));
  EXPECT_FALSE(VerifyMember("public", "", ""));
}

// ---- JSON, the policy file and the environment ------------------------------------------------

TEST(PolicyJSON, RelaysAbsentNullAndEmptyStayApart) {
  // Holds a relay from the start, so a row can show whether reading kept, removed or replaced it.
  Policy base = Make("public", "", std::vector<std::string>{"https://a.example/quintarbloom"});
  struct Case {
    std::string text;
    std::optional<std::vector<std::string>> relays;
    std::string written;
  } cases[] = {
      {R"({"mode":"private"})", base.relays,
       R"({"mode":"private","relays":["https://a.example/quintarbloom"]})"},
      {R"({"relays":null})", std::nullopt, R"({"mode":"public","relays":null})"},
      {R"({"relays":[]})", std::vector<std::string>{}, R"({"mode":"public","relays":null})"},
      {R"({"relays":["https://b.example/quintarbloom"]})",
       std::vector<std::string>{"https://b.example/quintarbloom"},
       R"({"mode":"public","relays":["https://b.example/quintarbloom"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each row reads into its own copy, as ReadInto changes only the fields that the text names.
    // The first row names only the mode and so keeps the relay of the base policy.
    Policy p = base;
    ASSERT_TRUE(json::ReadInto(c.text, p));
    EXPECT_EQ(p.relays, c.relays);
    // Null and [] are different values in memory, but both are written as null, because
    // PolicyFileText normalizes the policy first.
    EXPECT_EQ(PolicyFileText(p), c.written);
  }
  // The file form round-trips and keeps the key.
  Policy with_key = Make("private", NewPrivateKey());
  std::string text = PolicyFileText(with_key);
  EXPECT_EQ(text, R"({"mode":"private","key":")" + with_key.key + R"(","relays":null})");
  // Equality holds because the relays are absent. A policy with an empty list would come back with
  // an absent one and compare unequal.
  EXPECT_EQ(json::Read<Policy>(text).value(), with_key);
}

class PolicyFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path();
    path_ = dir_ + "/network.json";
  }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before a following Load reads it. Opening it this way also truncates what an earlier call
  // wrote.
  void Write(const std::string& text) { std::ofstream(path_) << text; }
  // Reads env_ at the time of the call, so a test can change the map between loads. A name missing
  // from the map counts as not set, while an empty value counts as set.
  LoadedPolicy Load() {
    return LoadNetworkPolicy(path_, [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  qtb::testing::ScopedTempDir tmp_{"meshnet_policy_"};
  std::string dir_, path_;
  std::map<std::string, std::string> env_;
};

TEST_F(PolicyFile, MissingFileGivesTheDefaults) {
  auto loaded = Load();
  EXPECT_FALSE(loaded.error);
  EXPECT_EQ(loaded.policy, DefaultPolicy());
  EXPECT_EQ(loaded.policy.mode, "public");
  // The expected count depends on the build, which may or may not name a default discovery server.
  EXPECT_EQ(loaded.policy.RelayList().size(), DefaultRelay().empty() ? 0u : 1u);
  // A build that names a default discovery server must name a usable one.
  if (!DefaultRelay().empty()) {
    EXPECT_TRUE(ValidRelay(DefaultRelay())) << DefaultRelay();
  }
}

TEST_F(PolicyFile, FileOverlaysTheDefaultsAndEnvironmentOverridesTheFile) {
  std::string key = NewPrivateKey();
  const std::string a = "https://a.example/quintarbloom";
  const std::string b = "https://b.example/quintarbloom";
  // An empty file text means that no file exists, so those rows start from the defaults. In the
  // "empty pieces kept" row the variable is a, two commas, b, a comma and a space, which splits
  // into a, "", b and " ". Untrimmed pieces are refused later by validation, not dropped.
  struct Case {
    std::string name, file;
    std::map<std::string, std::string> env;
    std::string mode;
    std::optional<std::vector<std::string>> relays;
    std::string error;
  } cases[] = {
      {"mode and key keep the default relays",
       R"({"mode":"private","key":")" + key + R"("})",
       {},
       "private",
       DefaultPolicy().relays,
       ""},
      {"empty list", R"({"relays":[]})", {}, "public", std::vector<std::string>{}, ""},
      {"null list", R"({"relays":null})", {}, "public", std::nullopt, ""},
      {"relays off",
       R"({"relays":[")" + a + R"("]})",
       {{"QTB_RELAY_URLS", "off"}},
       "public",
       std::nullopt,
       ""},
      {"relays replaced",
       R"({"relays":[")" + a + R"("]})",
       {{"QTB_RELAY_URLS", b + "," + a}},
       "public",
       std::vector<std::string>{b, a},
       ""},
      {"relays empty text",
       "",
       {{"QTB_RELAY_URLS", ""}},
       "public",
       std::vector<std::string>{""},
       "discovery servers require HTTPS and the /quintarbloom path"},
      {"empty pieces kept",
       "",
       {{"QTB_RELAY_URLS", a + ",," + b + ", "}},
       "public",
       std::vector<std::string>{a, "", b, " "},
       "discovery servers require HTTPS and the /quintarbloom path"},
      {"mode from environment",
       R"({"relays":null})",
       {{"QTB_NETWORK_MODE", "private"}},
       "private",
       std::nullopt,
       "a private network key is required"},
      {"empty mode variable is ignored",
       R"({"mode":"disabled","relays":null})",
       {{"QTB_NETWORK_MODE", ""}},
       "disabled",
       std::nullopt,
       ""},
      {"invalid mode in file",
       R"({"mode":"open","relays":null})",
       {},
       "open",
       std::nullopt,
       "network mode must be public or private"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, a row that expects no file would read the one left by the row before it.
    std::remove(path_.c_str());
    if (!c.file.empty()) Write(c.file);
    env_ = c.env;
    auto loaded = Load();
    // Mode and relays are compared in failing rows too, since LoadedPolicy keeps the refused
    // policy beside the error.
    EXPECT_EQ(loaded.policy.mode, c.mode);
    EXPECT_EQ(loaded.policy.relays, c.relays);
    EXPECT_EQ(loaded.error ? loaded.error->message : "", c.error);
  }
}

TEST_F(PolicyFile, BrokenFilesAreReportedWithThePolicySoFar) {
  // The mode stands before the bad relay entry and has been stored when decoding fails, so it
  // survives in the returned policy.
  Write(R"({"mode":"disabled","relays":[1]})");
  auto loaded = Load();
  ASSERT_TRUE(loaded.error);
  EXPECT_EQ(loaded.policy.mode, "disabled");

  std::remove(path_.c_str());
  ::mkdir(path_.c_str(), 0700);  // a directory where the file should be: not readable as one
  loaded = Load();
  ASSERT_TRUE(loaded.error);
  // Here reading fails before any decoding starts, so the policy is still the untouched default.
  EXPECT_EQ(loaded.policy, DefaultPolicy());
  ::rmdir(path_.c_str());
}

TEST_F(PolicyFile, SettlingAppliesModeThenKeyFileThenNewKey) {
  const std::string stored = NewPrivateKey();
  const std::string other = NewPrivateKey();
  const std::string key_file = dir_ + "/network.key";
  // White space on both sides of the key must be dropped; left in place, the leading blanks would
  // hide the prefix and the key would count as missing.
  std::ofstream(key_file) << "  " << other << "\n\n";
  // Removes the default relay that a build may name, so the check for absent relays below holds in
  // every build.
  env_ = {{"QTB_RELAY_URLS", "off"}};
  // The last row sets all three overrides: "disabled" clears the stored key, the key file then
  // makes the policy private with the other key, and the fresh key finally replaces that one. Any
  // other order would end in a different mode or key.
  struct Case {
    std::string name;
    PolicyOverrides overrides;
    std::string mode;
    std::string key;  // "new": a fresh key, neither stored nor other
  } cases[] = {
      {"no overrides keep the stored policy", {}, "private", stored},
      {"public clears the stored key", {"public", "", false}, "public", ""},
      {"disabled clears the stored key", {"disabled", "", false}, "disabled", ""},
      {"private keeps the stored key", {"private", "", false}, "private", stored},
      {"a key file turns public into private, trimmed",
       {"public", key_file, false},
       "private",
       other},
      {"a new key comes after the key file", {"disabled", key_file, true}, "private", "new"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(R"({"mode":"private","key":")" + stored + R"("})");
    auto settled = SettleNetworkPolicy(path_, c.overrides, [this](std::string_view name) {
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    ASSERT_TRUE(settled) << settled.error().message;
    EXPECT_EQ(settled->mode, c.mode);
    // A fresh key cannot be known in advance, so the test checks its shape and that it is neither
    // of the two known keys.
    if (c.key == "new") {
      EXPECT_EQ(settled->key.size(), 51u);
      EXPECT_TRUE(settled->key.starts_with("qtbnet1."));
      EXPECT_NE(settled->key, stored);
      EXPECT_NE(settled->key, other);
    } else {
      EXPECT_EQ(settled->key, c.key);
    }
    EXPECT_FALSE(settled->relays);
  }
}

TEST_F(PolicyFile, SettlingFailsOnABrokenStoredPolicyWhateverTheOverrides) {
  const std::string key_file = dir_ + "/network.key";
  const std::string key = NewPrivateKey();
  std::ofstream(key_file) << key;
  // Sets every override, each of which would lead to a valid private policy, so a failure can come
  // only from the stored file.
  const PolicyOverrides everything{"private", key_file, true};
  auto settle = [this](const PolicyOverrides& o) {
    // Reports every variable as not set, so the file and the overrides alone decide the outcome.
    return SettleNetworkPolicy(path_, o, [](std::string_view) { return std::nullopt; });
  };
  // The first three rows fail while loading, before any override is applied. In the second, the
  // "public" override would have cleared the offending key, yet the stored policy is refused
  // first. The other rows load a valid file and fail later: on a key file that does not exist, on
  // one whose content is no key, and on an unknown mode that only the final validation catches.
  struct Case {
    std::string file;
    PolicyOverrides overrides;
    std::string error_has;
  } cases[] = {
      {R"({"mode":"open"})", everything, "network mode must be public or private"},
      {R"({"mode":"public","key":")" + key + R"("})",
       {"public", "", false},
       "network keys belong only to private networks"},
      {R"({"mode":)", everything, "network policy file"},
      {R"({"mode":"public","relays":null})",
       {"public", dir_ + "/missing.key", false},
       "network key file"},
      // A key file with the prefix but not a key: the error never echoes what the file held.
      {R"({"mode":"public","relays":null})",
       {"", dir_ + "/bad.key", false},
       "invalid private network key"},
      {R"({"mode":"public","relays":null})",
       {"bogus", "", false},
       "network mode must be public or private"},
  };
  std::ofstream(dir_ + "/bad.key") << "qtbnet1.c2VjcmV0LXRleHQ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.error_has);
    Write(c.file);
    auto settled = settle(c.overrides);
    ASSERT_FALSE(settled);
    // Looks for a part of the message, since a wrapped error also carries text such as the path,
    // which changes with the temporary directory.
    EXPECT_NE(settled.error().message.find(c.error_has), std::string::npos)
        << settled.error().message;
    EXPECT_EQ(settled.error().message.find("c2VjcmV0"), std::string::npos);
    // The prefix is left out of the search because it is public and says nothing about the key.
    EXPECT_EQ(settled.error().message.find(key.substr(8)), std::string::npos);
  }
}

TEST(PolicyFilePath, BesideTheClientConfiguration) {
  // The three shapes a path can take: inside a directory, a bare file name with no slash, and a
  // file directly under the root.
  EXPECT_EQ(NetworkConfigPath("/home/u/app/mesh.json"), "/home/u/app/network.json");
  EXPECT_EQ(NetworkConfigPath("mesh.json"), "network.json");
  EXPECT_EQ(NetworkConfigPath("/mesh.json"), "/network.json");
}

}  // namespace
}  // namespace qtb::meshnet
