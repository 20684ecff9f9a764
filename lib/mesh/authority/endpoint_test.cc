// The coordinator's HTTP endpoint, served by a coordinator peer on 127.0.0.1 over a real
// three-member metadata cluster with mutual TLS (started once for this binary). Requests go
// through the test client, which accepts replies only as the space client does.
#include "mesh/authority/endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "http/multipart.h"
#include "http/server.h"
#include "mesh/authority/layout.h"
#include "mesh/authority/operations.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/authority/testing/cluster_environment.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"

namespace qtb::authority {
namespace {

using qtb::testing::BoundedBlockOn;

using record::FilesystemRequest;
using testing::ClusterFixture;
using testing::NodeIdentity;
using testing::Outcome;
using testing::Owner;
using testing::RpcClient;

// The namespace-scope initializer registers the environment before main runs the tests. GoogleTest
// takes ownership of the pointer, so nothing here deletes it.
const auto* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new testing::ClusterEnvironment());

// Bounds the tests' direct reads of the metadata cluster at 30 seconds.
Context Ctx() { return Context().WithTimeout(std::chrono::seconds(30)); }

// A request by the key's actor with the given operation and arguments, signed.
FilesystemRequest Request(const record::Key& key, std::string operation, std::string arguments,
                          std::string input_hash = "") {
  FilesystemRequest r;
  // A fresh random ID for each call, so two requests with equal arguments are still distinct
  // requests and neither is taken for a repeat of the other.
  r.id = crypto::digest(crypto::RandomKey());
  r.operation = std::move(operation);
  r.capability = key.capability;
  r.input_hash = std::move(input_hash);
  r.arguments.text = std::move(arguments);
  // Signing comes last because the signature covers the fields set above. A caller that changes a
  // field afterwards must sign again, as SpecAndReceipt does after replacing the ID, unless it
  // wants a broken signature.
  r.signature = crypto::sign(record::testing::SeedOf(key), r);
  return r;
}

// Sends only a request head that declares a body of `length` bytes, and reads the answer: how a
// server's refusal of an oversized body is seen without racing the client's write of the body
// against the server closing the connection.
Result<http::ClientResponse> DeclareOnly(const std::string& address, std::string_view path,
                                         std::string_view content_type, std::size_t length) {
  // The address is "host:port". Splitting at the last colon leaves the host for inet_pton and the
  // digits after it for the port.
  const auto colon = address.rfind(':');
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  inet_pton(AF_INET, address.substr(0, colon).c_str(), &to.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return Fail("socket");
  // Each read waits at most 10 seconds. If the server sat waiting for the undelivered body, read
  // would return -1 and the loop would end, instead of hanging the test.
  timeval wait{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    close(fd);
    return Fail("connect");
  }
  // The blank line completes the head, and no body byte follows it, so any answer must come from
  // the declared length alone.
  const std::string head = "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + address +
                           "\r\nContent-Type: " + std::string(content_type) +
                           "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
  if (write(fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
    close(fd);
    return Fail("write");
  }
  std::string got;
  char buffer[4096];
  // Ends when the peer closes, when a read fails or times out, or when the whole declared answer
  // has arrived, so a connection kept open does not cost the full timeout.
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    got.append(buffer, static_cast<std::size_t>(n));
    const auto end = got.find("\r\n\r\n");
    const auto declared = got.find("Content-Length: ");
    // The end of the head is tested first, so the length is never parsed from a half-received
    // header. The 16 skips "Content-Length: " and stoul stops at the carriage return. With the
    // head ending at 120 and a length of 45, the answer is complete at 120 + 4 + 45 = 169 bytes.
    if (end != std::string::npos && declared != std::string::npos &&
        got.size() >= end + 4 + std::stoul(got.substr(declared + 16))) {
      break;
    }
  }
  close(fd);
  const auto end = got.find("\r\n\r\n");
  // "HTTP/1.1 " takes 9 bytes and the status the next 3, so 12 bytes is the least that substr(9,
  // 3) below needs for a full status.
  if (got.size() < 12 || end == std::string::npos) return Fail("no answer: " + got);
  http::ClientResponse answer;
  answer.status = std::stoi(got.substr(9, 3));
  // The comparison with the head's end ignores a match inside the body. A missing header gives
  // npos, the largest value, which also fails the test.
  if (got.find("Content-Type: application/json") < end) {
    answer.headers.Set("Content-Type", "application/json");
  }
  answer.body = got.substr(end + 4);
  return answer;
}

// One coordinator peer ("a", served) of a two-node authority ("b" is only listed).
class EndpointTest : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp early and GoogleTest skips the test body but still runs TearDown,
  // so later members may be null there. The order matters: the server needs the peer's dispatcher,
  // and the client needs the server's address.
  void SetUp() override {
    ASSERT_NE(testing::ClusterEnvironment::fixture(), nullptr);
    // Both nodes are listed, which lets a test seal a request to b_ and send it to a_, although
    // only a_ is opened and served.
    descriptor_ = testing::DescriptorFor({a_, b_});
    auto p = testing::OpenCoordinatorPeer(
        fixture(), dir_ / "a", a_, FilesystemConfig{descriptor_, fixture().cluster->config()});
    ASSERT_TRUE(p) << p.error().message;
    peer_ = std::move(*p);
    http::ServerSettings settings;
    settings.header_limit = 65'536;
    // Port 0 lets the system choose a free port, so the real address is known only from
    // server_->address() after this call.
    auto server = http::Server::Listen(ex(), "127.0.0.1", 0, settings, peer_->Dispatcher());
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    client_ = std::make_unique<RpcClient>(ex(), "http://" + server_->address(), NodeOf(a_));
    // A direct client of the metadata cluster, used to plant and inspect keys without going
    // through the endpoint.
    raw_ = fsmeta::Client::New(fixture().cluster->config(), ex()).value();
  }
  void TearDown() override {
    // The server stops before the peer closes, since it dispatches requests into that peer. The
    // null checks cover a SetUp that stopped partway.
    if (server_) server_->CloseAndWait();
    if (peer_) BoundedBlockOn(ex(), peer_->Close());
  }

  static ClusterFixture& fixture() { return *testing::ClusterEnvironment::fixture(); }
  static Executor ex() { return fixture().executor(); }
  // Finds the descriptor's entry for an identity, the form in which sealing takes its recipient.
  // An identity that is not listed yields an empty node.
  record::FilesystemNode NodeOf(const NodeIdentity& id) const {
    for (const auto& node : descriptor_.Nodes()) {
      if (node.id == id.id()) return node;
    }
    return {};
  }

  // Registers the owner's space through the rpc route.
  void Register(const Owner& owner, bool importing = false) {
    // Fails on both kinds of refusal: no acceptable reply, and a signed reply that carries an
    // error code. The ASSERTs return only from this helper, so the calling test goes on after a
    // failure.
    auto reply = client_->Call(testing::InitializeRequest(owner, importing));
    ASSERT_TRUE(reply) << Outcome(reply);
    ASSERT_TRUE(reply->code.empty()) << Outcome(reply);
  }
  // The "sync" outcome for since: the commits' generations and the more flag, or the error.
  std::string SyncPage(const record::Key& key, std::uint64_t since) {
    auto reply = client_->Call(Request(key, "sync", R"({"since":)" + std::to_string(since) + "}"));
    if (!reply || !reply->code.empty()) return Outcome(reply);
    auto sync = json::Read<FilesystemSync>(reply->result.text);
    // A null commit list counts as undecodable, so a page with nothing to send must still carry an
    // empty list to match the expected text.
    if (!sync || !sync->commits) return "undecodable: " + reply->result.text;
    // Builds one comparable line. Commits 4 and 5 at generation 5 become "generation 5 [ 4 5 ]
    // more false", and an empty page becomes "generation 5 [ ] more false".
    std::string out = "generation " + std::to_string(sync->generation) + " [";
    for (const auto& c : *sync->commits) out += " " + std::to_string(c.generation);
    return out + " ] more " + (sync->more ? "true" : "false");
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives the peer
  // that keeps its files there, and the server goes before the peer.
  store::testdir::TestDir dir_;
  NodeIdentity a_, b_;
  record::FilesystemDescriptor descriptor_;
  std::unique_ptr<peer::Peer> peer_;
  std::unique_ptr<http::Server> server_;
  std::unique_ptr<RpcClient> client_;
  std::unique_ptr<fsmeta::Client> raw_;
};

// Everything refused before a request is opened: plain statuses with exactly {"detail"}, never
// the texts of a failed opening.
TEST_F(EndpointTest, RefusalsBeforeOpeningArePlainStatuses) {
  // This owner is never registered: the refusals below happen before any space is looked up.
  const Owner owner = testing::NewOwner(descriptor_);
  const FilesystemRequest spec = Request(owner.key, "spec", "null");
  const FilesystemRequest stage = Request(owner.key, "stage", "{}");
  // This envelope is valid for the rpc route. The ones after it each depart from what their target
  // route accepts in one respect: the node, the route label, the operation or the signature.
  const std::string to_rpc = record::filesystemSealRequest(NodeOf(a_), "/rpc", spec).value();
  const std::string to_b = record::filesystemSealRequest(NodeOf(b_), "/rpc", spec).value();
  const std::string to_stage = record::filesystemSealRequest(NodeOf(a_), "/stage", spec).value();
  const std::string stage_to_stage =
      record::filesystemSealRequest(NodeOf(a_), "/stage", stage).value();
  const std::string stage_to_rpc = record::filesystemSealRequest(NodeOf(a_), "/rpc", stage).value();
  // The copy keeps the signature made for "spec". The envelope around it is sealed properly, so it
  // is the inner signature that fails.
  FilesystemRequest forged = spec;
  forged.operation = "sync";  // The signature no longer covers the request.
  const std::string forged_env = record::filesystemSealRequest(NodeOf(a_), "/rpc", forged).value();

  // A stage form with the given parts, in order.
  auto form = [&](std::vector<std::pair<std::string, std::string>> parts) {
    http::MultipartWriter writer;
    for (auto& [name, value] : parts) writer.AddField(name, std::move(value));
    // The content type carries the boundary that separates the parts, so it has to come from the
    // same writer as the body.
    std::string type = writer.ContentType();
    return client_->PostSource(kStagePath, writer.Finish(), type);
  };
  auto get = [&](std::string path) {
    http::ClientRequest r;
    r.method = "GET";
    r.url = "http://" + server_->address() + path;
    auto client = http::Client::Make(ex(), {}).value();
    return BoundedBlockOn(ex(), client->Do(Context(), std::move(r)));
  };

  // The request is a callable and not a ready answer, so it is sent inside the loop, under the
  // trace that names its case.
  struct Case {
    std::string name;
    std::function<Result<http::ClientResponse>()> send;
    int status;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"GET rpc", [&] { return get(std::string(kRpcPath)); }, 405,
       "signed filesystem POST required"},
      {"GET elsewhere (method first)", [&] { return get("/api/mesh/v3/fs/other"); }, 405,
       "signed filesystem POST required"},
      {"POST elsewhere", [&] { return client_->Post("/api/mesh/v3/fs/other", to_rpc); }, 404,
       "unknown filesystem operation"},
      {"POST rpc/", [&] { return client_->Post("/api/mesh/v3/fs/rpc/", to_rpc); }, 404,
       "unknown filesystem operation"},
      {"rpc not an envelope", [&] { return client_->Post(kRpcPath, "{}"); }, 401,
       "invalid signed filesystem request"},
      {"rpc sealed to the other node", [&] { return client_->Post(kRpcPath, to_b); }, 401,
       "invalid signed filesystem request"},
      {"rpc sealed to the stage route", [&] { return client_->Post(kRpcPath, to_stage); }, 401,
       "invalid signed filesystem request"},
      {"rpc request signature broken", [&] { return client_->Post(kRpcPath, forged_env); }, 401,
       "invalid signed filesystem request"},
      {"rpc body one byte over",
       [&] {
         // Declares 8,454,145 bytes, the smallest length above the bound.
         return DeclareOnly(server_->address(), kRpcPath, "application/json", kMaxRpcBody + 1);
       },
       401, "invalid signed filesystem request"},
      {"stage not multipart", [&] { return client_->Post(kStagePath, stage_to_stage); }, 400,
       "invalid ciphertext stage"},
      {"stage body over its bound",
       [&] {
         // The content type is a proper multipart one, so the declared length is the only thing
         // wrong with this head. A type that is not multipart would get the same detail for
         // another reason.
         return DeclareOnly(server_->address(), kStagePath, "multipart/form-data; boundary=b",
                            kMaxStageBody + 1);
       },
       400, "invalid ciphertext stage"},
      {"stage payload first",
       [&] {
         // The request part is valid for this route, so only its position after the payload is at
         // fault.
         return form({{"payload", "x"}, {"request", stage_to_stage}});
       },
       400, "signed request must precede ciphertext"},
      {"stage without parts", [&] { return form({}); }, 400,
       "signed request must precede ciphertext"},
      {"stage request sealed to rpc",
       [&] {
         // The operation is right but the envelope is sealed to the "/rpc" label, so it must not
         // open here.
         return form({{"request", stage_to_rpc}, {"payload", "x"}});
       },
       400, "invalid signed ciphertext stage"},
      {"stage request of another operation",
       [&] {
         // The reverse of the case above: sealed to the right label, but the request inside is a
         // "spec".
         return form({{"request", to_stage}, {"payload", "x"}});
       },
       400, "invalid signed ciphertext stage"},
      {"stage request part over 8 MiB",
       [&] {
         // The part exceeds the envelope bound by one byte while the whole form stays below
         // kMaxStageBody, so the body bound is not what refuses it.
         return form(
             {{"request", std::string(record::kMaxFilesystemEnvelope + 1, ' ')}, {"payload", "x"}});
       },
       400, "invalid signed ciphertext stage"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = c.send();
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->headers.Get("Content-Type"), "application/json");
    // Compares the whole body, including the final newline, so an extra member or the text of an
    // opening error would fail the case.
    EXPECT_EQ(answer->body,
              json::Write(std::map<std::string, std::string>{{"detail", c.detail}}) + "\n");
  }
}

// Once opened, every outcome is a 200 reply signed by the node, failures with code and detail.
TEST_F(EndpointTest, OpenedRequestsGetSignedReplies) {
  const Owner owner = testing::NewOwner(descriptor_);
  const Owner unregistered = testing::NewOwner(descriptor_);
  Register(owner);
  struct Case {
    std::string name;
    FilesystemRequest request;
    std::string outcome;
  };
  const std::string unsupported = "invalid: unsupported filesystem request";
  // All of these are correctly sealed and signed, so none may end as a 401. Even "stage" sent to
  // the rpc route opens, and is then refused as an operation in a signed reply.
  const std::vector<Case> cases = {
      {"stage on rpc", Request(owner.key, "stage", "{}"), unsupported},
      {"unknown operation", Request(owner.key, "rename", "{}"), unsupported},
      {"names match exactly", Request(owner.key, "Sync", R"({"since":0})"), unsupported},
      {"sync cursor not a number", Request(owner.key, "sync", R"({"since":"1"})"),
       "invalid: invalid filesystem cursor"},
      {"sync cursor negative", Request(owner.key, "sync", R"({"since":-1})"),
       "invalid: invalid filesystem cursor"},
      {"commit arguments", Request(owner.key, "commit", "[]"),
       "invalid: invalid filesystem transaction"},
      {"initialize arguments", Request(owner.key, "initialize", R"("spec")"),
       "invalid: invalid filesystem initialization"},
      {"sync of an unregistered space", Request(unregistered.key, "sync", R"({"since":0})"),
       "unregistered: space requires an owner-certified filesystem migration"},
      {"initialize again", testing::InitializeRequest(owner),
       "exists: filesystem space already registered"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Outcome renders a failure as "code: detail", so a single string checks both.
    EXPECT_EQ(Outcome(client_->Call(c.request)), c.outcome);
  }

  // The stage route answers an opened request the same way.
  const FilesystemRequest stage = Request(owner.key, "stage", "{}");
  // The form holds the sealed request but no payload. The refusal leaves the request usable, and
  // the same one is sent again below with a chunk.
  EXPECT_EQ(Outcome(client_->Stage(stage, std::nullopt)),
            "invalid: one ciphertext payload required");
  auto staged = client_->Stage(stage, std::string(100, 'c'));
  EXPECT_TRUE(staged) << Outcome(staged);
}

// The reply's hash and signature checked by independent code: Python's hashlib over the
// request's canonical form, and Ed25519 from Python's cryptography over the reply's.
TEST_F(EndpointTest, ReplyHashAndSignatureCheckIndependently) {
  const Owner owner = testing::NewOwner(descriptor_);
  Register(owner);
  // Covers both shapes of reply. The "spec" succeeds, while cursor 9 lies ahead of generation 1,
  // where registration leaves the space, and so gives an error reply.
  for (const FilesystemRequest& request :
       {Request(owner.key, "spec", "null"), Request(owner.key, "sync", R"({"since":9})")}) {
    auto reply = client_->Call(request);
    ASSERT_TRUE(reply) << Outcome(reply);
    const std::string path = dir_ / "reply_job.json";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the script opens it.
    std::ofstream(path) << R"({"request":)" << json::Write(request) << R"(,"reply":)"
                        << json::Write(*reply) << "}";
    // Standard error is merged into the output, so a script failure shows its own message in the
    // test log.
    const std::string command = std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                                "/lib/mesh/authority/testdata/reply_check.py " + path + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    // Reads to the end of the output before pclose, so the script cannot block on a full pipe or
    // lose its reader while still writing.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, n);
    }
    EXPECT_EQ(pclose(pipe), 0) << output;
    EXPECT_EQ(output, "ok\n");
  }
}

// "sync" pages the log two commits at a time, read at the catch-up's snapshot.
TEST_F(EndpointTest, SyncPagesTheLog) {
  const Owner owner = testing::NewOwner(descriptor_);
  Register(owner);
  // Writes commits 2 to 5 straight into the cluster. Commit 1 came from the registration, so the
  // log then runs from 1 to 5.
  ASSERT_TRUE(testing::PlantLog(*raw_, ex(), owner.space(), 2, 5));
  struct Case {
    std::uint64_t since;
    std::string page;
  };
  // A page starts just after the cursor and holds at most two commits. From 1 it carries 2 and 3,
  // and 3 is below 5, so more is true. From 3 it carries 4 and 5, which reaches the generation, so
  // more is false. Cursor 6 is beyond 5 and is a conflict, not an empty page.
  const std::vector<Case> cases = {
      {5, "generation 5 [ ] more false"},
      {4, "generation 5 [ 5 ] more false"},
      {3, "generation 5 [ 4 5 ] more false"},
      {1, "generation 5 [ 2 3 ] more true"},
      {0, "generation 5 [ 1 2 ] more true"},
      {6, "conflict: client cursor is ahead of this certified authority"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.since);
    EXPECT_EQ(SyncPage(owner.key, c.since), c.page);
  }
  // Nothing to send is an empty list, never null; the "spec" field holds the owner's certificate.
  auto reply = client_->Call(Request(owner.key, "sync", R"({"since":5})"));
  ASSERT_TRUE(reply) << Outcome(reply);
  // Compares exact bytes, so the order of the members is checked along with their values.
  EXPECT_EQ(reply->result.text, R"({"spec":)" + json::Write(owner.spec) +
                                    R"(,"generation":5,"commits":[],"more":false})");

  // An idle space stays readable once the cluster is compacted at its current revision: pages
  // are not read at the generation key's (now compacted) modification revision.
  ASSERT_TRUE(testing::PutKey(*raw_, ex(), "/endpoint-test/bump", "1"));
  auto now =
      BoundedBlockOn(ex(), raw_->Range(Ctx(), ToBytes(GenerationKey(owner.space())), {}, 0, 0));
  ASSERT_TRUE(now) << now.error().message;
  // Precondition of the check: the unrelated write above moved the cluster's revision past the
  // generation key's last change. Without that gap, compacting would leave the key's own revision
  // readable.
  ASSERT_LT(now->kvs.front().mod_revision, now->header.revision);
  auto compacted = fixture().cluster->Compact(now->header.revision);
  ASSERT_TRUE(compacted) << compacted.error().message;
  // A control read at the generation key's revision. It has to fail, or the page read below would
  // prove nothing about compaction.
  auto old = BoundedBlockOn(
      ex(), raw_->Range(Ctx(), ToBytes(LogKey(owner.space(), 2)), ToBytes(LogEnd(owner.space())), 2,
                        now->kvs.front().mod_revision));
  ASSERT_FALSE(old) << "the generation's own revision is still readable";
  EXPECT_EQ(SyncPage(owner.key, 1), "generation 5 [ 2 3 ] more true");
}

// Who may "sync" while a space imports: only its owner. (Every grant reads; the read check refuses
// only revoked grants, which take effect once committed: the catch-up before the check brings
// the revocation in.)
TEST_F(EndpointTest, SyncAccessRules) {
  const Owner ready = testing::NewOwner(descriptor_);
  const Owner importing = testing::NewOwner(descriptor_);
  Register(ready);
  Register(importing, /*importing=*/true);
  const auto reader = [](const Owner& o) {
    return record::testing::Delegate(o.key, {}, std::vector<std::string>{"read"});
  };
  // Kept in a variable because the grant, the revocation and the later "sync" must all concern the
  // same key.
  const record::Key revoked = reader(ready);
  // Registration leaves the space at generation 1 and each commit raises it by one. The grant is
  // based on 1 and makes 2, the revocation is based on 2 and makes 3, which is the generation
  // expected below.
  std::uint64_t base = 1;
  for (const auto& r : {record::testing::GrantRecord(ready.key, revoked),
                        record::testing::RevokeRecord(ready.key, revoked.capability)}) {
    record::FilesystemTransaction t;
    t.base = base++;
    t.records = {r};
    auto committed = client_->Call(Request(ready.key, "commit", json::Write(t)));
    ASSERT_TRUE(committed && committed->code.empty()) << Outcome(committed);
  }
  struct Case {
    std::string name;
    record::Key key;
    std::string page;
  };
  // The unrevoked readers use newly delegated keys whose grants were never committed to the space,
  // so reading does not depend on a recorded grant.
  const std::vector<Case> cases = {
      {"owner, ready", ready.key, "generation 3 [ ] more false"},
      {"reader, ready", reader(ready), "generation 3 [ ] more false"},
      {"revoked reader, ready", revoked, "permission: this key has been revoked"},
      {"owner, importing", importing.key, "generation 1 [ ] more false"},
      {"reader, importing", reader(importing), "migration: filesystem migration is in progress"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cursor is each space's current generation, 3 or 1, so a permitted caller gets an empty
    // page and the cases differ only by access.
    EXPECT_EQ(SyncPage(c.key, c.key.capability.Space() == ready.space() ? 3 : 1), c.page);
  }
}

// "spec" and "receipt": what a client reads before it writes.
TEST_F(EndpointTest, SpecAndReceipt) {
  const Owner owner = testing::NewOwner(descriptor_);
  const Owner legacy = testing::NewOwner(descriptor_);
  const std::string input = crypto::digest(std::string_view("input"));
  // The input hash given here is what the receipt lookups below are matched against.
  const FilesystemRequest init = testing::InitializeRequest(owner, false, input);
  auto registered = client_->Call(init);
  ASSERT_TRUE(registered && registered->code.empty()) << Outcome(registered);

  // A space without a certificate whose records this node holds: every revision counts.
  const record::Record first = record::testing::NewFile(legacy.key);
  const record::Record second = record::testing::Next(first, legacy.key);
  const record::Record other = record::testing::NewFile(owner.key);
  // Two revisions of one file in the legacy space and one record in the owner's space. The legacy
  // answer must be 2: revisions count separately, and the other space's record does not count.
  ASSERT_TRUE(peer_->store().ApplyBatch({first, second, other}, /*replication=*/true));

  const FilesystemSpace space{owner.spec, std::string(kStatusReady)};
  const std::string reader_spec =
      Outcome(client_->Call(Request(record::testing::Delegate(owner.key, {}), "spec", "null")));
  EXPECT_EQ(reader_spec, "ok " + json::Write(SpecResult{descriptor_, space}));
  EXPECT_EQ(Outcome(client_->Call(Request(legacy.key, "spec", "null"))),
            "ok " + json::Write(LegacySpecResult{descriptor_, 2}));

  // A receipt lookup under the request's ID: found by the same input, missed by another ID.
  FilesystemRequest again = Request(owner.key, "receipt", "null", input);
  again.id = init.id;
  // Request signed the random ID it had chosen, so replacing the ID calls for a new signature.
  again.signature = crypto::sign(record::testing::SeedOf(owner.key), again);
  auto found = client_->Call(again);
  ASSERT_TRUE(found) << Outcome(found);
  // The receipt repeats the commit byte for byte as the registration returned it.
  EXPECT_EQ(found->result.text, R"({"commit":)" + registered->result.text + R"(,"found":true})");
  // An unknown ID is not an error: the reply succeeds with found false and an empty commit whose
  // lists are null.
  EXPECT_EQ(Outcome(client_->Call(Request(owner.key, "receipt", "null"))),
            R"(ok {"commit":{"space":"","generation":0,"request_id":"","request_hash":"",)"
            R"("records":null,"heads":null},"found":false})");
  // Takes the registration's ID but gives no input hash, so it differs from the stored receipt and
  // is refused instead of being answered as found.
  FilesystemRequest reused = Request(owner.key, "receipt", "null");
  reused.id = init.id;
  reused.signature = crypto::sign(record::testing::SeedOf(owner.key), reused);
  EXPECT_EQ(Outcome(client_->Call(reused)),
            "invalid: request identity was reused for different input");
}

}  // namespace
}  // namespace qtb::authority
