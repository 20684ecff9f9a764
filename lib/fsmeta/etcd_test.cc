/*
 * Tests the metadata client without an etcd process, in layers: configuration checks, then the
 * JSON bodies of requests and replies, then whole calls over loopback HTTP. A throwaway PKI, made
 * once before the tests, supplies certificate files to the configuration layer. The call layer
 * uses plain HTTP and puts scripted servers behind the client's endpoints, then checks the result,
 * the preferred endpoint and the requests that the servers recorded. Scripted answers are used up
 * in order of arrival, so a test must set them before the call that should receive them. Servers
 * and clients run on one shared runtime, which has to outlive them.
 */
#include "fsmeta/etcd.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "fsmeta/testing/etcd_cluster.h"
#include "fsmeta/wire.h"
#include "http/router.h"
#include "http/server.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"

namespace qtb::fsmeta {
namespace {

using qtb::testing::BoundedBlockOn;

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
    // The PKI's files lie inside the directory, so the PKI is released first.
    pki_.reset();
    dir_.reset();
  }
  static std::unique_ptr<testing::TempDir> dir_;
  static std::unique_ptr<testing::Pki> pki_;
};
std::unique_ptr<testing::TempDir> PkiEnvironment::dir_;
std::unique_ptr<testing::Pki> PkiEnvironment::pki_;
// Registered during static initialization. gtest owns and deletes the object, and the static
// members are filled only once the tests are about to start.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

// Valid only between the environment's SetUp and TearDown. Tables that use it are therefore built
// inside test bodies and not at namespace scope.
const testing::Pki& Pki() { return *PkiEnvironment::pki_; }

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is returned. Writing the same name again replaces the content.
std::string WriteFile(const std::string& name, const std::string& text) {
  std::string path = PkiEnvironment::dir_->path() + "/" + name;
  std::ofstream(path) << text;
  return path;
}

// A configuration that passes as it stands if its URLs do: real files and a nonzero pin. Cases
// start from it and spoil one thing, so that the error can be traced to that change.
Config Tls(std::vector<std::string> endpoints) {
  Config c;
  c.endpoints = std::move(endpoints);
  c.ca_file = Pki().ca();
  c.cert_file = Pki().client_cert();
  c.key_file = Pki().client_key();
  c.expected_cluster_id = 42;
  return c;
}

// The development form has no pin and no files, so it passes only for plain HTTP endpoints on
// loopback.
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
    // The endpoint URLs expected after the check, in order. The default lets rows that expect an
    // error leave it out.
    std::vector<std::string> kept = {};
  };
  // Takes the configuration by value and returns the changed copy, so a row can alter one field
  // inline without affecting another row.
  auto with = [](Config c, auto change) {
    change(c);
    return c;
  };
  const std::string kCount = "one to sixteen metadata endpoints required";
  const std::string kPin = "production metadata configuration must pin its etcd cluster identity";
  const std::string kInvalid = "invalid metadata endpoint";
  const std::string kTls = "metadata endpoints require verified mutual TLS";
  const std::string kNoFiles = "metadata TLS needs a private client identity and CA";
  // These URLs are also malformed, so the row that uses them shows that the count is checked
  // before the URLs are parsed.
  std::vector<std::string> seventeen(17, "ftp://bad endpoint");
  // Sixteen is the largest accepted count. The repeated URL shows that duplicates are kept and
  // counted, not merged.
  std::vector<std::string> sixteen(16, "https://127.0.0.1:2379/");

  // A row that breaks several rules pins down which one is reported. For example, "https without
  // files" has neither pin nor files, but the switch and its loopback address excuse the pin, so
  // the missing files are reported.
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
      {"http IPv4-mapped loopback",
       Plain({"http://[::ffff:127.0.0.1]:1"}),
       "",
       {"http://[::ffff:127.0.0.1]:1"}},
      // The scheme's case does not matter; the loopback name is trusted only in lower case.
      {"http scheme in capitals", Plain({"HTTP://localhost:1"}), "", {"HTTP://localhost:1"}},
      {"http loopback name in capitals", Plain({"http://LocalHost:1"}), kTls},
      {"http just outside loopback", Plain({"http://128.0.0.1:1"}), kTls},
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
              // With both paths empty but a CA given, the configuration gets past the check for
              // missing files and fails when the identity is loaded.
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
      // For a pattern ending in a star, both strings are cut to the pattern's length without the
      // star. The error is not empty in this branch, so back() is valid.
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
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
  std::string ca((std::istreambuf_iterator<char>(ca_in)), std::istreambuf_iterator<char>());
  std::ifstream key_in(Pki().client_key());
  std::string key((std::istreambuf_iterator<char>(key_in)), std::istreambuf_iterator<char>());
  // The block in the middle has proper PEM markers, but its content is not a certificate. The real
  // CA comes last, so the reader has to get past the text, the key and the bad block to find it.
  std::string mixed =
      "comment\n" + key + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n" + ca;
  Config c = Tls({"https://127.0.0.1:2379"});
  c.ca_file = WriteFile("mixed-ca.pem", mixed);
  auto settings = CheckConfig(c);
  ASSERT_TRUE(settings) << settings.error().message;
  EXPECT_TRUE(settings->tls);
  // Exact equality shows that the comment, the key and the bad block are dropped and the good
  // certificate is kept byte for byte.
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
  // This is 2^64 - 1, the largest unsigned 64-bit value. A signed or floating-point step in
  // between would change or reject it.
  EXPECT_EQ(static_cast<std::uint64_t>(config->expected_cluster_id), 18446744073709551615u);
  EXPECT_EQ(
      json::Write(*config),
      R"({"endpoints":["https://a:1"],"ca_file":"ca","expected_cluster_id":"18446744073709551615"})");

  // The refused texts are a bare number, two signed numbers, a fraction, an empty string and 2^64,
  // which is one more than the type can hold.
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
  // The zero pin and the empty file paths disappear from the output, while the switch is written
  // because it is true.
  EXPECT_EQ(json::Write(plain), R"({"endpoints":["http://127.0.0.1:1"],"insecure_loopback":true})");
}

TEST(WireTest, RequestBodies) {
  // A limit and revision of 0 are left out, as is an empty range end. The key is Base64, so "a"
  // becomes "YQ==".
  EXPECT_EQ(wire::RangeRequest(AsBytes("a"), {}, 0, 0), R"({"key":"YQ=="})");
  EXPECT_EQ(wire::RangeRequest(AsBytes("ab"), AsBytes("ac"), 2, 9),
            R"({"key":"YWI=","range_end":"YWM=","limit":"2","revision":"9"})");
  // Negative limits and revisions are left out just like zero, but the key is written even when it
  // is empty.
  EXPECT_EQ(wire::RangeRequest({}, {}, -1, -5), R"({"key":""})");
  // 64-bit integers travel as JSON strings, so a reader that stores numbers as doubles cannot
  // round them.
  EXPECT_EQ(wire::GrantRequest(3600), R"({"TTL":"3600"})");

  auto empty = wire::TxnRequest({}, {}, {});
  ASSERT_TRUE(empty);
  // Unlike the optional members of a range request, both arrays are present even when they are
  // empty.
  EXPECT_EQ(*empty, R"({"compare":[],"success":[]})");

  const std::int64_t kBig = 7587868339862466357;  // Above 2^53, as lease IDs are.
  // The inputs mix fields to show which ones count. The VALUE compare also carries the number 5,
  // which must not appear in the output. MOD and VERSION write their zero, because comparing with
  // 0 is how an absent key is tested.
  auto txn = wire::TxnRequest(
      {Compare{ToBytes("g"), "MOD", {}, 0}, Compare{ToBytes("v"), "VALUE", ToBytes("\xff\x01"), 5},
       Compare{ToBytes("s"), "VERSION", {}, 0}},
      {Put{ToBytes("k"), ToBytes(""), 0}, Put{ToBytes("l"), ToBytes("x"), kBig}}, {ToBytes("d")});
  ASSERT_TRUE(txn);
  // Puts come before deletes in "success". An empty value is written, while a lease of 0 is left
  // out. The bytes ff 01 become "/wE=", which shows the standard Base64 alphabet with '/' and not
  // the URL form.
  EXPECT_EQ(*txn, R"({"compare":[)"
                  R"({"key":"Zw==","target":"MOD","result":"EQUAL","mod_revision":"0"},)"
                  R"({"key":"dg==","target":"VALUE","result":"EQUAL","value":"/wE="},)"
                  R"({"key":"cw==","target":"VERSION","result":"EQUAL","version":"0"}],)"
                  R"("success":[)"
                  R"({"request_put":{"key":"aw==","value":""}},)"
                  R"({"request_put":{"key":"bA==","value":"eA==","lease":"7587868339862466357"}},)"
                  R"({"request_delete_range":{"key":"ZA=="}}]})");

  // CREATE is none of the three targets used above, so building the body fails and nothing is
  // produced to send.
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
  // This ID is above 2^63, so it has to be read as unsigned; the revision is signed.
  EXPECT_EQ(range->header.cluster_id, 14841639068965178418u);
  EXPECT_EQ(range->header.revision, 7);
  EXPECT_TRUE(range->kvs.empty());
  EXPECT_FALSE(range->more);

  // The entries also carry members that the checks below do not look at, such as create_revision
  // and count. Their presence must not make the decoding fail.
  range = wire::DecodeRange(
      R"({"header":{"cluster_id":"1","revision":"9"},"kvs":[{"key":"aw==","create_revision":"8",)"
      R"("mod_revision":"9","version":"2","value":"/wA="},{"key":"bA==","mod_revision":"3",)"
      R"("version":"1","lease":"7587868339862466357"}],"more":true,"count":"5"})");
  ASSERT_TRUE(range) << range.error().message;
  ASSERT_EQ(range->kvs.size(), 2u);
  EXPECT_EQ(range->kvs[0].key, ToBytes("k"));
  // "/wA=" decodes to ff 00, so a value may contain zero bytes.
  EXPECT_EQ(range->kvs[0].value, (Bytes{0xff, 0x00}));
  EXPECT_EQ(range->kvs[0].mod_revision, 9);
  EXPECT_EQ(range->kvs[0].version, 2);
  EXPECT_TRUE(range->kvs[1].value.empty());  // An empty value is left out.
  EXPECT_TRUE(range->more);

  auto txn = wire::DecodeTxn(R"({"header":{"cluster_id":"3","revision":"4"}})");
  ASSERT_TRUE(txn);
  // A transaction whose compares failed is still a good reply; only the missing flag tells it
  // apart.
  EXPECT_FALSE(txn->succeeded);
  txn = wire::DecodeTxn(R"({"header":{"cluster_id":"3"},"succeeded":true,"responses":[{}]})");
  ASSERT_TRUE(txn);
  EXPECT_TRUE(txn->succeeded);

  auto lease = wire::DecodeGrant(R"({"header":{"cluster_id":"3"},"ID":"9223372036854775807",)"
                                 R"("TTL":"10"})");
  ASSERT_TRUE(lease);
  // This is the largest signed 64-bit value, 2^63 - 1.
  EXPECT_EQ(*lease, 9223372036854775807);
  // Decoding accepts a missing lease ID and yields 0. Refusing that value is left to the client's
  // Grant, as GrantNeedsALeaseId shows.
  lease = wire::DecodeGrant(R"({"header":{"cluster_id":"3"},"TTL":"10"})");
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, 0);

  auto members = wire::DecodeMemberList(
      R"({"header":{"cluster_id":"3"},"members":[{"ID":"1","name":"a"},{"ID":"2","isLearner":true}]})");
  ASSERT_TRUE(members);
  // The result has one learner flag for each member, in reply order. A member without the flag
  // counts as a voter.
  EXPECT_EQ(*members, (std::vector<bool>{false, true}));

  auto header = wire::DecodeHeader(R"({"kvs":[],"header":{"cluster_id":"18446744073709551615"}})");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->cluster_id, 18446744073709551615u);
  // A missing header is no decoding error and gives cluster 0, which the client then reports as a
  // reply without a cluster identity.
  header = wire::DecodeHeader(R"({"kvs":[]})");
  ASSERT_TRUE(header);
  EXPECT_EQ(header->cluster_id, 0u);
}

TEST(WireTest, MalformedReplies) {
  // Each body must fail as a whole, with no partial result. The revision in the second to last
  // body is 2^63, one more than a signed 64-bit integer holds, and the one before it has text
  // after a complete JSON value.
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
  // Each Wrap puts its text in front, so the outermost step comes first in the message while the
  // error keeps its kind.
  Error e = ErrUnavailable().Wrap("read space log").Wrap("sync");
  EXPECT_TRUE(IsUnavailable(e));
  EXPECT_EQ(e.message, "sync: read space log: filesystem metadata majority is unavailable");
  // The same text in a plain error is not recognised, so callers must use IsUnavailable and not
  // compare messages.
  EXPECT_FALSE(IsUnavailable(Error::Plain("filesystem metadata majority is unavailable")));
}

// ---- The endpoint loop against scripted gateways
// ---------------------------------------------------

// A gateway on 127.0.0.1 that answers every request with the next scripted answer (then with the
// default answer) and records what it received.
class FakeGateway {
 public:
  // With only a header, this decodes both as an empty range and as a transaction that did not
  // succeed, so it can serve as the default for several calls.
  static constexpr const char* kOk = R"({"header":{"cluster_id":"7","revision":"3"}})";
  struct Answer {
    // Not explicit, so scripts can be written as {503, ""}. Without arguments it is the default
    // answer, status 200 with kOk.
    Answer(int s = 200, std::string b = kOk, std::string l = "")
        : status(s), body(std::move(b)), location(std::move(l)) {}
    int status;
    std::string body;
    std::string location;  // A Location header, for redirects.
  };
  struct Seen {
    std::string method, path, content_type, body;
  };

  explicit FakeGateway(Executor ex) {
    auto router = std::make_shared<http::Router>();
    // The router has no routes, so every path ends in this handler and gets recorded, even a wrong
    // one.
    router->SetNotFound(
        [this](http::Request req) -> Task<http::Response> {
          Answer answer;
          {
            // Handlers run on the runtime while the test thread calls Script and seen, so the lock
            // covers both containers. It is released before the response is built.
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.path, req.headers.Get("Content-Type"), req.body});
            // With an empty script the answer keeps its default value, so a gateway goes back to
            // success once its script is used up.
            if (!script_.empty()) {
              answer = std::move(script_.front());
              script_.pop_front();
            }
          }
          http::Response res = http::Response::Json(answer.status, std::move(answer.body));
          if (!answer.location.empty()) res.headers.Set("Location", answer.location);
          co_return res;
        },
        http::RouteOptions{.body_limit = 16u << 20});
    // Port 0 lets the system choose a free port, which url() then reads from the server.
    auto server = http::Server::Listen(std::move(ex), "127.0.0.1", 0, http::ServerSettings{},
                                       http::Router::Dispatcher(router));
    EXPECT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
  }
  // The handler uses this object through its captured pointer, so the server has to finish its
  // work before the members are destroyed.
  ~FakeGateway() { server_->CloseAndWait(); }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }
  void Script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    // Replaces the whole script, so answers left over from an earlier step are dropped and not
    // served later.
    script_.assign(answers.begin(), answers.end());
  }
  // Returns a copy taken under the lock, so the caller can examine it while requests are still
  // arriving.
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<Answer> script_;
  std::vector<Seen> seen_;
  std::unique_ptr<http::Server> server_;
};

// A loopback port that accepts connections (the kernel completes them) and never answers.
class SilentEndpoint {
 public:
  SilentEndpoint() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The address has port 0, so bind picks a free one and getsockname reports it. The length is
    // passed by pointer because getsockname both reads and writes it.
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentEndpoint() { ::close(fd_); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port where nothing listens.
std::string RefusedEndpoint() {
  // Binding without listening and then closing the socket yields a port number that had no
  // listener, so a connection to it is refused at once, unlike one to SilentEndpoint.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
}

class EndpointLoopTest : public ::testing::Test {
 protected:
  // One runtime serves the whole suite. It is deleted after the last test, when the clients and
  // gateways, which are local to the tests, have already been destroyed.
  static void SetUpTestSuite() { runtime_ = new Runtime(); }
  static void TearDownTestSuite() {
    delete runtime_;
    runtime_ = nullptr;
  }
  static Executor ex() { return runtime_->executor(); }

  // A pin of 0 leaves the client to adopt the cluster ID of the first reply it gets.
  static std::unique_ptr<Client> MakeClient(std::vector<std::string> endpoints,
                                            std::uint64_t pin = 0) {
    Config config = Plain(std::move(endpoints));
    config.expected_cluster_id = pin;
    auto client = Client::New(config, ex());
    EXPECT_TRUE(client) << client.error().message;
    return client ? std::move(*client) : nullptr;
  }
  // The default context bounds the whole call, across the endpoints it tries. Tests about
  // deadlines and cancellation pass their own.
  static Result<RangeResult> Get(Client& c,
                                 Context ctx = Context().WithTimeout(std::chrono::seconds(30))) {
    return BoundedBlockOn(ex(), c.Range(std::move(ctx), ToBytes("k"), {}, 0, 0));
  }

  static Runtime* runtime_;
};
Runtime* EndpointLoopTest::runtime_ = nullptr;

// Answers of the first endpoint: those that give no usable answer move on to the second
// endpoint, which answers; every other answer is final.
TEST_F(EndpointLoopTest, WhichAnswersMoveOnAndWhichAreFinal) {
  using Answer = FakeGateway::Answer;
  const std::string kOk = FakeGateway::kOk;
  // The outer brace is left open so that a case can add further members and close the object
  // itself.
  const std::string kHead = R"({"header":{"cluster_id":"7"})";
  struct Case {
    std::string name;
    std::vector<Answer> first;  // Empty: the first endpoint refuses connections.
    std::string error;          // Empty: moves on and succeeds. A trailing "*" matches a prefix.
  };
  // A server error moves on whatever its body holds: the 500 row carries a perfectly good reply,
  // and two rows carry bodies over the size bound. Other statuses than 200 are final, even the
  // redirects.
  const std::vector<Case> cases = {
      {"503", {{503, "unavailable"}}, ""},
      {"500", {{500, kOk}}, ""},
      {"504 with a huge body", {{504, std::string(1 << 20, 'x')}}, ""},
      {"503 just over the bound", {{503, std::string((16u << 20) + 1, 'x')}}, ""},
      {"502 far over the bound", {{502, std::string(20u << 20, 'x')}}, ""},
      {"connection refused", {}, ""},
      {"404", {{404, kOk}}, "metadata request rejected (HTTP 404)"},
      {"400", {{400, R"({"error":"bad"})"}}, "metadata request rejected (HTTP 400)"},
      {"204", {{204, ""}}, "metadata request rejected (HTTP 204)"},
      {"301", {{301, kOk, "SECOND"}}, "metadata request rejected (HTTP 301)"},
      {"302", {{302, kOk, "SECOND"}}, "metadata request rejected (HTTP 302)"},
      {"307", {{307, kOk, "SECOND"}}, "metadata request rejected (HTTP 307)"},
      {"308", {{308, kOk, "SECOND"}}, "metadata request rejected (HTTP 308)"},
      {"no header", {{200, R"({"kvs":[]})"}}, "metadata response lacks its cluster identity"},
      {"cluster 0",
       {{200, R"({"header":{"cluster_id":"0"}})"}},
       "metadata response lacks its cluster identity"},
      {"not JSON", {{200, "<html>"}}, "metadata response lacks its cluster identity"},
      {"header without cluster",
       {{200, R"({"header":{"revision":"4"}})"}},
       "metadata response lacks its cluster identity"},
      {"reply that does not decode",
       {{200, kHead + R"(,"kvs":"none"})"}},
       "invalid metadata response: *"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New gateways for each case, so the recorded requests and the client's preferred endpoint
    // start from nothing.
    FakeGateway first(ex());
    FakeGateway second(ex());
    std::vector<Answer> script = c.first;
    for (Answer& a : script) {
      // The second gateway's port is known only now, so the placeholder is replaced here. The
      // target would answer well, so a client that followed the redirect would succeed and be
      // caught.
      if (a.location == "SECOND") a.location = second.url() + "/v3/kv/range";
    }
    first.Script(script);
    auto client = MakeClient({c.first.empty() ? RefusedEndpoint() : first.url(), second.url()});
    ASSERT_NE(client, nullptr);
    auto result = Get(*client);
    if (c.error.empty()) {
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(result->header.cluster_id, 7u);
      // Exactly one request shows that the call reached the second endpoint once and stopped
      // there.
      EXPECT_EQ(second.seen().size(), 1u);
      EXPECT_EQ(client->preferred(), 1u);
    } else {
      ASSERT_FALSE(result);
      if (c.error.back() == '*') {
        EXPECT_EQ(result.error().message.substr(0, c.error.size() - 1),
                  c.error.substr(0, c.error.size() - 1));
      } else {
        EXPECT_EQ(result.error().message, c.error);
      }
      // A refusal is kept apart from unavailability, so a caller can tell a bad answer from no
      // answer.
      EXPECT_FALSE(IsUnavailable(result.error()));
      EXPECT_TRUE(second.seen().empty()) << "a final answer must not be retried elsewhere";
      EXPECT_EQ(client->preferred(), 0u);
    }
  }
}

TEST_F(EndpointLoopTest, NextCallStartsAtTheEndpointThatAnswered) {
  FakeGateway a(ex()), b(ex());
  // Only the first request to a fails. After that it answers normally, so a second call that went
  // to a would succeed there and show up in its count.
  a.Script({{503, ""}});
  auto client = MakeClient({a.url(), b.url()});
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(Get(*client));
  EXPECT_EQ(client->preferred(), 1u);
  ASSERT_TRUE(Get(*client));
  EXPECT_EQ(a.seen().size(), 1u);  // The second call started at b.
  EXPECT_EQ(b.seen().size(), 2u);
  // When b fails, the loop wraps around to a.
  b.Script({{502, ""}});
  // The call starts at b (index 1), gets the 502 and goes on to index 0, which answers and becomes
  // the preferred endpoint.
  ASSERT_TRUE(Get(*client));
  EXPECT_EQ(client->preferred(), 0u);
  EXPECT_EQ(a.seen().size(), 2u);

  // Nobody answers usably: the unavailability error, and the preferred endpoint stays.
  a.Script({{503, ""}});
  // Each gateway has one failing answer. If the loop asked either of them twice, it would get the
  // default success, so the error also shows that a call tries each endpoint once.
  b.Script({{500, ""}});
  auto none = Get(*client);
  ASSERT_FALSE(none);
  EXPECT_TRUE(IsUnavailable(none.error()));
  EXPECT_EQ(none.error().message, "filesystem metadata majority is unavailable");
  EXPECT_EQ(client->preferred(), 0u);
}

TEST_F(EndpointLoopTest, ClusterIdentityIsPinned) {
  FakeGateway a(ex()), b(ex());
  auto client = MakeClient({a.url(), b.url()});
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->cluster_id(), 0u);
  ASSERT_TRUE(Get(*client));
  // The default reply names cluster 7, and the client keeps that ID for its later calls.
  EXPECT_EQ(client->cluster_id(), 7u);
  // The cluster behind the endpoints changes: refused, and the refusal is final.
  a.Script({{200, R"({"header":{"cluster_id":"8"}})"}});
  auto changed = Get(*client);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "metadata endpoint belongs to a different cluster");
  EXPECT_EQ(client->cluster_id(), 7u);
  // The gateway b would have answered with cluster 7, so trying it would have hidden the mismatch.
  EXPECT_TRUE(b.seen().empty());
  // A failing endpoint moves the call to another cluster's endpoint: still refused.
  a.Script({{503, ""}});
  b.Script({{200, R"({"header":{"cluster_id":"18446744073709551615"}})"}});
  changed = Get(*client);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "metadata endpoint belongs to a different cluster");
  // Endpoint b did answer, but a refused answer does not make it the preferred one.
  EXPECT_EQ(client->preferred(), 0u);

  // A configured pin refuses every other cluster from the first call on; IDs above 2^63 match.
  auto pinned = MakeClient({a.url()}, 18446744073709551615u);
  ASSERT_NE(pinned, nullptr);
  // The default answer of a names cluster 7, which cannot match this pin, so even the first call
  // fails.
  auto other = Get(*pinned);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "metadata endpoint belongs to a different cluster");
  a.Script({{200, R"({"header":{"cluster_id":"18446744073709551615"}})"}});
  EXPECT_TRUE(Get(*pinned));

  // An unpinned client pins the first reply's cluster even when that reply is then refused.
  FakeGateway c(ex());
  c.Script({{200, R"({"header":{"cluster_id":"9"},"more":"x"})"}});
  auto fresh = MakeClient({c.url()});
  ASSERT_NE(fresh, nullptr);
  auto bad = Get(*fresh);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("invalid metadata response: ", 0), 0u) << bad.error().message;
  // The header is read and pinned before the rest of the reply is decoded, so the bad "more"
  // member fails the call but leaves the ID in place.
  EXPECT_EQ(fresh->cluster_id(), 9u);
}

TEST_F(EndpointLoopTest, ReplyBodyIsBoundedAt16MiB) {
  FakeGateway a(ex()), b(ex());
  // Exactly 16 MiB of valid reply is accepted; one byte more is refused, finally.
  std::string head = R"({"header":{"cluster_id":"7"},"pad":")";
  // The filler is 16 MiB less the head and the two closing characters, which makes the body
  // exactly 16 MiB. The next string subtracts only 1 for the same two characters and so ends up
  // one byte longer. The "pad" member is unknown to the client and is ignored.
  std::string exact = head + std::string((16u << 20) - head.size() - 2, 'p') + "\"}";
  ASSERT_EQ(exact.size(), 16u << 20);
  std::string over = head + std::string((16u << 20) - head.size() - 1, 'p') + "\"}";
  ASSERT_EQ(over.size(), (16u << 20) + 1);
  // The first call takes the first answer and the loop takes the other two, in this order. The
  // last is blanks and not JSON, yet the size error is the one reported.
  a.Script({{200, exact}, {200, over}, {200, std::string(20u << 20, ' ')}});
  auto client = MakeClient({a.url(), b.url()});
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(Get(*client));
  for (const char* which : {"one byte over", "far over"}) {
    SCOPED_TRACE(which);
    auto result = Get(*client);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "metadata response exceeds its bounded page size");
    // A successful status with too large a body is final, while the same size under a 5xx status
    // moves on, as the table of answers above shows.
    EXPECT_TRUE(b.seen().empty());
  }
}

TEST_F(EndpointLoopTest, SilentEndpointTimesOutAndTheCallMovesOn) {
  SilentEndpoint silent;
  FakeGateway b(ex());
  auto client = MakeClient({silent.url(), b.url()});
  ASSERT_NE(client, nullptr);
  // The call has 30 seconds in all, so it can succeed only if the wait for the silent endpoint
  // ends earlier and leaves time for b.
  auto result = Get(*client);
  ASSERT_TRUE(result) << result.error().message;
  EXPECT_EQ(client->preferred(), 1u);
}

TEST_F(EndpointLoopTest, ContextEndsTheLoop) {
  SilentEndpoint silent;
  FakeGateway b(ex());
  auto client = MakeClient({silent.url(), b.url()});
  ASSERT_NE(client, nullptr);
  // The deadline passes while the first endpoint is silent: the loop stops there.
  auto result = Get(*client, Context().WithTimeout(std::chrono::milliseconds(300)));
  ASSERT_FALSE(result);
  // The caller's deadline is reported as such and not as unavailability, because the loop did not
  // get to try b.
  EXPECT_EQ(result.error().code, Code::kDeadline) << result.error().message;
  EXPECT_TRUE(b.seen().empty());
  // A context that has ended before the call sends nothing.
  Context cancelled = Context().WithCancel();
  cancelled.Cancel();
  // This client has only the working endpoint, so an empty record can only mean that the cancelled
  // call sent nothing.
  auto client_b = MakeClient({b.url()});
  result = Get(*client_b, cancelled);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, Code::kCancelled);
  EXPECT_TRUE(b.seen().empty());
}

TEST_F(EndpointLoopTest, RequestsAreExact) {
  FakeGateway g(ex());
  // The extra slash must not reach the request path; the paths expected below begin with a single
  // one.
  auto client = MakeClient({g.url() + "/"});
  ASSERT_NE(client, nullptr);
  const std::int64_t kLease = 7587868339862466357;
  // Builds a compare with the number 0 for any target, so the same helper gives both the valid and
  // the refused one.
  auto c = [](std::string target) { return Compare{ToBytes("k"), std::move(target), {}, 0}; };

  ASSERT_TRUE(
      BoundedBlockOn(ex(), client->Txn(Context(), {}, {Put{ToBytes("k"), ToBytes("v"), 0}}, {})));
  ASSERT_TRUE(BoundedBlockOn(
      ex(), client->Txn(Context(), {c("VERSION")}, {Put{ToBytes("k"), ToBytes("v"), kLease}}, {})));
  ASSERT_TRUE(BoundedBlockOn(ex(), client->Range(Context(), ToBytes("a"), ToBytes("b"), 2, 5)));
  ASSERT_TRUE(BoundedBlockOn(ex(), client->Range(Context(), ToBytes("a"), {}, 0, 0)));
  // Lease durations outside 10 to 86,400 seconds and unknown compares are refused unsent.
  for (std::int64_t seconds : {9, 86401, 0, -10}) {
    auto lease = BoundedBlockOn(ex(), client->Grant(Context(), seconds));
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message, "invalid handle lease duration");
  }
  auto bad = BoundedBlockOn(ex(), client->Txn(Context(), {c("LEASE")}, {}, {}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "invalid metadata comparison");
  // Set only now, because the four calls above use the default answer, which has no lease ID and
  // would make a grant fail.
  g.Script({{200, R"({"header":{"cluster_id":"7"},"ID":"9223372036854775807","TTL":"10"})"},
            {200, R"({"header":{"cluster_id":"7"},"ID":"1"})"}});
  auto lease = BoundedBlockOn(ex(), client->Grant(Context(), 10));
  ASSERT_TRUE(lease) << lease.error().message;
  EXPECT_EQ(*lease, 9223372036854775807);
  ASSERT_TRUE(BoundedBlockOn(ex(), client->Grant(Context(), 86400)));
  // The default reply lists no members, so the check fails and its message is not empty. The
  // request is still sent and becomes the last entry below.
  ASSERT_TRUE(BoundedBlockOn(ex(), client->ValidateAuthority(Context())).error().message.size());

  // One entry for each request that was sent, in call order. The first transaction has no compares
  // but still sends the empty array.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"/v3/kv/txn", R"({"compare":[],"success":[{"request_put":{"key":"aw==","value":"dg=="}}]})"},
      {"/v3/kv/txn",
       R"({"compare":[{"key":"aw==","target":"VERSION","result":"EQUAL","version":"0"}],)"
       R"("success":[{"request_put":{"key":"aw==","value":"dg==","lease":"7587868339862466357"}}]})"},
      {"/v3/kv/range", R"({"key":"YQ==","range_end":"Yg==","limit":"2","revision":"5"})"},
      {"/v3/kv/range", R"({"key":"YQ=="})"},
      {"/v3/lease/grant", R"({"TTL":"10"})"},
      {"/v3/lease/grant", R"({"TTL":"86400"})"},
      {"/v3/cluster/member/list", "{}"},
  };
  auto seen = g.seen();
  // The sizes must match before the loop, which uses the recorded count to index the expected
  // list.
  ASSERT_EQ(seen.size(), expected.size());
  for (std::size_t i = 0; i < seen.size(); i++) {
    SCOPED_TRACE(expected[i].first);
    EXPECT_EQ(seen[i].method, "POST");
    EXPECT_EQ(seen[i].path, expected[i].first);
    EXPECT_EQ(seen[i].content_type, "application/json");
    EXPECT_EQ(seen[i].body, expected[i].second);
  }
}

TEST_F(EndpointLoopTest, GrantNeedsALeaseId) {
  FakeGateway g(ex());
  auto client = MakeClient({g.url()});
  ASSERT_NE(client, nullptr);
  // The IDs are missing, zero, negative and a bare number. The first three decode well, so the
  // client itself has to insist on a positive ID; the last fails in decoding. Callers see the same
  // prefix for all four.
  for (const char* reply : {R"({"header":{"cluster_id":"7"},"TTL":"10"})",
                            R"({"header":{"cluster_id":"7"},"ID":"0","TTL":"10"})",
                            R"({"header":{"cluster_id":"7"},"ID":"-3","TTL":"10"})",
                            R"({"header":{"cluster_id":"7"},"ID":3,"TTL":"10"})"}) {
    SCOPED_TRACE(reply);
    // Set anew for each reply, since every grant uses up one answer and the default has no ID
    // either.
    g.Script({{200, reply}});
    auto lease = BoundedBlockOn(ex(), client->Grant(Context(), 60));
    ASSERT_FALSE(lease);
    EXPECT_EQ(lease.error().message.rfind("invalid metadata response: ", 0), 0u)
        << lease.error().message;
  }
}

TEST_F(EndpointLoopTest, VotersExcludeLearners) {
  FakeGateway g(ex());
  auto client = MakeClient({g.url()});
  ASSERT_NE(client, nullptr);
  // Left open after "members", so that each case supplies the array and the closing brace is added
  // below.
  const std::string head = R"({"header":{"cluster_id":"7"},"members":)";
  struct Case {
    std::string members;
    bool enough;
  };
  // Voters are the members not marked as learners, and three are needed. Three members with one
  // learner give two voters and fail; adding a fourth member gives three and passes. Two empty
  // objects count as two voters, still one short.
  for (const Case& c : std::vector<Case>{
           {R"([{"ID":"1"},{"ID":"2"},{"ID":"3","isLearner":true}])", false},
           {R"([{"ID":"1"},{"ID":"2"},{"ID":"3","isLearner":true},{"ID":"4"}])", true},
           {R"([{"ID":"1"},{"ID":"2"},{"ID":"3","isLearner":false}])", true},
           {R"([{},{}])", false},
           {"[]", false},
       }) {
    SCOPED_TRACE(c.members);
    g.Script({{200, head + c.members + "}"}});
    auto check = BoundedBlockOn(ex(), client->ValidateAuthority(Context()));
    EXPECT_EQ(static_cast<bool>(check), c.enough);
    if (!check) {
      EXPECT_EQ(check.error().message,
                "canonical filesystem authority requires at least three metadata voters");
    }
  }
  // A reply without the array counts as zero voters and is refused like an empty list.
  g.Script({{200, R"({"header":{"cluster_id":"7"}})"}});  // No members at all.
  EXPECT_FALSE(BoundedBlockOn(ex(), client->ValidateAuthority(Context())));
}

}  // namespace
}  // namespace qtb::fsmeta
