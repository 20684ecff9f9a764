// The host pass-through, the release fetch, the storage report, health and the metrics sink, in
// process: the node under test is a real peer (network "disabled") with its local API and peer
// routes on one listener on 127.0.0.1, as the node program serves them, its space refreshed
// against scripted coordinators. The desktop host is a Python stdlib server
// (testdata/fake_host.py) that logs what it receives; the other peers are node programs started
// with "--store-only", made known through "/api/mesh/local/peers" or, for releases, each behind a
// small front that passes "/api/mesh/v2/" to the node (so that discovery verifies it) and
// answers "/api/mobile/release*" itself.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <fstream>
#include <future>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/api/testing/host_testing.h"
#include "mesh/api/testing/node_program.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/testing/scripted_coordinator.h"
#include "meshnet/policy.h"
#include "runtime/testing/block_on.h"
#include "tests/process/child_process.h"

namespace qtb::api {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using qtb::testing::BoundedBlockOn;
using testing::Front;
using testing::FrontScript;
using testing::NodeProgram;
using namespace std::chrono_literals;

// Everything the peer sends until it closes the connection; ec holds how the reading ended. Each
// read is bounded by the socket's receive time-out, and the whole by the hang bound, so a peer
// that trickles bytes forever fails the test instead of holding it.
std::string ReadUntilClose(tcp::socket& socket, boost::system::error_code& ec) {
  std::string answer;
  char buf[4096];
  const auto until = std::chrono::steady_clock::now() + qtb::testing::kHangBound;
  while (!ec) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the node did not close the connection; read so far: " << answer;
      break;
    }
    const std::size_t n = socket.read_some(net::buffer(buf), ec);
    answer.append(buf, n);
  }
  return answer;
}

const std::string kDesktopToken = "desktop-token-for-the-host";

// What the fake host logged of one request.
struct SeenRequest {
  std::string method, path, query;
  std::map<std::string, std::string> headers;
  std::int64_t body_bytes = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("method", self.method);
    v("path", self.path);
    v("query", self.query);
    v("headers", self.headers);
    v("body_bytes", self.body_bytes);
  }
};

// `total` bytes of 'c', produced piece by piece (sized or chunked): never held whole.
class Generated final : public http::BodySource {
 public:
  Generated(std::uint64_t total, bool sized) : left_(total), total_(total), sized_(sized) {}
  std::optional<std::uint64_t> Size() const override {
    return sized_ ? std::optional<std::uint64_t>(total_) : std::nullopt;
  }
  Task<Result<std::size_t>> Read(std::span<char> out) override {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
    std::memset(out.data(), 'c', n);
    left_ -= n;
    co_return n;
  }

 private:
  std::uint64_t left_;
  const std::uint64_t total_;
  const bool sized_;
};

// The process's peak resident size in KiB; ResetPeak starts a new peak from the current size.
long PeakKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(authority_.ok());
    owner_ = CertifiedKey();
    OpenPeer(0);
  }
  void TearDown() override {
    StopServing();
    if (peer_) h_.Close(*peer_);
  }

  // (Re)opens the node under test over the same directory, with its quota (0: the default).
  void OpenPeer(std::int64_t quota) {
    StopServing();
    if (peer_) h_.Close(*peer_);
    peer_.reset();
    peer::PeerConfig config = h_.Config();
    config.network = meshnet::Policy{};
    config.network->mode = std::string(meshnet::kModeDisabled);
    config.network_path = h_ / "network.json";
    config.quota = quota;
    auto peer = h_.Open(std::move(config));
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto env = space::ClientEnv::Make(ex());
    ASSERT_TRUE(env) << env.error().message;
    env_ = *env;
    env_->log_sink = [](std::string_view) {};
  }
  void StopServing() {
    if (server_) server_->CloseAndWait();
    server_.reset();
    api_.reset();
  }

  Executor ex() { return h_.runtime().executor(); }

  // Serves a LocalAPI whose configured key is the owner's and whose desktop host is host_url.
  void Start(std::string host_url, std::function<void(LocalAPISettings&)> edit = {}) {
    StopServing();
    LocalAPISettings settings;
    settings.local_key = local_key_;
    settings.default_key = record::Encode(owner_);
    settings.host_url = std::move(host_url);
    settings.host_token = kDesktopToken;
    settings.host_log = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    };
    if (edit) edit(settings);
    api_ = std::make_unique<LocalAPI>(*peer_, env_, std::move(settings));
    auto listening = http::Server::Listen(
        ex(), "127.0.0.1", 0, http::ServerSettings{},
        [api = api_->Dispatcher(), peer = peer_->Dispatcher()](const http::Request& head) {
          return head.decoded_path.starts_with("/api/mesh/v2/") ? peer(head) : api(head);
        });
    ASSERT_TRUE(listening) << listening.error().message;
    server_ = std::move(*listening);
  }
  std::string ApiURL(std::string_view target) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(target);
  }

  record::Key CertifiedKey() { return authority_.CertifiedKey(); }

  // A request of the test with both keys (the given space key, the owner's by default).
  http::ClientRequest Request(std::string method, std::string target,
                              const record::Key* key = nullptr) {
    http::ClientRequest r;
    r.method = std::move(method);
    r.url = ApiURL(target);
    r.headers.Set("X-QTB-Local-Key", local_key_);
    r.headers.Set("X-QTB-Token", record::Encode(key ? *key : owner_));
    return r;
  }
  Result<http::ClientResponse> Do(http::ClientRequest r) {
    return BoundedBlockOn(ex(), client_->Do(Context(), std::move(r)));
  }

  // The fake desktop host and what it logged.
  std::unique_ptr<qtb::testing::ChildProcess> FakeHost() {
    qtb::testing::ChildProcess::Options options;
    options.stdin_pipe = true;
    auto child =
        qtb::testing::ChildProcess::Start({"python3", QTB_API_TESTDATA "/fake_host.py"}, options);
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }
  static std::string HostURL(qtb::testing::ChildProcess& host) {
    return "http://127.0.0.1:" + host.first_line();
  }
  // The requests the host has logged, once there are at least n.
  static std::vector<SeenRequest> Seen(qtb::testing::ChildProcess& host, std::size_t n) {
    EXPECT_TRUE(host.WaitUntil([n](const auto& lines) { return lines.size() >= n + 1; },
                               qtb::testing::kProcessHangBound))
        << "the fake host did not log " << n << " requests";
    std::vector<SeenRequest> out;
    const auto lines = host.Lines();
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto seen = json::Read<SeenRequest>(lines[i]);
      EXPECT_TRUE(seen) << lines[i];
      if (seen) out.push_back(std::move(*seen));
    }
    return out;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  // A node program serving storage only, its files under the harness directory.
  std::unique_ptr<NodeProgram> StartStoreNode(const std::string& name,
                                              std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--store-only");
    return std::make_unique<NodeProgram>(h_ / name + "/root", h_ / name, flags);
  }
  // Makes the nodes known through the gate-only peers route, as the console does.
  void MakeKnown(const std::vector<std::string>& urls) {
    http::ClientRequest r;
    r.method = "POST";
    r.url = ApiURL("/api/mesh/local/peers");
    r.headers.Set("X-QTB-Local-Key", local_key_);
    r.headers.Set("Content-Type", "application/json");
    r.body = "{\"urls\":" + json::Write(urls) + "}";
    auto res = Do(std::move(r));
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->status, 200) << res->body;
  }

  // The node's verified peers, in discovery order, once count of them are verified.
  std::vector<peer::PeerInfo> Discovered(std::size_t count) {
    std::vector<peer::PeerInfo> found;
    EXPECT_TRUE(qtb::testing::Eventually([&] {
      found = BoundedBlockOn(ex(), peer_->DiscoverWith(Context(), true));
      return found.size() >= count;
    })) << "the node did not verify "
        << count << " peers";
    return found;
  }

  peer::testing::PeerHarness h_;
  testing::ScriptedAuthority authority_{h_.runtime().executor()};
  record::Key owner_;
  std::unique_ptr<peer::Peer> peer_;
  std::shared_ptr<space::ClientEnv> env_;
  std::unique_ptr<LocalAPI> api_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_ = http::Client::Make(ex(), {}).value();
  const std::string local_key_ = NewLocalCapability();
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// The request as the desktop host gets it, and the answer as the caller gets it back.
TEST_F(HostTest, PassThroughReplacesTheKeysDropsTheQueryAndFiltersTheAnswer) {
  auto host = FakeHost();
  ASSERT_TRUE(host);
  const struct {
    std::string host_path, want;
  } cases[] = {{"", "/api/fs/metrics"}, {"/h", "/h/api/fs/metrics"}, {"/h/", "/h/api/fs/metrics"}};
  std::size_t logged = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE("host path \"" + c.host_path + "\"");
    Start(HostURL(*host) + c.host_path + "?from=settings");
    const std::string token = record::Encode(owner_);
    auto req = Request("GET", "/api/fs/metrics?window=5&x-qtb-token=" + token);
    req.headers.Set("X-Forwarded-For", "10.9.8.7");
    req.headers.Set("Keep-Alive", "timeout=5");
    req.headers.Set("Proxy-Authorization", "Basic eA==");
    req.headers.Set("X-Console", "kept");
    auto res = Do(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{}");
    EXPECT_EQ(res->headers.Values("Access-Control-Allow-Origin"), std::vector<std::string>{"*"});
    EXPECT_FALSE(res->headers.Has("Access-Control-Allow-Credentials"));
    EXPECT_EQ(res->headers.Get("Set-Cookie"), "host=1");
    EXPECT_FALSE(res->headers.Has("X-Host-Hop")) << "named in the host's Connection header";
    EXPECT_EQ(res->headers.Get("X-Content-Type-Options"), "nosniff");

    auto seen = Seen(*host, ++logged);
    const SeenRequest& got = seen.back();
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.path, c.want);
    EXPECT_EQ(got.query, "") << "neither the caller's query nor the host URL's";
    EXPECT_EQ(got.headers.at("x-qtb-token"), kDesktopToken);
    EXPECT_EQ(got.headers.count("x-qtb-local-key"), 0u);
    EXPECT_EQ(got.headers.at("x-forwarded-for"), "10.9.8.7, 127.0.0.1");
    EXPECT_EQ(got.headers.at("host"), "127.0.0.1:" + host->first_line());
    EXPECT_EQ(got.headers.at("x-forwarded-host"), "127.0.0.1:" + std::to_string(server_->port()));
    EXPECT_EQ(got.headers.at("x-console"), "kept");
    for (const char* hop : {"keep-alive", "proxy-authorization"}) {
      EXPECT_EQ(got.headers.count(hop), 0u) << hop;
    }
    for (const auto& [name, value] : got.headers) {
      EXPECT_EQ(value.find(token), std::string::npos) << name << " carries the caller's key";
    }
  }

  // A field the caller's Connection header names stays here too (a raw request: our client
  // writes its own Connection field).
  {
    Start(HostURL(*host));
    net::io_context io;
    tcp::socket socket(io);
    socket.connect({net::ip::make_address("127.0.0.1"), server_->port()});
    struct timeval tv = {60, 0};
    setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string text =
        "GET /api/updates HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QTB-Local-Key: " + local_key_ +
        "\r\nX-QTB-Token: " + record::Encode(owner_) +
        "\r\nConnection: close, X-Caller-Hop\r\nX-Caller-Hop: 1\r\n\r\n";
    net::write(socket, net::buffer(text));
    boost::system::error_code ec;
    const std::string answer = ReadUntilClose(socket, ec);
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    auto seen = Seen(*host, ++logged);
    EXPECT_EQ(seen.back().path, "/api/updates");
    EXPECT_EQ(seen.back().headers.count("x-caller-hop"), 0u);
  }
  EXPECT_TRUE(Log().empty());
}

// 8 MiB each way streams through with the process's peak resident size flat; a 307 comes back
// as it is.
TEST_F(HostTest, PassThroughStreamsLargeBodiesAndPassesRedirectsBack) {
  auto host = FakeHost();
  ASSERT_TRUE(host);
  Start(HostURL(*host));
  constexpr std::uint64_t kSize = 8u << 20;
  // Warm up the paths (connections, buffers) so that the peak measures the transfers alone.
  {
    auto warm = Request("POST", "/api/system/overview");
    warm.body_source = std::make_shared<Generated>(1u << 20, false);
    ASSERT_TRUE(Do(warm));
  }

  ResetPeak();
  const long before = PeakKiB();
  ASSERT_GT(before, 0) << "no VmHWM in /proc/self/status";
  auto up = Request("POST", "/api/system/overview");
  up.body_source = std::make_shared<Generated>(kSize, false);
  auto res = Do(up);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(Seen(*host, 2).back().body_bytes, static_cast<std::int64_t>(kSize));

  auto down = Request("GET", "/api/updates/check");
  down.headers.Set("X-Want", "bytes:" + std::to_string(kSize));
  auto opened = BoundedBlockOn(ex(), client_->Open(Context(), down));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status, 200);
  auto dropped = BoundedBlockOn(ex(), http::Discard(*opened->body));
  ASSERT_TRUE(dropped) << dropped.error().message;
  EXPECT_EQ(*dropped, kSize);
  const long grown = PeakKiB() - before;
  // A body held whole anywhere on the way would add its 8 MiB. Under AddressSanitizer freed
  // memory waits in a quarantine before reuse, which reads as growth: the figure means nothing
  // there (the proxy's own tests show the streaming with gated bodies).
#if !defined(__SANITIZE_ADDRESS__)
  EXPECT_LT(grown, 4 * 1024) << "peak resident size grew by " << grown << " KiB";
#else
  (void)grown;
#endif

  auto redirect = Request("GET", "/api/mobile/peers");
  redirect.headers.Set("X-Want", "redirect");
  res = Do(redirect);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(res->headers.Get("Location"), "/elsewhere");
  EXPECT_EQ(Seen(*host, 4).size(), 4u) << "the redirect was not followed";
}

// Hosts that fail, hosts the token must not reach, and callers that may not administer the host.
TEST_F(HostTest, PassThroughFailuresAndRefusals) {
  std::uint16_t closed = 0;
  {
    net::io_context io;
    tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  net::io_context io;
  tcp::acceptor silent(io, {net::ip::make_address("127.0.0.1"), 0});
  silent.listen();
  const std::string token = record::Encode(owner_);

  for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
           {"closed port", "http://127.0.0.1:" + std::to_string(closed)},
           {"silent host", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())},
       }) {
    SCOPED_TRACE(name);
    Start(url, [](LocalAPISettings& s) { s.host_head_timeout = 300ms; });
    const std::size_t before = Log().size();
    auto res = Do(Request("GET", "/api/fs/metrics?x-qtb-token=" + token));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "");
    auto log = Log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_NE(log.back().find("GET /api/fs/metrics"), std::string::npos) << log.back();
    EXPECT_EQ(log.back().find(token), std::string::npos) << log.back();
    EXPECT_EQ(log.back().find(kDesktopToken), std::string::npos) << log.back();
  }

  const record::Key shared = record::testing::Delegate(owner_, {});
  const record::Key other = CertifiedKey();
  const std::string not_permitted =
      R"({"code":"invalid","detail":"host administration is not permitted for this space"})"
      "\n";
  const struct {
    std::string name, host_url;
    const record::Key* key;
    int status;
    std::string body;
  } refusals[] = {
      {"a host off this machine in clear", "http://host.invalid", &owner_, 400,
       R"({"code":"invalid","detail":"desktop host must use https or a loopback address"})"
       "\n"},
      {"a shared key", "http://127.0.0.1:1", &shared, 403, not_permitted},
      {"another space's owner key", "http://127.0.0.1:1", &other, 403, not_permitted},
      {"no desktop host", "", &owner_, 403, not_permitted},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    Start(c.host_url);
    const std::size_t before = Log().size();
    auto res = Do(Request("POST", "/api/updates", c.key));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    EXPECT_EQ(Log().size(), before) << "nothing was forwarded";
  }
}

// Releases come from the first reachable peer answering 200, without the caller's credentials,
// as an attachment that is never rendered here.
TEST_F(HostTest, ReleasesComeFromTheFirstPeerThatAnswers200) {
  Start("");
  auto missing = Do(Request("GET", "/api/mobile/release"));
  ASSERT_TRUE(missing) << missing.error().message;
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, R"({"code":"invalid","detail":"release not found on reachable peers"})"
                           "\n");

  auto node_one = StartStoreNode("one", {});
  auto node_two = StartStoreNode("two", {});
  for (auto* n : {node_one.get(), node_two.get()}) ASSERT_TRUE(n->ok()) << n->error();
  Front one(ex(), node_one->url());
  Front two(ex(), node_two->url());
  for (Front* f : {&one, &two}) ASSERT_TRUE(f->ok()) << f->error();
  peer_->AddPeers({one.url(), two.url()});
  auto order = Discovered(2);
  ASSERT_EQ(order.size(), 2u);
  Front& first = order[0].url == one.url() ? one : two;
  Front& second = &first == &one ? two : one;

  struct Case {
    std::string name;
    FrontScript first, second;
    std::string want_type;
  } cases[] = {
      {"a 404 then a 200",
       {404, "text/plain", true, "no"},
       {200, "application/x-pkg", true, "pkg-2"},
       "application/x-pkg"},
      {"a redirect is passed over",
       {307, "", true, ""},
       {200, "application/x-pkg", true, "pkg-2"},
       "application/x-pkg"},
      {"an empty Content-Type is copied", {404, "", true, ""}, {200, "", true, "pkg-2"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    first.Script(c.first);
    second.Script(c.second);
    auto res = Do(Request("GET", "/api/mobile/release/download"));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "pkg-2");
    ASSERT_TRUE(res->headers.Has("Content-Type"));
    EXPECT_EQ(res->headers.Get("Content-Type"), c.want_type);
    EXPECT_EQ(res->headers.Get("Content-Length"), "5");
    EXPECT_EQ(res->headers.Get("Content-Disposition"), "attachment");
    EXPECT_EQ(res->headers.Get("Content-Security-Policy"), "sandbox");
    EXPECT_EQ(res->headers.Get("X-Content-Type-Options"), "nosniff");
  }

  // The credentials stay here, whatever their spelling; the rest arrives byte for byte.
  first.Script({200, "application/x-pkg", true, "pkg-1"});
  auto res = Do(Request("GET",
                        "/api/mobile/release?branch=a%2Fb+c&local_key=k&X-QTB-TOKEN=t&"
                        "%6Cocal_key=z&x%2Dqtb%2dtoken=u&channel=beta"));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "pkg-1");
  EXPECT_EQ(first.Queries().back(), "branch=a%2Fb+c&channel=beta");

  // A front that breaks off mid-body cuts the answer.
  first.Script({200, "application/x-pkg", true, "", true});
  res = Do(Request("GET", "/api/mobile/release"));
  EXPECT_FALSE(res) << "a cut answer reads as a failure, status " << res->status;
}

TEST(ReleaseQuery, CredentialsAreRemovedAndTheRestKeptByteForByte) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"branch=main", "branch=main"},
      {"local_key=a", ""},
      {"LOCAL_KEY=a&b=1", "b=1"},
      {"a=1&%6Cocal_key=2&x-qtb-token=3&X%2DQTB%2DToken=4&c=%zz", "a=1&c=%zz"},
      {"local_key", ""},
      {"a=1&&b=2", "a=1&&b=2"},
      {"local%zz=1", "local%zz=1"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithoutCredentials(c.in), c.want) << c.in;
}

// The storage report of the owner's space: room the durable peers listing it set aside, per
// replica; the node's own quota when none does.
TEST_F(HostTest, StorageReportSumsTheDurableQuotasPerReplica) {
  Start("");
  auto report = [&](std::string_view path) {
    auto res = Do(Request("GET", std::string(path)));
    EXPECT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200) << res->body;
    auto parsed = json::Read<StorageReport>(res->body);
    EXPECT_TRUE(parsed) << res->body;
    return parsed ? *parsed : StorageReport{};
  };
  StorageReport alone = report("/api/storage");
  EXPECT_EQ(alone.workspace.allocated_bytes, peer_->store().Quota());
  EXPECT_EQ(alone.workspace.files, 0);
  EXPECT_EQ(alone.workspace.used_bytes, 0);
  EXPECT_EQ(alone.workspace.replication_target, 2);
  EXPECT_EQ(alone.device.id, peer_->id());
  EXPECT_FALSE(alone.quintar);

  const std::string space = owner_.capability.Space();
  auto hundred = StartStoreNode("hundred", {"--quota", "100", "--workspaces", space});
  auto fifty = StartStoreNode("fifty", {"--quota", "50", "--workspaces", space});
  // Durable, but for another space.
  auto elsewhere =
      StartStoreNode("elsewhere", {"--quota", "1000", "--workspaces", std::string(64, 'e')});
  for (auto* n : {hundred.get(), fifty.get(), elsewhere.get()}) ASSERT_TRUE(n->ok()) << n->error();
  MakeKnown({hundred->url(), fifty->url(), elsewhere->url()});
  StorageReport two;
  EXPECT_TRUE(qtb::testing::Eventually([&] {
    two = report("/api/storage");
    return two.peers.size() == 4u;
  })) << "the three nodes' offers did not arrive; peers: "
      << two.peers.size();
  EXPECT_EQ(two.workspace.allocated_bytes, 75);

  // Four replicas, set through the node's own policy route.
  http::ClientRequest set;
  set.method = "POST";
  set.url = ApiURL("/api/mesh/v2/policy");
  set.headers.Set("Content-Type", "application/json");
  set.body = R"({"mode":"balanced","workspaces":null,"replicas":4})";
  auto set_answer = Do(std::move(set));
  ASSERT_TRUE(set_answer) << set_answer.error().message;
  ASSERT_EQ(set_answer->status, 200) << set_answer->body;
  StorageReport four = report("/api/files/usage");
  EXPECT_EQ(four.workspace.allocated_bytes, 37);
  EXPECT_EQ(four.workspace.replication_target, 4);
  ASSERT_TRUE(four.quintar);
  EXPECT_EQ(four.quintar->quota_bytes, 37);
  EXPECT_EQ(four.quintar->used_bytes, 0);
  EXPECT_EQ(four.peers.size(), 4u);
}

// Quotas are the peers' own claims: two near the top of the range stop at it instead of wrapping
// (in the sanitizer build, a wrapped sum would also be reported as undefined behaviour).
TEST_F(HostTest, StorageReportSaturatesHugeQuotas) {
  Start("");
  const std::string space = owner_.capability.Space();
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  const std::vector<std::string> flags = {"--quota", std::to_string(kMax), "--workspaces", space};
  auto one = StartStoreNode("one", flags);
  auto two = StartStoreNode("two", flags);
  for (auto* n : {one.get(), two.get()}) ASSERT_TRUE(n->ok()) << n->error();
  MakeKnown({one->url(), two->url()});
  std::optional<StorageReport> report;
  std::string body;
  EXPECT_TRUE(qtb::testing::Eventually([&] {
    auto res = Do(Request("GET", "/api/storage"));
    if (!res) return false;
    body = res->body;
    report = json::Read<StorageReport>(res->body).value_or(StorageReport{});
    return report->peers.size() == 3u;
  })) << "the two nodes' offers did not arrive: "
      << body;
  ASSERT_TRUE(report);
  EXPECT_EQ(report->workspace.allocated_bytes, kMax / 2);
}

// Health answers the same for any method; it counts records, and takes writes while the store is
// below its quota.
TEST_F(HostTest, HealthCountsRecordsAndAcceptsWritesBelowTheQuota) {
  // One chunk and no record in the store.
  const std::string chunk(4096, 'k');
  const std::string hash = HexEncode(crypto::Sha256(AsBytes(chunk)));
  ASSERT_TRUE(
      peer_->store().PutBlob(hash, static_cast<std::int64_t>(chunk.size()), AsBytes(chunk)));
  const std::int64_t used = peer_->Info().bytes;
  ASSERT_GT(used, 0);

  for (const auto& [quota, accepting] :
       std::vector<std::pair<std::int64_t, bool>>{{used, false}, {used + 1, true}}) {
    SCOPED_TRACE("quota " + std::to_string(quota));
    OpenPeer(quota);
    Start("");
    std::string first;
    for (const char* method : {"GET", "POST", "DELETE"}) {
      auto res = Do(Request(method, std::string(method) == "POST" ? "/api/stats" : "/api/health"));
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->status, 200) << method;
      if (first.empty()) first = res->body;
      EXPECT_EQ(res->body, first) << method;
    }
    auto health = json::Read<Health>(first);
    ASSERT_TRUE(health) << first;
    const peer::PeerInfo info = peer_->Info();
    EXPECT_TRUE(health->ok);
    EXPECT_TRUE(health->mesh);
    EXPECT_EQ(health->node_id, peer_->id());
    EXPECT_EQ(health->total_chunks, info.records);
    EXPECT_NE(health->total_chunks, info.chunks) << "records are counted, not chunks";
    EXPECT_EQ(health->storage_used_bytes, used);
    EXPECT_EQ(health->peers, peer_->URLs());
    EXPECT_EQ(health->quintar.quota_bytes, quota);
    EXPECT_EQ(health->quintar.used_bytes, used);
    EXPECT_EQ(health->quintar.accepting_writes, accepting);
  }
}

// The node program, restarted with background work off over a store that holds one chunk and no
// record: writes are taken only while the used bytes are below --quota.
TEST_F(HostTest, HealthOfTheNodeProgramAfterARestart) {
  const std::string root = h_ / "program/root";
  std::int64_t used = 0;
  {
    peer::PeerConfig config = h_.Config();
    config.root = root;
    config.network = meshnet::Policy{};
    config.network->mode = std::string(meshnet::kModeDisabled);
    config.network_path = h_ / "program-network.json";
    auto filled = h_.Open(std::move(config));
    ASSERT_TRUE(filled) << filled.error().message;
    const std::string chunk(4096, 'k');
    const std::string hash = HexEncode(crypto::Sha256(AsBytes(chunk)));
    ASSERT_TRUE(
        (*filled)->store().PutBlob(hash, static_cast<std::int64_t>(chunk.size()), AsBytes(chunk)));
    used = (*filled)->Info().bytes;
    h_.Close(**filled);
  }
  ASSERT_GT(used, 0);
  const std::string token = record::Encode(owner_);
  std::ofstream(h_ / "program/mesh.json") << "{\"token\":\"" << token << "\"}";

  for (const auto& [quota, accepting] :
       std::vector<std::pair<std::int64_t, bool>>{{used, false}, {used + 1, true}}) {
    SCOPED_TRACE("quota " + std::to_string(quota));
    NodeProgram node(root, h_ / "program", {"--quota", std::to_string(quota)});
    ASSERT_TRUE(node.ok()) << node.error();
    const std::string capability = node.Capability();
    ASSERT_FALSE(capability.empty()) << "no capability in the connection record";
    std::string first;
    for (const char* method : {"GET", "POST", "DELETE"}) {
      http::ClientRequest r;
      r.method = method;
      r.url = node.url() + (std::string(method) == "POST" ? "/api/stats" : "/api/health");
      r.headers.Set("X-QTB-Local-Key", capability);
      r.headers.Set("X-QTB-Token", token);
      auto res = Do(std::move(r));
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->status, 200) << method << " " << res->body << "\n" << node.Stderr();
      if (first.empty()) first = res->body;
      EXPECT_EQ(res->body, first) << method;
    }
    auto health = json::Read<Health>(first);
    ASSERT_TRUE(health) << first;
    EXPECT_EQ(health->total_chunks, 0) << "records are counted, not chunks";
    EXPECT_EQ(health->storage_used_bytes, used);
    EXPECT_EQ(health->quintar.quota_bytes, quota);
    EXPECT_EQ(health->quintar.used_bytes, used);
    EXPECT_EQ(health->quintar.accepting_writes, accepting);
  }
}

// The metrics sink answers without reading the body, and the connection closes after it.
TEST_F(HostTest, MetricsSinkAnswersOkAndClosesTheConnection) {
  Start("");
  net::io_context io;
  tcp::socket socket(io);
  socket.connect({net::ip::make_address("127.0.0.1"), server_->port()});
  struct timeval tv = {60, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::size_t size = 1u << 20;
  const std::string head =
      "POST /api/fs/metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-QTB-Local-Key: " + local_key_ +
      "\r\nX-QTB-Token: " + record::Encode(owner_) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  // The body goes out on its own thread: the node never reads most of it.
  auto sending = std::async(std::launch::async, [&] {
    boost::system::error_code ec;
    net::write(socket, net::buffer(head), ec);
    const std::string body(size, ' ');
    net::write(socket, net::buffer(body), ec);
  });
  boost::system::error_code ec;
  const std::string answer = ReadUntilClose(socket, ec);
  qtb::testing::WaitReady(sending, "the metrics body's writer to stop");
  EXPECT_NE(ec, net::error::would_block) << "the connection stayed open";
  EXPECT_NE(ec, net::error::try_again) << "the connection stayed open";
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"ok\":true}\n")) << answer;
  EXPECT_NE(answer.find("Connection: close\r\n"), std::string::npos) << answer;
}

}  // namespace
}  // namespace qtb::api
