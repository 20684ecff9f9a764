// The client end of the filesystem RPC against scripted coordinators: each check of a reply
// broken alone, the failover rules, the bounded reply, and certificate discovery through
// announcements of real peers.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/space/client.h"
#include "mesh/space/testing/scripted_coordinator.h"
#include "mesh/store/testing/store_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

using testing::ScriptedCoordinator;
using testing::SignedReply;

// Puts a result into one string, "ok " with the raw JSON or "code: message", so that a table of
// cases can state code and message in a single comparison.
std::string Outcome(const Result<json::Raw>& r) {
  if (r) return "ok " + r->text;
  return std::string(record::filesystemErrorCode(r.error())) + ": " + r.error().message;
}

// Three scripted coordinators and one real peer, with no client yet: each test opens its own
// through Open, for the descriptor it needs. Scripts may be replaced between calls, while the
// request IDs and operations a coordinator has recorded keep adding up, so tests compare counts
// before and after.
class RpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* c : {&a_, &b_, &c_}) ASSERT_TRUE(c->ok());
    auto peer = h_.Open(h_.Config());
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto env = ClientEnv::Make(ex());
    ASSERT_TRUE(env) << env.error().message;
    env_ = *env;
    env_->log_sink = [](std::string_view) {};
  }
  void TearDown() override {
    // Null when SetUp stopped early, or when a test that reopens the peer failed between closing
    // the old one and getting the new one.
    if (peer_) h_.Close(*peer_);
  }
  Executor ex() { return h_.runtime().executor(); }

  // The order of the list matters: the tests count on the first node being asked first and on
  // failover going down the list.
  record::FilesystemDescriptor Descriptor(const std::vector<const ScriptedCoordinator*>& nodes) {
    std::vector<record::testing::Coordinator> list;
    for (const auto* n : nodes) list.push_back(n->self());
    return record::testing::DescriptorOf(list);
  }
  // A client of a new space certified to the descriptor (none: an uncertified key).
  std::shared_ptr<Client> Open(const std::optional<record::FilesystemDescriptor>& d,
                               record::Key* key_out = nullptr) {
    record::Key key = record::NewKey({});
    if (d) key = record::WithFilesystemAuthority(key, json::Write(*d)).value();
    // Copied after the certificate is added, so the caller holds the very key the client is opened
    // with.
    if (key_out) *key_out = key;
    auto client = qtb::testing::BoundedBlockOn(ex(), NewClient(*peer_, record::Encode(key), env_));
    // A function that returns a value cannot use ASSERT, so a failure is recorded here and null is
    // returned; callers assert on the pointer before using it.
    EXPECT_TRUE(client) << client.error().message;
    return client ? *client : nullptr;
  }
  // Goes through the whole call with its failover, unlike FilesystemRoundTrip, which the tests use
  // to see the exchange with a single node.
  Result<json::Raw> Call(Client& client, const record::FilesystemRequest& request,
                         Context ctx = Context().WithTimeout(std::chrono::seconds(60))) {
    return qtb::testing::BoundedBlockOn(ex(), client.FilesystemCall(ctx, request));
  }

  // The harness is declared first and so destroyed last, as the coordinators and the peer run on
  // its runtime.
  peer::testing::PeerHarness h_;
  ScriptedCoordinator a_{h_.runtime().executor()};
  ScriptedCoordinator b_{h_.runtime().executor()};
  ScriptedCoordinator c_{h_.runtime().executor()};
  std::unique_ptr<peer::Peer> peer_;
  std::shared_ptr<ClientEnv> env_;
};

// Each case spoils one thing in the answer of a. The exchange with a alone shows which error that
// gives, and the full call then shows that the error is passed over and b is asked.
TEST_F(RpcTest, EveryBrokenReplyCheckMovesTheCallToTheNextNode) {
  auto client = Open(Descriptor({&a_, &b_}));
  ASSERT_TRUE(client);
  b_.SetScript([this](const record::FilesystemRequest& r) -> Task<http::Response> {
    co_return b_.Ok(r, R"({"from":"b"})");
  });
  using Break = std::function<http::Response(const record::FilesystemRequest&)>;
  // Starts from a reply that is right for the request at hand and applies one change. The
  // functions are captured by value because the returned Break is called long after with has
  // returned.
  const auto with = [this](std::function<void(record::FilesystemReply&)> change,
                           bool resign = true) -> Break {
    return [this, change, resign](const record::FilesystemRequest& r) {
      auto reply = SignedReply(a_.self(), r, R"({"from":"a"})");
      change(reply);
      // Signed again after the change, so that the changed member is the only fault. Otherwise the
      // signature check would refuse every case and the other checks would go untested. The broken
      // signature case passes false to keep its damage.
      if (resign) reply.signature = crypto::sign(a_.self().seed, reply);
      return ScriptedCoordinator::Answer(reply);
    };
  };
  const std::string verification =
      "unavailable: filesystem reply failed pinned identity or request verification";
  const struct {
    const char* name;
    Break answer;
    std::string a_outcome;  // What the exchange with a alone gives.
  } cases[] = {
      {"not a reply", [](const auto&) { return http::Response::Json(200, "[1,2]"); }, verification},
      {"version 2", with([](auto& r) { r.version = 2; }), verification},
      {"another request ID", with([](auto& r) { r.id = crypto::digest(std::string_view("x")); }),
       verification},
      {"another node ID", with([this](auto& r) { r.node_id = b_.node().id; }), verification},
      {"another request hash",
       with([](auto& r) { r.request_hash = crypto::digest(std::string_view("y")); }), verification},
      {"a broken signature",
       with([](auto& r) { r.signature[5] = r.signature[5] == 'A' ? 'B' : 'A'; }, false),
       verification},
      {"signed by another member",
       [this](const auto& r) {
         // The reply is made with the identity of b, a member of the same descriptor, and answers
         // this very request. It is still refused, because the node asked was a.
         return ScriptedCoordinator::Answer(SignedReply(b_.self(), r, "{}"));
       },
       verification},
      {"503",
       [](const auto&) {
         return http::Response::Detail(503, "filesystem authority is not configured");
       },
       "unavailable: filesystem coordinator returned HTTP 503"},
      {"405",
       [](const auto&) { return http::Response::Detail(405, "signed filesystem POST required"); },
       "unavailable: filesystem coordinator returned HTTP 405"},
      {"307 to the second node",
       [this](const auto&) {
         http::Response r;
         // The redirect is not followed: the status itself becomes the error, and b is reached
         // only by the failover of the call.
         r.status = 307;
         r.headers.Set("Location", b_.node().url + "/api/mesh/v3/fs/rpc");
         return r;
       },
       "unavailable: filesystem coordinator returned HTTP 307"},
      {"its own unavailable",
       [this](const auto& r) { return a_.Failure(r, "unavailable", "metadata cluster down"); },
       "unavailable: metadata cluster down"},
  };
  for (const auto& c : cases) {
    a_.SetScript([answer = c.answer](const record::FilesystemRequest& r) -> Task<http::Response> {
      co_return answer(r);
    });
    // One request serves both exchanges below, so the ID recorded by each node can be compared
    // with it.
    const auto request = client->FilesystemRequest("spec", json::Raw{"{}"});
    // The exchange with a alone.
    auto alone = qtb::testing::BoundedBlockOn(
        ex(), client->FilesystemRoundTrip(Context().WithTimeout(std::chrono::seconds(60)),
                                          a_.node(), request, "/rpc", "application/json", ""));
    EXPECT_EQ(Outcome(alone), c.a_outcome) << c.name;
    // The call: b answers, and both saw the one request ID.
    const auto a_before = a_.ids().size(), b_before = b_.ids().size();
    EXPECT_EQ(Outcome(Call(*client, request)), R"(ok {"from":"b"})") << c.name;
    // Exactly one more on each side: a is not tried again before b is asked. The assertion also
    // makes the calls to back() below valid.
    ASSERT_EQ(a_.ids().size(), a_before + 1) << c.name;
    ASSERT_EQ(b_.ids().size(), b_before + 1) << c.name;
    // Failover sends the same request on and does not make a new one. A fresh ID per node would
    // look like separate requests to the coordinators.
    EXPECT_EQ(a_.ids().back(), request.id) << c.name;
    EXPECT_EQ(b_.ids().back(), request.id) << c.name;
  }
}

// An answer with "unavailable" moves the call on, as the table above shows. These five codes are
// the coordinator's verdict on the request, so code and detail reach the caller unchanged.
TEST_F(RpcTest, AnAnswerWithAnotherCodeIsFinal) {
  auto client = Open(Descriptor({&a_, &b_}));
  ASSERT_TRUE(client);
  for (const char* code : {"conflict", "permission", "invalid", "exists", "limit"}) {
    a_.SetScript([this, code](const record::FilesystemRequest& r) -> Task<http::Response> {
      co_return a_.Failure(r, code, std::string("detail of ") + code);
    });
    EXPECT_EQ(Outcome(Call(*client, client->FilesystemRequest("commit", json::Raw{"{}"}))),
              std::string(code) + ": detail of " + code);
  }
  // Counted once for all five calls, as b starts with an empty list.
  EXPECT_EQ(b_.ids().size(), 0u) << "the second node is never asked";
  // The result decodes into the caller's type.
  a_.SetScript([this](const record::FilesystemRequest& r) -> Task<http::Response> {
    co_return a_.Ok(r, R"({"found":true,"commit":{"space":"s","generation":7}})");
  });
  auto receipt = qtb::testing::BoundedBlockOn(
      ex(), client->FilesystemCallFor<record::ReceiptResult>(
                Context().WithTimeout(std::chrono::seconds(60)),
                client->FilesystemRequest("receipt", json::Raw{"{}"})));
  ASSERT_TRUE(receipt) << receipt.error().message;
  EXPECT_TRUE(receipt->found);
  EXPECT_EQ(receipt->commit.generation, 7u);
}

// Tests both sides of the limit: a body of exactly kMaxReplyBody bytes is read, and one byte more
// makes the node count as unavailable.
TEST_F(RpcTest, TheReplyIsBoundedAtSixtyFourMebibytes) {
  auto client = Open(Descriptor({&a_, &b_}));
  ASSERT_TRUE(client);
  // A signed reply whose body is exactly `size` bytes: a JSON string result padded to fit.
  const auto sized = [this](const record::FilesystemRequest& r, std::size_t size) {
    // The empty JSON string is two quotes, so base is the size of the whole reply without padding.
    auto reply = SignedReply(a_.self(), r, "\"\"");
    const std::size_t base = json::Write(reply).size();
    // The padding goes between the quotes already counted in base, and an x needs no escaping, so
    // each adds one byte. With a base of 600 and a size of 67108864, 67108264 of them are needed.
    reply.result.text = "\"" + std::string(size - base, 'x') + "\"";
    // The result has changed, so the reply is signed again. The new signature has the length of
    // the old one, which keeps the size exact.
    reply.signature = crypto::sign(a_.self().seed, reply);
    return ScriptedCoordinator::Answer(reply);
  };
  b_.SetScript([this](const record::FilesystemRequest& r) -> Task<http::Response> {
    co_return b_.Ok(r, R"("b")");
  });
  for (const std::size_t size : {kMaxReplyBody, kMaxReplyBody + 1}) {
    a_.SetScript([&sized, size](const record::FilesystemRequest& r) -> Task<http::Response> {
      auto answer = sized(r, size);
      // Checks the arithmetic of sized itself: a body off by one byte would test the wrong side of
      // the limit.
      EXPECT_EQ(answer.body.size(), size);
      co_return answer;
    });
    const auto request = client->FilesystemRequest("sync", json::Raw{R"({"since":0})"});
    auto result = Call(*client, request);
    ASSERT_TRUE(result) << Outcome(result);
    if (size == kMaxReplyBody) {
      // The result is smaller than the body by the other members of the reply, which take less
      // than 1024 bytes.
      EXPECT_GT(result->text.size(), kMaxReplyBody - 1024) << "exactly 64 MiB is believed";
      EXPECT_EQ(b_.ids().size(), 0u);
    } else {
      // One byte more is an untrusted answer: the next node is asked with the same request.
      EXPECT_EQ(result->text, R"("b")");
      // Compares the whole list, so it also shows that b was asked just once and with the ID that
      // a had seen.
      EXPECT_EQ(b_.ids(), std::vector<std::string>{request.id});
    }
  }
  // The call above hid the reason by moving on to b. The direct exchange brings it out.
  a_.SetScript([&sized](const record::FilesystemRequest& r) -> Task<http::Response> {
    co_return sized(r, kMaxReplyBody + 1);
  });
  auto alone = qtb::testing::BoundedBlockOn(
      ex(), client->FilesystemRoundTrip(Context().WithTimeout(std::chrono::seconds(60)), a_.node(),
                                        client->FilesystemRequest("spec", json::Raw{"{}"}), "/rpc",
                                        "application/json", ""));
  EXPECT_EQ(Outcome(alone), "unavailable: filesystem reply exceeds its bounded size");
}

// The two nodes fail with different statuses, 503 and then 502, so the error shows which one is
// kept: that of the last node asked.
TEST_F(RpcTest, EveryNodeUnavailableGivesTheLastError) {
  auto client = Open(Descriptor({&a_, &b_}));
  ASSERT_TRUE(client);
  a_.SetScript([](const record::FilesystemRequest&) -> Task<http::Response> {
    co_return http::Response::Detail(503, "x");
  });
  b_.SetScript([](const record::FilesystemRequest&) -> Task<http::Response> {
    co_return http::Response::Detail(502, "y");
  });
  EXPECT_EQ(Outcome(Call(*client, client->FilesystemRequest("spec", json::Raw{"{}"}))),
            "unavailable: filesystem coordinator returned HTTP 502");
  // A context that has ended asks nobody.
  Context ended = Context().WithCancel();
  // Cancelled before the call starts, so the error comes from the context and not from an exchange
  // cut short.
  ended.Cancel();
  const auto before = a_.ids().size();
  EXPECT_EQ(Outcome(Call(*client, client->FilesystemRequest("spec", json::Raw{"{}"}), ended)),
            "unavailable: context cancelled");
  EXPECT_EQ(a_.ids().size(), before);
}

// Both requests have the same operation and arguments, so the ID is what tells them apart.
TEST_F(RpcTest, RequestsAreSignedByTheKeyWithFreshIDs) {
  record::Key key;
  auto client = Open(Descriptor({&a_, &b_}), &key);
  ASSERT_TRUE(client);
  const auto one = client->FilesystemRequest("sync", json::Raw{R"({"since":3})"});
  const auto two = client->FilesystemRequest("sync", json::Raw{R"({"since":3})"});
  EXPECT_NE(one.id, two.id);
  EXPECT_TRUE(IsHex32(one.id));
  EXPECT_TRUE(one.input_hash.empty());
  EXPECT_TRUE(record::Validate(one)) << "version, ID, capability and the actor's signature";
  // The request carries the key's full capability, against which the signature is checked.
  EXPECT_TRUE(crypto::same(one.capability, key.capability));
  EXPECT_EQ(one.arguments.text, R"({"since":3})");
}

// ---- Authority choice -------------------------------------------------------------------------

// A stand-in coordinator role for a real peer: it announces descriptor; its routes are unused.
class AnnouncedCoordinator final : public peer::Coordinator {
 public:
  explicit AnnouncedCoordinator(record::FilesystemDescriptor d) : d_(std::move(d)) {}
  const record::FilesystemDescriptor& Descriptor() const override { return d_; }
  // Answers 503 if it is ever reached; the tests need only the descriptor from this role.
  http::Route FilesystemRoute(const http::Request&) override {
    return http::MakeRoute([](http::Request) -> Task<http::Response> {
      co_return http::Response::Detail(503, "filesystem authority is not configured");
    });
  }
  Task<Result<std::uint64_t>> Sync(Context, std::string) override { co_return 0; }
  void CloseIdleConnections() override {}

 private:
  record::FilesystemDescriptor d_;
};

// Clients here are opened with uncertified keys, so they have to find their authority. Real peers
// announce descriptors to the client's peer, while the coordinators named in those descriptors are
// the scripted ones, whose request counts show who was asked.
class DiscoveryTest : public RpcTest {
 protected:
  // A peer served on 127.0.0.1 announcing d, known to the client's peer.
  void Announce(const record::FilesystemDescriptor& d) {
    // Every announcer has a harness of its own. Both are held by pointer, so they stay where they
    // are when the vectors grow on the next call.
    auto& h = harnesses_.emplace_back(std::make_unique<peer::testing::PeerHarness>());
    peer::PeerConfig config = h->Config();
    config.durable = true;
    // The factory keeps its own copy of the descriptor, as it may run after the caller's argument
    // is gone.
    config.coordinator = [d](peer::Peer&) -> Result<std::unique_ptr<peer::Coordinator>> {
      return std::unique_ptr<peer::Coordinator>(new AnnouncedCoordinator(d));
    };
    auto& served =
        announcers_.emplace_back(std::make_unique<peer::testing::ServedPeer>(*h, config));
    ASSERT_TRUE(served->ok()) << served->error();
    // The announcing peer is told the URL it is served at, and the client's peer is then pointed
    // to the same one.
    served->peer().SetURL(served->url());
    peer_->AddPeers({served->url()});
  }
  // The served peers were built on the harnesses and go first. The client's own peer is closed
  // last, by the base class.
  void TearDown() override {
    announcers_.clear();
    harnesses_.clear();
    RpcTest::TearDown();
  }
  // What a node answers to the certificate query for a space it holds (none: an unregistered
  // space).
  static std::string SpecAnswer(const record::FilesystemDescriptor& d,
                                const std::optional<record::FilesystemSpec>& spec) {
    // The two shapes a node can answer with: the descriptor with a count of 0 older records for an
    // unknown space, or the descriptor with the certificate and a ready status.
    if (!spec) return json::Write(record::LegacySpecResult{d, 0});
    return json::Write(record::SpecResult{d, record::FilesystemSpace{*spec, "ready"}});
  }
  // The script outlives this call, so it owns the answer; the node is a fixture member and can be
  // held by reference.
  void Serve(ScriptedCoordinator& node, std::string answer) {
    node.SetScript([&node, answer](const record::FilesystemRequest& r) -> Task<http::Response> {
      co_return node.Ok(r, answer);
    });
  }
  // The owner certificate key would carry for d.
  static record::FilesystemSpec SpecOf(const record::Key& key,
                                       const record::FilesystemDescriptor& d) {
    // Works on a certified copy and takes only the certificate from it. The key passed in stays
    // uncertified, so the client can learn the certificate only from a coordinator.
    return json::Read<record::FilesystemSpec>(
               record::WithFilesystemAuthority(key, json::Write(d)).value().filesystem.text)
        .value();
  }
  Result<record::FilesystemDescriptor> Choose(Client& client) {
    return qtb::testing::BoundedBlockOn(
        ex(), client.FilesystemDescriptor(Context().WithTimeout(std::chrono::seconds(60))));
  }

  // Declared before the announcers, so that even without TearDown the harnesses would be destroyed
  // after the peers built on them.
  std::vector<std::unique_ptr<peer::testing::PeerHarness>> harnesses_;
  std::vector<std::unique_ptr<peer::testing::ServedPeer>> announcers_;
};

TEST_F(DiscoveryTest, OneDescriptorAnnouncedTwiceIsAskedOnceAndItsCertificateCached) {
  const auto d = Descriptor({&a_, &b_});
  record::Key key;
  auto client = Open(std::nullopt, &key);
  ASSERT_TRUE(client);
  const auto spec = SpecOf(key, d);
  Serve(a_, SpecAnswer(d, spec));
  // Two peers announce equal descriptors. The single "spec" counted below shows that they are
  // treated as one candidate and not asked for twice.
  Announce(d);
  Announce(d);
  auto chosen = Choose(*client);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_TRUE(crypto::same(*chosen, d));
  EXPECT_EQ(a_.operations(), std::vector<std::string>{"spec"});
  // The answer of a settles the descriptor, so its second node is left alone.
  EXPECT_TRUE(b_.ids().empty());
  ASSERT_TRUE(client->Spec());
  EXPECT_TRUE(crypto::same(*client->Spec(), spec));
  // With the certificate cached, choosing sends nothing.
  ASSERT_TRUE(Choose(*client));
  EXPECT_EQ(a_.ids().size(), 1u);
}

// Each descriptor is asked through its own first node, a or c. What has to agree is the
// certificates that come back, not the descriptors that led to them.
TEST_F(DiscoveryTest, CertificatesOfTwoDescriptorsMustAgree) {
  const auto d1 = Descriptor({&a_, &b_});
  const auto d2 = Descriptor({&c_, &b_});
  record::Key key;
  auto client = Open(std::nullopt, &key);
  ASSERT_TRUE(client);
  const auto spec_of = [&key](const record::FilesystemDescriptor& d) { return SpecOf(key, d); };
  // Both coordinators return the one certificate (of d1): accepted.
  Serve(a_, SpecAnswer(d1, spec_of(d1)));
  // This node presents d2 as its descriptor but returns the owner's certificate for d1. The choice
  // follows the certificate, so d1 is chosen although d2 was announced too.
  Serve(c_, SpecAnswer(d2, spec_of(d1)));
  Announce(d1);
  Announce(d2);
  auto chosen = Choose(*client);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_TRUE(crypto::same(*chosen, d1));
  EXPECT_EQ(a_.ids().size(), 1u);
  EXPECT_EQ(c_.ids().size(), 1u);

  // Two different certificates: "conflict", nothing cached.
  auto second = Open(std::nullopt, &key);
  ASSERT_TRUE(second);
  Serve(a_, SpecAnswer(d1, spec_of(d1)));
  Serve(c_, SpecAnswer(d2, spec_of(d2)));
  auto conflicting = Choose(*second);
  ASSERT_FALSE(conflicting);
  EXPECT_EQ(std::string(record::filesystemErrorCode(conflicting.error())), "conflict");
  EXPECT_EQ(conflicting.error().message,
            "owner certified multiple authorities; use an authority-bound space key");
  EXPECT_EQ(second->Spec(), nullptr);
}

// Separates two things that look alike: a node that answers "not registered" decides for its
// descriptor, while a node that fails leaves the decision to the next.
TEST_F(DiscoveryTest, TheFirstNodeThatAnswersDecidesForItsDescriptor) {
  const auto d = Descriptor({&a_, &b_});
  record::Key key;
  auto client = Open(std::nullopt, &key);
  ASSERT_TRUE(client);
  const auto spec = SpecOf(key, d);
  // a does not know the space; b would have it but is never asked.
  Serve(a_, SpecAnswer(d, std::nullopt));
  Serve(b_, SpecAnswer(d, spec));
  Announce(d);
  auto chosen = Choose(*client);
  ASSERT_FALSE(chosen);
  EXPECT_EQ(Outcome(Result<json::Raw>(Fail(chosen.error()))),
            "unavailable: no filesystem authority is reachable with an owner certificate; "
            "configure a trusted authority before creating a space");
  // The certificate was one request away, at b, but the answer of a had already settled the
  // descriptor.
  EXPECT_TRUE(b_.ids().empty());

  // A first node that fails is passed over: the second answers for the descriptor. A
  // certificate of another space (another root) is not accepted.
  a_.SetScript([](const record::FilesystemRequest&) -> Task<http::Response> {
    co_return http::Response::Detail(503, "down");
  });
  auto found = Choose(*client);
  ASSERT_TRUE(found) << found.error().message;
  // One request in total: none from the first choice and one from this one, after a returned 503.
  EXPECT_EQ(b_.ids().size(), 1u);

  // A new key means another root, while b still serves the certificate of the first client's
  // space. It is well signed but belongs to another owner, so nothing is cached.
  auto stranger = Open(std::nullopt);
  ASSERT_TRUE(stranger);
  auto refused = Choose(*stranger);
  ASSERT_FALSE(refused);
  EXPECT_EQ(stranger->Spec(), nullptr);
}

// Three ways in which the node itself already knows an authority. Each gives the descriptor
// without a request, but none is a certificate of this client's space, so Spec stays null.
TEST_F(DiscoveryTest, TrustedAuthoritiesAreUsedWithoutBeingStored) {
  const auto d = Descriptor({&a_, &b_});
  const struct {
    const char* name;
    std::function<void(peer::PeerConfig&)> configure;
    bool pull_other_space;  // The journal holds another space certified to d.
  } cases[] = {
      {"configured", [&d](peer::PeerConfig& c) { c.authority = d; }, false},
      {"own coordinator",
       [&d](peer::PeerConfig& c) {
         c.durable = true;
         c.coordinator = [d](peer::Peer&) -> Result<std::unique_ptr<peer::Coordinator>> {
           return std::unique_ptr<peer::Coordinator>(new AnnouncedCoordinator(d));
         };
       },
       false},
      {"another space pulled", [](peer::PeerConfig&) {}, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The authority is part of the peer's configuration, so each case needs a peer of its own. The
    // client of the previous round is already gone, as it was local to the loop body.
    h_.Close(*peer_);
    peer_.reset();
    peer::PeerConfig config = h_.Config();
    // A directory per case, node-0 to node-2, keeps the journal of one case from serving as the
    // source of trust in another.
    config.root = h_ / ("node-" + std::to_string(n++));
    c.configure(config);
    auto peer = h_.Open(config);
    ASSERT_TRUE(peer) << c.name << ": " << peer.error().message;
    peer_ = std::move(*peer);
    if (c.pull_other_space) {
      // Generation 1 of a different space certified to d, without records: its certificate in the
      // journal is all this case needs.
      const auto other = store::testing::NewCertifiedSpace(d);
      ASSERT_TRUE(peer_->store().ApplyCanonical(store::testing::Commit(other, 1, {}, {})));
    }
    auto client = Open(std::nullopt);
    ASSERT_TRUE(client);
    auto chosen = Choose(*client);
    ASSERT_TRUE(chosen) << c.name << ": " << chosen.error().message;
    EXPECT_TRUE(crypto::same(*chosen, d)) << c.name;
    EXPECT_EQ(client->Spec(), nullptr) << c.name << ": not remembered";
  }
  // Counted over all three cases: the coordinators named in d are never contacted.
  EXPECT_TRUE(a_.ids().empty());
  EXPECT_TRUE(b_.ids().empty());
}

// Which attestation answers count for a record: only a receipt for this very revision, signed by
// the node that was asked. Whatever each node's failure, too few receipts is "durability".
TEST_F(RpcTest, StagingCountsOnlyTheAskedNodesReceiptForThisRevision) {
  record::Key key;
  auto client = Open(Descriptor({&a_, &b_, &c_}), &key);
  ASSERT_TRUE(client);
  const record::Record file = record::testing::NewFile(key);
  // A second file of the same key: its receipts are properly signed and fail only because they
  // name another revision.
  const record::Record other = record::testing::NewFile(key);
  // A receipt for manifest signed by node `by`.
  const auto receipt = [&](const ScriptedCoordinator& by, const record::Record& r) {
    record::FilesystemReceipt out;
    out.manifest = r.Hash();
    out.hash = out.manifest;
    out.space = key.capability.Space();
    out.size = 33;
    out.node_id = by.node().id;
    // Signed last, when all the other members are set, since the signature covers them.
    out.signature = crypto::sign(by.self().seed, out);
    return json::Write(record::Attestation{out, {}});
  };
  using Answer =
      std::function<http::Response(ScriptedCoordinator&, const record::FilesystemRequest&)>;
  const struct {
    const char* name;
    Answer answer;
    std::string outcome;
    // Two receipts are enough, so a good run stops after a and b with {1, 1, 0}. When an answer
    // does not count, the next node is asked, and a failed run has tried all three.
    std::vector<std::size_t> asked;  // "attest" requests seen by a, b and c.
  } cases[] = {
      {"each node its own receipt",
       [&](ScriptedCoordinator& n, const auto& r) { return n.Ok(r, receipt(n, file)); },
       "ok 2",
       {1, 1, 0}},
      {"a receipt for another record",
       [&](ScriptedCoordinator& n, const auto& r) { return n.Ok(r, receipt(n, other)); },
       "durability",
       {1, 1, 1}},
      {"another node's receipt",
       [&](ScriptedCoordinator& n, const auto& r) {
         // Node a hands out the receipt of b, and both b and c hand out that of a. Each is validly
         // signed for the right record, but not by the node that was asked.
         return n.Ok(r, receipt(&n == &a_ ? b_ : a_, file));
       },
       "durability",
       {1, 1, 1}},
      {"permission refused everywhere",
       [](ScriptedCoordinator& n, const auto& r) {
         // A plain call would end at this code. Staging goes on to the other nodes and reports the
         // shortage of receipts instead of the refusal.
         return n.Failure(r, "permission", "this key does not allow update");
       },
       "durability",
       {1, 1, 1}},
      {"an unreadable attestation",
       [](ScriptedCoordinator& n, const auto& r) { return n.Ok(r, "[]"); },
       "durability",
       {1, 1, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> asked;
    for (ScriptedCoordinator* n : {&a_, &b_, &c_}) {
      // The operations of earlier cases stay in the list, so the requests of this case are the
      // growth since here.
      const std::size_t before = n->operations().size();
      n->SetScript([n, &c](const record::FilesystemRequest& r) -> Task<http::Response> {
        co_return c.answer(*n, r);
      });
      asked.push_back(before);
    }
    auto staged = qtb::testing::BoundedBlockOn(
        ex(), client->StageFilesystem(Context().WithTimeout(std::chrono::seconds(60)), {file}, {}));
    if (staged) {
      EXPECT_EQ("ok " + std::to_string(staged->size()), c.outcome);
      // Every returned receipt names the staged revision, not just the right number of them.
      for (const auto& got : *staged) EXPECT_EQ(got.manifest, file.Hash());
    } else {
      EXPECT_EQ(record::filesystemErrorCode(staged.error()), c.outcome) << staged.error().message;
      if (c.outcome == "durability") {
        EXPECT_EQ(staged.error().message,
                  "encrypted payload lacks independent durable manifest acknowledgments");
      }
    }
    std::size_t i = 0;
    for (ScriptedCoordinator* n : {&a_, &b_, &c_}) {
      EXPECT_EQ(n->operations().size() - asked[i], c.asked[i]) << "node " << i;
      ++i;
    }
  }

  // A previous revision this node does not hold: every chunk is new and attested. Without
  // anything to attest, the descriptor is still chosen (and nothing is sent).
  record::Record unknown_previous = record::testing::Next(file, key);
  unknown_previous.previous = crypto::digest(std::string_view("a revision never seen here"));
  // The new previous hash is part of what is signed, so the record is signed again; otherwise it
  // would be invalid for a reason this case is not about.
  record::testing::Resign(unknown_previous, key);
  for (ScriptedCoordinator* n : {&a_, &b_, &c_}) {
    n->SetScript([n, &receipt,
                  &unknown_previous](const record::FilesystemRequest& r) -> Task<http::Response> {
      co_return n->Ok(r, receipt(*n, unknown_previous));
    });
  }
  const std::size_t before = a_.operations().size();
  auto staged = qtb::testing::BoundedBlockOn(
      ex(), client->StageFilesystem(Context().WithTimeout(std::chrono::seconds(60)),
                                    {unknown_previous}, {}));
  ASSERT_TRUE(staged) << staged.error().message;
  // Two receipts as in the good case above: the missing previous revision does not make staging
  // fail.
  EXPECT_EQ(staged->size(), 2u);
  EXPECT_EQ(a_.operations().size(), before + 1);
  const record::Record folder =
      record::testing::NewItem(key, "folder", {record::testing::FolderID()});
  staged = qtb::testing::BoundedBlockOn(
      ex(), client->StageFilesystem(Context().WithTimeout(std::chrono::seconds(60)), {folder}, {}));
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->empty());
  // Still the count after the file's attestation: staging the folder succeeded with no receipts
  // and sent a nothing.
  EXPECT_EQ(a_.operations().size(), before + 1);
}

}  // namespace
}  // namespace qtb::space
