#include "fsmeta/etcd.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "fsmeta/testing/etcd_cluster.h"
#include "fsmeta/wire.h"

namespace qtb::fsmeta {
namespace {

// One throwaway PKI for the whole binary.
class PkiEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    auto dir = testing::TempDir::Create("qtb-fsmeta-test");
    ASSERT_TRUE(dir) << dir.error().message;
    dir_ = std::move(*dir);
    auto pki = testing::Pki::Create(dir_->path() + "/pki");
    ASSERT_TRUE(pki) << pki.error().message;
    pki_ = std::move(*pki);
  }
  void TearDown() override {
    pki_.reset();
    dir_.reset();
  }
  static std::unique_ptr<testing::TempDir> dir_;
  static std::unique_ptr<testing::Pki> pki_;
};
std::unique_ptr<testing::TempDir> PkiEnvironment::dir_;
std::unique_ptr<testing::Pki> PkiEnvironment::pki_;
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

const testing::Pki& Pki() { return *PkiEnvironment::pki_; }

std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = PkiEnvironment::dir_->path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

Config Tls(std::vector<std::string> endpoints) {
  Config c;
  c.endpoints = std::move(endpoints);
  c.ca_file = Pki().ca();
  c.cert_file = Pki().client_cert();
  c.key_file = Pki().client_key();
  c.expected_cluster_id = 42;
  return c;
}

Config Plain(std::vector<std::string> endpoints) {
  Config c;
  c.endpoints = std::move(endpoints);
  c.insecure_loopback = true;
  return c;
}

TEST(ConfigTest, ValidationOrderAndTexts) {
  struct Case {
    std::string name;
    Config config;
    std::string error;  // Empty: accepted. A trailing "*" matches a prefix.
    std::vector<std::string> kept = {};
  };
  auto with = [](Config c, auto change) {
    change(c);
    return c;
  };
  const std::string kCount = "one to sixteen metadata endpoints required";
  const std::string kPin = "production metadata configuration must pin its etcd cluster identity";
  const std::string kInvalid = "invalid metadata endpoint";
  const std::string kTls = "metadata endpoints require verified mutual TLS";
  const std::string kNoFiles = "metadata TLS needs a private client identity and CA";
  std::vector<std::string> seventeen(17, "ftp://bad endpoint");
  std::vector<std::string> sixteen(16, "https://127.0.0.1:2379/");

  const std::vector<Case> cases = {
      // The count comes before everything else, even a missing pin and bad URLs.
      {"no endpoints", Config{}, kCount},
      {"seventeen endpoints", Config{seventeen, "", "", "", false, 0}, kCount},
      {"sixteen endpoints", Tls(sixteen), "",
       std::vector<std::string>(16, "https://127.0.0.1:2379")},
      // The pin comes before the endpoints are parsed.
      {"no pin", with(Tls({"https://[bad"}), [](Config& c) { c.expected_cluster_id = 0; }), kPin},
      {"trailing slash kept without it",
       Tls({"https://etcd-1.internal:2379/"}),
       "",
       {"https://etcd-1.internal:2379"}},
      {"several endpoints in order",
       Tls({"https://b:1", "https://a:2/"}),
       "",
       {"https://b:1", "https://a:2"}},
      {"path", Tls({"https://127.0.0.1:2379/v3"}), kInvalid},
      {"double slash path", Tls({"https://127.0.0.1:2379//"}), kInvalid},
      {"user information", Tls({"https://user:pw@127.0.0.1:2379"}), kInvalid},
      {"query", Tls({"https://127.0.0.1:2379?x=1"}), kInvalid},
      {"empty query", Tls({"https://127.0.0.1:2379/?"}), kInvalid},
      {"fragment", Tls({"https://127.0.0.1:2379#top"}), kInvalid},
      {"empty host", Tls({"https://:2379"}), kInvalid},
      {"no authority", Tls({"https:/x"}), kInvalid},
      {"not a URL", Tls({"127.0.0.1:2379"}), kInvalid},
      {"bad port", Tls({"https://127.0.0.1:port"}), kInvalid},
      {"second endpoint bad", Tls({"https://a:1", "https://b:2/x"}), kInvalid},
      // Plain HTTP only on loopback with the development switch.
      {"http loopback without switch", Tls({"http://127.0.0.1:2379"}), kTls},
      {"http loopback with switch",
       Plain({"http://127.0.0.1:2379"}),
       "",
       {"http://127.0.0.1:2379"}},
      {"http loopback name", Plain({"http://localhost:2379/"}), "", {"http://localhost:2379"}},
      {"http other loopback address", Plain({"http://127.3.2.1:1"}), "", {"http://127.3.2.1:1"}},
      {"http IPv6 loopback", Plain({"http://[::1]:2379"}), "", {"http://[::1]:2379"}},
      {"http private address", Plain({"http://10.1.2.3:2379"}), kTls},
      {"http IPv6 other", Plain({"http://[fe80::1]:2379"}), kTls},
      {"http look-alike name", Plain({"http://localhost.example:2379"}), kTls},
      {"other scheme", Plain({"ftp://127.0.0.1:2379"}), kTls},
      {"http then https bad", Plain({"http://127.0.0.1:1", "http://192.168.0.1:1"}), kTls},
      // Files.
      {"https without files", Plain({"https://127.0.0.1:2379"}), kNoFiles},
      {"https pinned without files",
       with(Plain({"https://127.0.0.1:2379"}), [](Config& c) { c.expected_cluster_id = 7; }),
       kNoFiles},
      {"missing CA file",
       with(Tls({"https://a:1"}), [](Config& c) { c.ca_file = "/nonexistent/ca"; }),
       "read metadata CA: open /nonexistent/ca: No such file or directory"},
      {"CA file without certificates",
       with(Tls({"https://a:1"}), [](Config& c) { c.ca_file = Pki().client_key(); }),
       "invalid metadata CA"},
      {"only a CA",
       with(Tls({"https://a:1"}),
            [](Config& c) {
              c.cert_file.clear();
              c.key_file.clear();
            }),
       "load metadata client identity: *"},
      {"key of another certificate",
       with(Tls({"https://a:1"}), [](Config& c) { c.key_file = Pki().rogue_client_key(); }),
       "load metadata client identity: private key does not match the certificate"},
      {"certificate file holds a key",
       with(Tls({"https://a:1"}), [](Config& c) { c.cert_file = Pki().client_key(); }),
       "load metadata client identity: no certificate in *"},
      {"TLS on loopback with switch",
       with(Tls({"https://localhost:1", "http://127.0.0.1:2"}),
            [](Config& c) { c.insecure_loopback = true; }),
       "",
       {"https://localhost:1", "http://127.0.0.1:2"}},
      // The switch lifts the pin only while every endpoint is on loopback.
      {"unpinned off loopback",
       with(Tls({"https://127.0.0.1:1", "https://10.0.0.5:2"}),
            [](Config& c) {
              c.insecure_loopback = true;
              c.expected_cluster_id = 0;
            }),
       kPin},
      {"unpinned on loopback",
       with(Tls({"https://127.0.0.1:1", "https://[::1]:2"}),
            [](Config& c) {
              c.insecure_loopback = true;
              c.expected_cluster_id = 0;
            }),
       "",
       {"https://127.0.0.1:1", "https://[::1]:2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto settings = CheckConfig(c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(settings) << settings.error().message;
      std::vector<std::string> kept;
      for (const Endpoint& e : settings->endpoints) kept.push_back(e.url);
      EXPECT_EQ(kept, c.kept);
      EXPECT_EQ(settings->cluster_id, static_cast<std::uint64_t>(c.config.expected_cluster_id));
    } else {
      ASSERT_FALSE(settings);
      if (c.error.back() == '*') {
        EXPECT_EQ(settings.error().message.substr(0, c.error.size() - 1),
                  c.error.substr(0, c.error.size() - 1))
            << settings.error().message;
      } else {
        EXPECT_EQ(settings.error().message, c.error);
      }
    }
  }
}

TEST(ConfigTest, TlsSettingsHoldOnlyTheGivenAnchors) {
  // A CA file with a junk block and a key among the certificates keeps only the certificate.
  std::ifstream ca_in(Pki().ca());
  std::string ca((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  std::ifstream key_in(Pki().client_key());
  std::string key((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  std::string mixed =
      "comment\n" + key + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca;
  Config c = Tls({"https://127.0.0.1:2379"});
  c.ca_file = WriteFile("mixed-ca.pem", mixed);
  auto settings = CheckConfig(c);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE(settings->tls);
  EXPECT_EQ(settings->ca_pem, ca);
  EXPECT_NE(settings->cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(settings->key_pem.find("PRIVATE KEY"), std::string::npos);
}

TEST(ConfigTest, JsonForm) {
  // The cluster ID is decimal text in a string; a bare number is refused; empty members are left
  // out; IDs above 2^63 survive.
  auto config = json::Read<Config>(
      R"({"endpoints":["https://a:1"],"ca_file":"ca","expected_cluster_id":"18446744073709551615"})");
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(static_cast<std::uint64_t>(config->expected_cluster_id), 18446744073709551615u);
  EXPECT_EQ(
      json::Write(*config),
      R"({"endpoints":["https://a:1"],"ca_file":"ca","expected_cluster_id":"18446744073709551615"})");

  for (const char* bad : {R"({"endpoints":[],"expected_cluster_id":12345})",
                          R"({"endpoints":[],"expected_cluster_id":"-1"})",
                          R"({"endpoints":[],"expected_cluster_id":"+1"})",
                          R"({"endpoints":[],"expected_cluster_id":"1.0"})",
                          R"({"endpoints":[],"expected_cluster_id":""})",
                          R"({"endpoints":[],"expected_cluster_id":"18446744073709551616"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::Read<Config>(bad));
  }
  Config plain;
  plain.endpoints = {"http://127.0.0.1:1"};
  plain.insecure_loopback = true;
  EXPECT_EQ(json::Write(plain), R"({"endpoints":["http://127.0.0.1:1"],"insecure_loopback":true})");
}

TEST(WireTest, RequestBodies) {
  EXPECT_EQ(wire::RangeRequest(AsBytes("a"), {}, 0, 0), R"({"key":"YQ=="})");
  EXPECT_EQ(wire::RangeRequest(AsBytes("ab"), AsBytes("ac"), 2, 9),
            R"({"key":"YWI=","range_end":"YWM=","limit":"2","revision":"9"})");
  EXPECT_EQ(wire::RangeRequest({}, {}, -1, -5), R"({"key":""})");
  EXPECT_EQ(wire::GrantRequest(3600), R"({"TTL":"3600"})");

  auto empty = wire::TxnRequest({}, {}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, R"({"compare":[],"success":[]})");

  const std::int64_t kBig = 7587868339862466357;  // Above 2^53, as lease IDs are.
  auto txn = wire::TxnRequest(
      {Compare{ToBytes("g"), "MOD", {}, 0}, Compare{ToBytes("v"), "VALUE", ToBytes("\xff\x01"), 5},
       Compare{ToBytes("s"), "VERSION", {}, 0}},
      {Put{ToBytes("k"), ToBytes(""), 0}, Put{ToBytes("l"), ToBytes("x"), kBig}}, {ToBytes("d")});
  ASSERT_TRUE(txn);
  EXPECT_EQ(*txn, R"({"compare":[)"
                  R"({"key":"Zw==","target":"MOD","result":"EQUAL","mod_revision":"0"},)"
                  R"({"key":"dg==","target":"VALUE","result":"EQUAL","value":"/wE="},)"
                  R"({"key":"cw==","target":"VERSION","result":"EQUAL","version":"0"}],)"
                  R"("success":[)"
                  R"({"request_put":{"key":"aw==","value":""}},)"
                  R"({"request_put":{"key":"bA==","value":"eA==","lease":"7587868339862466357"}},)"
                  R"({"request_delete_range":{"key":"ZA=="}}]})");

  auto bad = wire::TxnRequest({Compare{ToBytes("k"), "CREATE", {}, 0}}, {}, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid metadata comparison");
}

TEST(WireTest, RepliesWithOmittedDefaults) {
  // The gateway leaves out false, zero and empty members.
  auto range = wire::DecodeRange(R"({"header":{"cluster_id":"14841639068965178418",)"
                                 R"("member_id":"10276657743932975437","revision":"7",)"
                                 R"("raft_term":"2"}})");
  ASSERT_TRUE(range) << range.error().message;
  EXPECT_EQ(range->header.cluster_id, 14841639068965178418u);
  EXPECT_EQ(range->header.revision, 7);
  EXPECT_TRUE(range->kvs.empty());
  EXPECT_FALSE(range->more);

  range = wire::DecodeRange(
      R"({"header":{"cluster_id":"1","revision":"9"},"kvs":[{"key":"aw==","create_revision":"8",)"
      R"("mod_revision":"9","version":"2","value":"/wA="},{"key":"bA==","mod_revision":"3",)"
      R"("version":"1","lease":"7587868339862466357"}],"more":true,"count":"5"})");
  ASSERT_TRUE(range) << range.error().message;
  ASSERT_EQ(range->kvs.size(), 2u);
  EXPECT_EQ(range->kvs[0].key, ToBytes("k"));
  EXPECT_EQ(range->kvs[0].value, (Bytes{0xff, 0x00}));
  EXPECT_EQ(range->kvs[0].mod_revision, 9);
  EXPECT_EQ(range->kvs[0].version, 2);
  EXPECT_TRUE(range->kvs[1].value.empty());  // An empty value is left out.
  EXPECT_TRUE(range->more);

  auto txn = wire::DecodeTxn(R"({"header":{"cluster_id":"3","revision":"4"}})");
  ASSERT_TRUE(txn);
  EXPECT_FALSE(txn->succeeded);
  txn = wire::DecodeTxn(R"({"header":{"cluster_id":"3"},"succeeded":true,"responses":[{}]})");
  ASSERT_TRUE(txn);
  EXPECT_TRUE(txn->succeeded);

  auto lease = wire::DecodeGrant(R"({"header":{"cluster_id":"3"},"ID":"9223372036854775807",)"
                                 R"("TTL":"10"})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, 9223372036854775807);
  lease = wire::DecodeGrant(R"({"header":{"cluster_id":"3"},"TTL":"10"})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, 0);

  auto members = wire::DecodeMemberList(
      R"({"header":{"cluster_id":"3"},"members":[{"ID":"1","name":"a"},{"ID":"2","isLearner":true}]})");
  ASSERT_TRUE(members);
  EXPECT_EQ(*members, (std::vector<bool>{false, true}));

  auto header = wire::DecodeHeader(R"({"kvs":[],"header":{"cluster_id":"18446744073709551615"}})");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->cluster_id, 18446744073709551615u);
  header = wire::DecodeHeader(R"({"kvs":[]})");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->cluster_id, 0u);
}

TEST(WireTest, MalformedReplies) {
  for (const char* body : {
           R"({"header":{"cluster_id":3}})",                        // Bare number.
           R"({"header":{"cluster_id":"3"},"kvs":[{"key":"a"}]})",  // Base64 without padding.
           R"({"header":{"cluster_id":"3"},"kvs":[{"key":"YQ"}]})",
           R"({"header":{"cluster_id":"3"},"kvs":[{"key":"Y-=="}]})",
           R"({"header":{"cluster_id":"3"},"more":"yes"})",
           R"({"header":{"cluster_id":"3"},"kvs":{}})",
           R"({"header":{"cluster_id":"3"}} x)",
           R"({"header":{"cluster_id":"3","revision":"9223372036854775808"}})",
           "",
       }) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(wire::DecodeRange(body));
  }
}

TEST(ErrorTest, UnavailableIsRecognisedThroughWraps) {
  Error e = ErrUnavailable().Wrap("read space log").Wrap("sync");
  EXPECT_TRUE(IsUnavailable(e));
  EXPECT_EQ(e.message, "sync: read space log: filesystem metadata majority is unavailable");
  EXPECT_FALSE(IsUnavailable(Error::Plain("filesystem metadata majority is unavailable")));
  EXPECT_TRUE(IsLoopbackHost("[::1]"));
  EXPECT_TRUE(IsLoopbackHost("::ffff:127.0.0.1"));
  EXPECT_TRUE(IsLoopbackHost("LocalHost"));
  EXPECT_FALSE(IsLoopbackHost("128.0.0.1"));
  EXPECT_FALSE(IsLoopbackHost("localhost.localdomain"));
}

}  // namespace
}  // namespace qtb::fsmeta
