// End to end: a node's tunnel (RunConnection) against the real quintarbloom-relay program on
// 127.0.0.1, plus scripted relays in this process for the handshake failures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "http/body.h"
#include "http/client.h"
#include "http/router.h"
#include "http/testing/tls_server.h"
#include "meshnet/discovery.h"
#include "meshnet/mux.h"
#include "meshnet/policy.h"
#include "meshnet/tunnel.h"
#include "meshnet/ws_transport.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"
#include "tests/process/child_process.h"

namespace qtb::meshnet {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using net::ip::tcp;

// The relay program, started on 127.0.0.1 port 0; stopped with SIGTERM, which must end it
// with status 0.
class RelayProcess {
 public:
  static std::unique_ptr<RelayProcess> Start(std::vector<std::string> extra = {}) {
    return Start(std::move(extra), testing::ChildProcess::Options{});
  }
  // A relay whose resident memory a test measures. Under AddressSanitizer freed memory waits in
  // a quarantine of up to 256 MiB before reuse, which would read as growth; it is switched off
  // for such a relay so that the figure shows what the relay keeps.
  static std::unique_ptr<RelayProcess> StartMeasured() {
    testing::ChildProcess::Options options;
#if defined(__SANITIZE_ADDRESS__)
    const char* inherited = std::getenv("ASAN_OPTIONS");
    options.env.push_back(std::string("ASAN_OPTIONS=") + (inherited ? inherited : "") +
                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
#endif
    return Start({}, std::move(options));
  }
  static std::unique_ptr<RelayProcess> Start(std::vector<std::string> extra,
                                             testing::ChildProcess::Options options) {
    std::vector<std::string> args = {QTB_RELAY_BINARY, "--listen", "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto child = testing::ChildProcess::Start(std::move(args), std::move(options));
    if (!child) return nullptr;
    const std::string line = (*child)->first_line();
    const std::string prefix = "quintarbloom-relay listening on ";
    if (line.rfind(prefix, 0) != 0) return nullptr;
    auto p = std::unique_ptr<RelayProcess>(new RelayProcess);
    p->url_ = line.substr(prefix.size());
    p->child_ = std::move(*child);
    return p;
  }
  const std::string& url() const { return url_; }
  pid_t pid() const { return child_->pid(); }
  // SIGTERM, then the exit status.
  int Stop() { return child_->Stop(); }

 private:
  RelayProcess() = default;
  std::unique_ptr<testing::ChildProcess> child_;
  std::string url_;
};

// What the node's handlers saw.
struct Probe {
  std::atomic<int> entered{0};
  std::atomic<int> active{0};
  std::atomic<bool> open{false};
  // The storage route blocks its thread (as heavy work would) until released.
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::atomic<bool> blocking{false};
  std::atomic<bool> blocked_returned{false};
  void Release() {
    {
      std::lock_guard lock(mu);
      released = true;
    }
    cv.notify_all();
  }
};

http::Dispatch NodeRoutes(std::shared_ptr<Probe> probe) {
  auto router = std::make_shared<http::Router>();
  router->Handle("GET", "/api/mesh/v2/info", [](http::Request r) -> Task<http::Response> {
    co_return http::Response::Text(
        200, r.remote + " " + r.path + " " + r.query + " " + r.headers.Get("X-Probe"));
  });
  router->Handle("POST", "/api/mesh/v2/policy", [](http::Request) -> Task<http::Response> {
    co_return http::Response::Text(200, "policy reached");
  });
  router->Handle("GET", "/api/mesh/v2/storage", [probe](http::Request) -> Task<http::Response> {
    probe->blocking = true;
    {
      std::unique_lock lock(probe->mu);
      probe->cv.wait_for(lock, 30s, [&] { return probe->released; });
    }
    probe->blocked_returned = true;
    co_return http::Response::Text(200, "done at last");
  });
  router->Handle("GET", "/api/mesh/v2/catalog", [probe](http::Request r) -> Task<http::Response> {
    probe->entered++;
    probe->active++;
    struct Leave {
      Probe* p;
      ~Leave() { p->active--; }
    } leave{probe.get()};
    while (!probe->open) {
      // Its node going away ends the wait: the answer says so.
      if (!co_await Sleep(r.ctx, RealClock(), 10ms)) {
        co_return http::Response::Text(503, "cut short");
      }
    }
    co_return http::Response::Text(200, "slow answer");
  });
  return http::Router::Dispatcher(router);
}

// One RunConnection in the background, with the ready calls it made.
class NodeTunnel {
 public:
  NodeTunnel(Runtime& rt, std::string relay, Policy policy, TunnelSettings settings = {},
             std::shared_ptr<Probe> probe = std::make_shared<Probe>(),
             http::Dispatch routes = nullptr)
      : rt_(rt),
        relay_(relay),
        network_(policy.ID()),
        trust_pem_(settings.trust_pem),
        identity_(crypto::RandomKey()),
        probe_(std::move(probe)) {
    ctx_ = Context().WithCancel();
    done_ = net::co_spawn(rt.MakeStrand(),
                          RunConnection(
                              ctx_, std::move(relay), identity_,
                              routes ? std::move(routes) : NodeRoutes(probe_), std::move(policy),
                              [this](bool up) {
                                std::lock_guard lock(mu_);
                                events_.push_back(up);
                              },
                              std::move(settings)),
                          net::use_future);
  }
  ~NodeTunnel() {
    ctx_.Cancel();
    if (done_.valid()) testing::WaitReady(done_, "the node tunnel to end");
  }
  // Whether the tunnel came up and the relay forwards to the node; false when RunConnection
  // returned first (or, as a hang guard, when neither happened within the process bound).
  // The relay files the node's session after answering its hello, so for a moment after the
  // node's ready a request may still find the node unknown (502). The probe's route is one the
  // node refuses itself (404), whatever its routes.
  bool WaitReady() {
    bool ended = false;
    testing::Eventually(
        [&] {
          if (Events() == std::vector<bool>{true}) return true;
          ended = done_.wait_for(0s) == std::future_status::ready;
          return ended;
        },
        testing::kProcessHangBound);
    if (ended || Events() != std::vector<bool>{true}) return false;
    http::ClientSettings settings;
    settings.timeout = 20s;
    settings.tls.trust_pem = trust_pem_;
    auto client = http::Client::Make(rt_.executor(), settings);
    if (!client) return false;
    const std::string probe_url = relay_ + "/p/" + network_ + "/" + identity_.PublicHex() + "/";
    return testing::Eventually(
        [&] {
          http::ClientRequest req;
          req.url = probe_url;
          auto r = testing::BoundedBlockOn(rt_.executor(), (*client)->Do(Context(), req));
          return r && r->status != 502;
        },
        testing::kProcessHangBound);
  }
  // Waits for RunConnection to return and gives its error.
  std::optional<Error> Finish() {
    return testing::Get(done_, "the node tunnel to return", testing::kProcessHangBound);
  }
  std::vector<bool> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void Cancel() { ctx_.Cancel(); }
  const crypto::SigningKey& identity() const { return identity_; }
  Probe& probe() { return *probe_; }

 private:
  Runtime& rt_;
  const std::string relay_, network_, trust_pem_;
  crypto::SigningKey identity_;
  std::shared_ptr<Probe> probe_;
  Context ctx_;
  std::future<Error> done_;
  std::mutex mu_;
  std::vector<bool> events_;
};

class RelayEndToEnd : public ::testing::Test {
 protected:
  Result<http::ClientResponse> Get(const std::string& url, std::string ca = "") {
    return Call("GET", url, "", std::move(ca));
  }
  Result<http::ClientResponse> Call(const std::string& method, const std::string& url,
                                    std::string body, std::string ca = "") {
    http::ClientSettings settings;
    settings.timeout = 20s;
    settings.tls.trust_pem = std::move(ca);
    auto client = http::Client::Make(rt_.executor(), settings);
    if (!client) return Fail(client.error());
    http::ClientRequest req;
    req.method = method;
    req.url = url;
    req.body = std::move(body);
    req.headers.Set("X-Probe", "unchanged");
    return testing::BoundedBlockOn(rt_.executor(), (*client)->Do(Context(), std::move(req)));
  }

  Runtime rt_{Runtime::Options{4, 2}};
};

TEST_F(RelayEndToEnd, RelaysAllowedRoutesWithTheRelayAsRemoteAndRefusesTheRest) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  Policy policy{"public", "", std::nullopt};
  {
    NodeTunnel node(rt_, relay->url(), policy);
    ASSERT_TRUE(node.WaitReady());
    std::string peer_url = relay->url() + "/p/public/" + node.identity().PublicHex();

    // The escaped path and the raw query arrive byte for byte, headers unchanged.
    auto info = Get(peer_url + "/api/mesh/v2/info?a=%2F&b=x+y");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(info->body, "relay:0 /api/mesh/v2/info a=%2F&b=x+y unchanged");

    struct Case {
      const char* method;
      const char* route;
    };
    const Case refused[] = {{"POST", "/api/mesh/v2/policy"},
                            {"GET", "/api/mesh/v2/policy"},
                            {"GET", "/api/local/status"},
                            {"HEAD", "/api/mesh/v2/info"},
                            {"GET", "/api/mesh/v2/info/"}};
    for (const auto& c : refused) {
      SCOPED_TRACE(std::string(c.method) + " " + c.route);
      auto r = Call(c.method, peer_url + c.route, c.method == std::string("POST") ? "{}" : "");
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->status, 404);
      if (std::string(c.method) != "HEAD") {
        EXPECT_EQ(r->body, "ciphertext peer routes only\n");
      }
    }

    // The discovery routes list the node; an unknown peer gets 502.
    std::string identity_hex = node.identity().PublicHex();
    auto listed = testing::BoundedBlockOn(
        rt_.executor(),
        DiscoveryRequest(Context(), relay->url(), "peers", node.identity(), policy));
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_EQ(*listed, "{\"network\":\"public\",\"peers\":[\"" + identity_hex + "\"]}");
    auto absent = Get(relay->url() + "/p/public/" + std::string(64, 'a') + "/api/mesh/v2/info");
    ASSERT_TRUE(absent);
    EXPECT_EQ(absent->status, 502);
    auto authority = testing::BoundedBlockOn(
        rt_.executor(),
        DiscoveryRequest(Context(), relay->url(), "authority", node.identity(), policy));
    ASSERT_FALSE(authority);
    EXPECT_EQ(authority.error().message, "discovery returned HTTP 404");

    node.Cancel();
    auto why = node.Finish();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(node.Events(), (std::vector<bool>{true, false}));
  }
  EXPECT_EQ(relay->Stop(), 0);
}

TEST_F(RelayEndToEnd, SixteenSlowExchangesAndASeventeenthStream) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt});
  ASSERT_TRUE(node.WaitReady());
  std::string slow_url =
      relay->url() + "/p/public/" + node.identity().PublicHex() + "/api/mesh/v2/catalog";

  std::vector<std::future<Result<http::ClientResponse>>> slow;
  for (int i = 0; i < kTunnelServiceSlots; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Get(slow_url); }));
  }
  ASSERT_TRUE(testing::Eventually([&] { return node.probe().active >= kTunnelServiceSlots; },
                                  testing::kProcessHangBound))
      << "the slow requests did not all reach the node's handler";
  ASSERT_EQ(node.probe().active, kTunnelServiceSlots);
  // Every slot is taken: the seventeenth stream is closed without an answer.
  auto extra = Get(slow_url);
  ASSERT_TRUE(extra) << extra.error().message;
  EXPECT_EQ(extra->status, 502);
  EXPECT_EQ(node.probe().entered, kTunnelServiceSlots);

  node.probe().open = true;
  for (auto& f : slow) {
    auto r = testing::Get(f, "a held slow request to be answered");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "slow answer");
  }
  // With the slots free again the next stream is served.
  auto again = Get(slow_url);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

TEST_F(RelayEndToEnd, CancellationReturnsOnlyAfterTheStreamsInServiceEnded) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt});
  ASSERT_TRUE(node.WaitReady());
  std::string slow_url =
      relay->url() + "/p/public/" + node.identity().PublicHex() + "/api/mesh/v2/catalog";
  std::vector<std::future<Result<http::ClientResponse>>> slow;
  for (int i = 0; i < 3; ++i) {
    slow.push_back(std::async(std::launch::async, [&] { return Get(slow_url); }));
  }
  ASSERT_TRUE(
      testing::Eventually([&] { return node.probe().active >= 3; }, testing::kProcessHangBound))
      << "the slow requests did not all reach the node's handler";
  ASSERT_EQ(node.probe().active, 3);
  node.Cancel();
  auto why = node.Finish();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(node.probe().active, 0);
  EXPECT_EQ(why->code, Code::kCancelled);
  EXPECT_EQ(node.Events(), (std::vector<bool>{true, false}));
  // Each asker gets 502 from the relay when the node's session closed first, or the handler's own
  // 503 when the handler saw the cancellation and its answer left before the session closed
  // (the two race); never the success a finished handler would give.
  for (auto& f : slow) {
    auto r = testing::Get(f, "a request cut with its node to end");
    if (r) {
      EXPECT_TRUE(r->status == 502 || r->status == 503) << r->status << " " << r->body;
    }
  }
  // The relay forgets the node once it has seen the tunnel end, which comes after the node's
  // side returned.
  Result<http::ClientResponse> listed = Fail(Error::Plain("not asked yet"));
  EXPECT_TRUE(testing::Eventually(
      [&] {
        listed = Get(relay->url() + "/peers/public");
        return !listed || listed->body.find(node.identity().PublicHex()) == std::string::npos;
      },
      testing::kProcessHangBound))
      << "the relay still lists the node";
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->body, "{\"network\":\"public\",\"peers\":[]}");
}

TEST_F(RelayEndToEnd, ASilentPeerGets504) {
  auto relay = RelayProcess::Start({"--exchange-timeout", "1"});
  ASSERT_TRUE(relay);
  NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt});
  ASSERT_TRUE(node.WaitReady());
  auto r = Get(relay->url() + "/p/public/" + node.identity().PublicHex() + "/api/mesh/v2/catalog");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 504);
  EXPECT_EQ(r->body, "{\"detail\":\"peer did not answer in time\"}");
  node.probe().open = true;
}

TEST_F(RelayEndToEnd, PrivateNetworkMembershipAndSignedDiscovery) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qtb-relay-test-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  Policy policy{"private", NewPrivateKey(), std::nullopt};
  Policy stranger_policy{"private", NewPrivateKey(), std::nullopt};
  const std::string descriptor = R"({"version":3,"cluster_id":"c1","nodes":[],"copies":2})";
  { std::ofstream(dir / "authority.json") << "{\"" << policy.ID() << "\":" << descriptor << "}"; }
  auto relay = RelayProcess::Start({"--authority", (dir / "authority.json").string()});
  ASSERT_TRUE(relay);

  NodeTunnel node(rt_, relay->url(), policy);
  ASSERT_TRUE(node.WaitReady());
  // Signed with all eight headers for the node itself: the relay verifies and answers.
  auto listed = testing::BoundedBlockOn(
      rt_.executor(), DiscoveryRequest(Context(), relay->url(), "peers", node.identity(), policy));
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(*listed, "{\"network\":\"" + policy.ID() + "\",\"peers\":[\"" +
                         node.identity().PublicHex() + "\"]}");
  auto authority = testing::BoundedBlockOn(
      rt_.executor(),
      DiscoveryRequest(Context(), relay->url(), "authority", node.identity(), policy));
  ASSERT_TRUE(authority) << authority.error().message;
  EXPECT_EQ(*authority, descriptor);
  // Unsigned, or signed by a member of another network for this network: refused.
  auto unsigned_list = Get(relay->url() + "/peers/" + policy.ID());
  ASSERT_TRUE(unsigned_list);
  EXPECT_EQ(unsigned_list->status, 403);

  // A member of another network is admitted to its own network and sees only its peers.
  NodeTunnel stranger(rt_, relay->url(), stranger_policy);
  ASSERT_TRUE(stranger.WaitReady());  // Admitted to its own network...
  auto cross = testing::BoundedBlockOn(
      rt_.executor(),
      DiscoveryRequest(Context(), relay->url(), "peers", stranger.identity(), stranger_policy));
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->find(node.identity().PublicHex()), std::string::npos);  // ...and sees only it.

  // A hello whose network and membership do not verify gets ready false from the relay.
  NodeTunnel outsider(rt_, relay->url(), Policy{"private", "qtbnet1.broken", std::nullopt});
  auto refused = outsider.Finish();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->message, "relay rejected membership");
  EXPECT_TRUE(outsider.Events().empty());

  // SIGTERM with tunnels up: the relay ends them and exits cleanly; the nodes see the end.
  EXPECT_EQ(relay->Stop(), 0);
  auto ended = node.Finish();
  ASSERT_TRUE(ended.has_value());
  EXPECT_EQ(ended->code, Code::kUnavailable) << ended->message;
  EXPECT_EQ(node.Events(), (std::vector<bool>{true, false}));

  std::filesystem::remove_all(dir);
}

// A relay scripted in this process, for what the real one never does.
class ScriptedRelay {
 public:
  enum class Script { kReadyFalse, kShortChallenge, kHugeChallenge, kSilent, kVersion1Frame };

  ScriptedRelay(Runtime& rt, Script script) : acceptor_(rt.MakeStrand()) {
    tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    url_ =
        "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/quintarbloom";
    done_ = net::co_spawn(acceptor_.get_executor(), Run(this, script), net::use_future);
  }
  ~ScriptedRelay() {
    std::promise<void> closed;
    net::post(acceptor_.get_executor(), [this, &closed] {
      boost::system::error_code ignored;
      acceptor_.close(ignored);
      if (ws_) beast::get_lowest_layer(*ws_).close();
      closed.set_value();
    });
    testing::WaitReady(closed.get_future(), "the silent server to close");
    testing::WaitReady(done_, "the silent server to end");
  }
  const std::string& url() const { return url_; }

 private:
  static Task<void> Run(ScriptedRelay* self, Script script) {
    auto [aec, socket] = co_await self->acceptor_.async_accept(net::as_tuple(net::use_awaitable));
    if (aec) co_return;
    self->ws_.emplace(beast::tcp_stream(std::move(socket)));
    auto& ws = *self->ws_;
    auto [hec] = co_await ws.async_accept(net::as_tuple(net::use_awaitable));
    if (hec) co_return;
    ws.text(true);
    std::string challenge = "{\"challenge\":\"" + Base64URLEncode(Bytes(32, 7)) + "\"}";
    if (script == Script::kShortChallenge) {
      challenge = "{\"challenge\":\"" + Base64URLEncode(Bytes(31, 7)) + "\"}";
    } else if (script == Script::kHugeChallenge) {
      challenge = "{\"challenge\":\"" + Base64URLEncode(Bytes(32, 7)) + "\",\"pad\":\"" +
                  std::string(20000, 'x') + "\"}";
    }
    if (script != Script::kSilent) {
      co_await ws.async_write(net::buffer(challenge), net::as_tuple(net::use_awaitable));
    }
    beast::flat_buffer buffer;
    auto [rec, n] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
    if (rec) co_return;
    std::string ready = script == Script::kReadyFalse ? "{\"ready\":false}" : "{\"ready\":true}";
    co_await ws.async_write(net::buffer(ready), net::as_tuple(net::use_awaitable));
    if (script == Script::kVersion1Frame) {
      ws.binary(true);
      const std::uint8_t frame[8] = {0x01, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00};
      co_await ws.async_write(net::buffer(frame), net::as_tuple(net::use_awaitable));
    }
    buffer.clear();
    co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
  }

  tcp::acceptor acceptor_;
  std::optional<websocket::stream<beast::tcp_stream>> ws_;
  std::string url_;
  std::future<void> done_;
};

TEST_F(RelayEndToEnd, HandshakeFailuresFromAScriptedRelay) {
  struct Case {
    const char* name;
    ScriptedRelay::Script script;
    std::string message;  // Exact, or "" when only the kind matters.
    Code code;
  };
  const Case cases[] = {
      {"ready false", ScriptedRelay::Script::kReadyFalse, "relay rejected membership",
       Code::kFailed},
      {"31-byte challenge", ScriptedRelay::Script::kShortChallenge, "invalid relay challenge",
       Code::kFailed},
      {"20000-byte challenge message", ScriptedRelay::Script::kHugeChallenge, "",
       Code::kUnavailable},
      {"silent relay", ScriptedRelay::Script::kSilent, "relay challenge: timed out",
       Code::kDeadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedRelay relay(rt_, c.script);
    TunnelSettings settings;
    settings.handshake_timeout = 300ms;
    NodeTunnel node(rt_, relay.url(), Policy{"public", "", std::nullopt}, settings);
    auto why = node.Finish();
    ASSERT_TRUE(why.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(why->message, c.message);
    }
    EXPECT_EQ(why->code, c.code) << why->message;
    EXPECT_TRUE(node.Events().empty());
  }
}

TEST_F(RelayEndToEnd, AVersionOneFrameEndsTheTunnelAfterReady) {
  ScriptedRelay relay(rt_, ScriptedRelay::Script::kVersion1Frame);
  NodeTunnel node(rt_, relay.url(), Policy{"public", "", std::nullopt});
  auto why = node.Finish();
  ASSERT_TRUE(why.has_value());
  EXPECT_EQ(why->message, "relay tunnel: multiplexer protocol error");
  EXPECT_EQ(node.Events(), (std::vector<bool>{true, false}));
}

TEST_F(RelayEndToEnd, WssWithAThrowawayAuthority) {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("qtb-relay-tls-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto pki = http::testing::TestPki::Make(dir.string());
  ASSERT_TRUE(pki) << pki.error().message;
  std::ofstream(dir / "relay.crt") << pki->server_cert_pem;
  std::ofstream(dir / "relay.key") << pki->server_key_pem;
  auto relay = RelayProcess::Start(
      {"--tls-cert", (dir / "relay.crt").string(), "--tls-key", (dir / "relay.key").string()});
  ASSERT_TRUE(relay);
  ASSERT_EQ(relay->url().rfind("https://127.0.0.1:", 0), 0u);
  {
    TunnelSettings settings;
    settings.trust_pem = pki->ca_pem;
    NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt}, settings);
    ASSERT_TRUE(node.WaitReady());
    auto info = Get(relay->url() + "/p/public/" + node.identity().PublicHex() + "/api/mesh/v2/info",
                    pki->ca_pem);
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(info->body.rfind("relay:0 ", 0), 0u);
  }
  {
    // Without the authority the system store does not know the relay: the dial fails.
    NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt});
    auto why = node.Finish();
    ASSERT_TRUE(why.has_value());
    EXPECT_EQ(why->message.rfind("relay tls:", 0), 0u) << why->message;
  }
  std::filesystem::remove_all(dir);
}

// ---- Abuse: what a relay and a node must withstand from the other side and from anyone.

constexpr std::size_t kMiB = 1u << 20;

std::uint16_t PortOf(const std::string& url) {
  auto colon = url.rfind(':');
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

// Resident memory of a process, from /proc.
std::size_t RssBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6)) * 1024;
  }
  return 0;
}

// The largest value of sample() while it lives, sampled every period.
class PeakSampler {
 public:
  PeakSampler(std::function<std::size_t()> sample, std::chrono::milliseconds period)
      : sample_(std::move(sample)), peak_(sample_()) {
    // Sampling ends at Stop, or at the hang bound so that Stop's join is bounded too.
    thread_ =
        std::thread([this, period, until = std::chrono::steady_clock::now() + testing::kHangBound] {
          while (!stop_ && std::chrono::steady_clock::now() < until) {
            peak_ = std::max(peak_.load(), sample_());
            std::this_thread::sleep_for(period);
          }
        });
  }
  ~PeakSampler() { Stop(); }
  PeakSampler(const PeakSampler&) = delete;
  PeakSampler& operator=(const PeakSampler&) = delete;
  // Stops sampling; the largest value seen.
  std::size_t Stop() {
    if (thread_.joinable()) {
      stop_ = true;
      std::vector<std::thread> sampler;
      sampler.push_back(std::move(thread_));
      testing::JoinAll(sampler, "the sampler to end");
    }
    return peak_;
  }

 private:
  std::function<std::size_t()> sample_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_;
  std::thread thread_;
};

// The largest resident size of another process while it lives, sampled every 20 ms.
class RssPeak {
 public:
  explicit RssPeak(pid_t pid) : sampler_([pid] { return RssBytes(pid); }, 20ms) {}
  std::size_t Stop() { return sampler_.Stop(); }

 private:
  PeakSampler sampler_;
};

// The largest growth of this process's heap in use while it lives.
class HeapPeak {
 public:
  HeapPeak() : base_(InUse()), sampler_(&InUse, 2ms) {}
  // Stops sampling; the peak growth over the start.
  std::size_t Stop() {
    const std::size_t peak = sampler_.Stop();
    return peak > base_ ? peak - base_ : 0;
  }

 private:
  static std::size_t InUse() {
    struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  }
  std::size_t base_;
  PeakSampler sampler_;
};

using Ws = websocket::stream<beast::tcp_stream>;

// Joins a relay as a node by the handshake alone and hands back the WebSocket, to act on it as
// no well-behaved node would.
Task<Result<std::shared_ptr<Ws>>> JoinRaw(std::string relay_url, crypto::SigningKey identity) {
  auto ws = std::make_shared<Ws>(co_await net::this_coro::executor);
  ws->set_option(websocket::stream_base::timeout{10s, 30s, false});
  tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), PortOf(relay_url));
  auto [cec] = co_await beast::get_lowest_layer(*ws).async_connect(
      endpoint, net::as_tuple(net::use_awaitable));
  if (cec) co_return Fail("connect: " + cec.message());
  auto [hec] = co_await ws->async_handshake("127.0.0.1", "/quintarbloom/connect",
                                            net::as_tuple(net::use_awaitable));
  if (hec) co_return Fail("upgrade: " + hec.message());
  beast::flat_buffer buffer;
  auto [rec, rn] = co_await ws->async_read(buffer, net::as_tuple(net::use_awaitable));
  if (rec) co_return Fail("challenge: " + rec.message());
  boost::system::error_code pec;
  auto challenge_message = boost::json::parse(beast::buffers_to_string(buffer.data()), pec);
  if (pec || !challenge_message.is_object()) co_return Fail("challenge is not JSON");
  const auto* challenge = challenge_message.as_object().if_contains("challenge");
  if (challenge == nullptr || !challenge->is_string()) co_return Fail("no challenge");
  RelayHello hello;
  hello.peer = identity.PublicHex();
  hello.network = "public";
  hello.signature = Base64URLEncode(identity.Sign(
      RelayHelloText(std::string(challenge->as_string()), hello.network, hello.peer)));
  std::string hello_text = json::Write(hello);
  ws->text(true);
  auto [wec, wn] =
      co_await ws->async_write(net::buffer(hello_text), net::as_tuple(net::use_awaitable));
  if (wec) co_return Fail("hello: " + wec.message());
  buffer.clear();
  auto [r2, n2] = co_await ws->async_read(buffer, net::as_tuple(net::use_awaitable));
  if (r2 || beast::buffers_to_string(buffer.data()) != "{\"ready\":true}") {
    co_return Fail("not admitted");
  }
  ws->binary(true);
  co_return ws;
}

// One handler busy on its thread (a signature check, a large page) must not stall the frames,
// window updates and keep-alives of the tunnel's other streams.
TEST_F(RelayEndToEnd, ASlowHandlerHoldsUpOnlyItsOwnStream) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt});
  ASSERT_TRUE(node.WaitReady());
  struct ReleaseAtEnd {
    Probe& probe;
    ~ReleaseAtEnd() { probe.Release(); }
  } release_at_end{node.probe()};
  std::string peer_url = relay->url() + "/p/public/" + node.identity().PublicHex();

  auto slow =
      std::async(std::launch::async, [&] { return Get(peer_url + "/api/mesh/v2/storage"); });
  ASSERT_TRUE(
      testing::Eventually([&] { return node.probe().blocking.load(); }, testing::kProcessHangBound))
      << "the blocking request did not reach the node's handler";

  std::vector<std::future<Result<http::ClientResponse>>> others;
  for (int i = 0; i < kTunnelServiceSlots - 1; ++i) {
    others.push_back(std::async(std::launch::async, [&, i] {
      return Get(peer_url + "/api/mesh/v2/info?n=" + std::to_string(i));
    }));
  }
  for (auto& f : others) {
    auto r = testing::Get(f, "a fast stream beside the blocked one to be answered");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  EXPECT_FALSE(node.probe().blocked_returned);  // All fifteen went through around it.
  node.probe().Release();
  auto r = testing::Get(slow, "the blocked stream to be answered once released");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, "done at last");
}

// Anyone who can reach the relay URL may POST 16 MiB to a refused route on all 16 streams: the
// node answers without keeping the bodies.
TEST_F(RelayEndToEnd, RefusedPostsAreNotKeptInTheNodesMemory) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt});
  ASSERT_TRUE(node.WaitReady());
  const std::string head = "POST /quintarbloom/p/public/" + node.identity().PublicHex() +
                           "/api/mesh/v2/policy HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Length: 16777216\r\nConnection: close\r\n\r\n";
  const std::string mib(kMiB, 'p');
  const std::uint16_t port = PortOf(relay->url());

  HeapPeak peak;
  std::atomic<int> refused{0};
  std::vector<std::thread> posts;
  for (int i = 0; i < kTunnelServiceSlots; ++i) {
    posts.emplace_back([&] {
      net::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (ec) return;
      net::write(socket, net::buffer(head), ec);
      for (int m = 0; m < 16 && !ec; ++m) net::write(socket, net::buffer(mib), ec);
      std::string answer;
      std::array<char, 4096> buf;
      for (;;) {
        std::size_t n = socket.read_some(net::buffer(buf), ec);
        answer.append(buf.data(), n);
        if (ec) break;
      }
      if (answer.rfind("HTTP/1.1 404", 0) == 0 && answer.ends_with(kRelayRefusal)) ++refused;
    });
  }
  testing::JoinAll(posts, "the refused POSTs to end");
  std::size_t growth = peak.Stop();
  std::cout << "node heap growth under 16 refused 16 MiB POSTs: " << growth / 1024 << " KiB\n";
  EXPECT_EQ(refused, kTunnelServiceSlots);
  EXPECT_LT(growth, 32 * kMiB);
}

// Bodies sent where the relay takes none (an unknown route, a discovery route) are never read:
// each asker gets its answer, and the relay's resident memory stays flat however many connections
// push 32 MiB at once.
TEST_F(RelayEndToEnd, BodiesToRoutesThatTakeNoneAreAnsweredUnread) {
  auto relay = RelayProcess::StartMeasured();
  ASSERT_TRUE(relay);
  const std::uint16_t port = PortOf(relay->url());
  const std::size_t before = RssBytes(relay->pid());
  struct Case {
    std::string head;
    std::string status;  // The answer's status line starts with it.
  };
  const std::string length = "Content-Length: " + std::to_string(32 * kMiB) + "\r\n\r\n";
  const std::vector<Case> cases = {
      {"POST /quintarbloom/nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, "HTTP/1.1 404"},
      {"PUT /elsewhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, "HTTP/1.1 404"},
      {"GET /quintarbloom/peers/public HTTP/1.1\r\nHost: 127.0.0.1\r\n" + length, "HTTP/1.1 413"},
  };
  constexpr int kConnections = 64;
  RssPeak peak(relay->pid());
  std::atomic<int> answered{0};
  std::vector<std::string> wrong(kConnections);
  std::vector<std::thread> askers;
  for (int i = 0; i < kConnections; ++i) {
    askers.emplace_back([&, i] {
      const Case& c = cases[static_cast<std::size_t>(i) % cases.size()];
      net::io_context io;
      tcp::socket socket(io);
      boost::system::error_code ec;
      socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
      if (ec) {
        wrong[i] = "connect: " + ec.message();
        return;
      }
      // Bounded: a relay that neither answers nor closes fails the test instead of hanging it.
      struct timeval tv = {60, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      const std::string mib(kMiB, 'u');
      net::write(socket, net::buffer(c.head), ec);
      for (int m = 0; m < 32 && !ec; ++m) net::write(socket, net::buffer(mib), ec);
      std::string answer;
      std::array<char, 4096> buf;
      for (;;) {
        std::size_t n = socket.read_some(net::buffer(buf), ec);
        answer.append(buf.data(), n);
        if (ec) break;
      }
      if (answer.rfind(c.status, 0) == 0) {
        ++answered;
      } else {
        wrong[i] = answer.substr(0, 40);
      }
    });
  }
  testing::JoinAll(askers, "the 64 bodiless-route connections to be answered");
  const std::size_t highest = peak.Stop();
  std::cout << "relay RSS under 64 connections pushing 32 MiB to routes that take no body: "
            << before / 1024 << " KiB, peak " << highest / 1024 << " KiB\n";
  EXPECT_EQ(answered, kConnections);
  for (int i = 0; i < kConnections; ++i) EXPECT_EQ(wrong[i], "") << "connection " << i;
  EXPECT_LT(highest, before + 32 * kMiB);
  // The relay still serves.
  auto listed = Get(relay->url() + "/peers/public");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_EQ(listed->status, 200);
}

// The byte at offset of the pattern a node answers for hashes starting with 'f'.
char PatternAt(std::uint64_t offset) { return static_cast<char>((offset * 31) % 251); }

// A node's object routes, for bodies in both directions. POST keeps a body only once all of it
// has been read; GET answers a kept body, or for a hash starting with 'f' kPatternSize bytes of a
// pattern made on the fly, each piece first passing `gate` (which may cut the tunnel).
struct ObjectNode {
  // The node writes each answer within the relayed stream's write time-out (60 s for the whole
  // answer). Under AddressSanitizer on a loaded machine 16 answers of 64 MiB at once, one of them
  // held back until the others are through, did not always fit in it; a quarter of that still
  // carries far more than the relay's memory bound through it.
#if defined(__SANITIZE_ADDRESS__)
  static constexpr std::uint64_t kPatternSize = 16 * kMiB;
#else
  static constexpr std::uint64_t kPatternSize = 64 * kMiB;
#endif
  std::mutex mu;
  std::map<std::string, std::string> kept;
  std::function<void(std::uint64_t offset)> gate;

  class Pattern final : public http::BodySource {
   public:
    Pattern(ObjectNode* node) : node_(node) {}
    std::optional<std::uint64_t> Size() const override { return kPatternSize; }
    Task<Result<std::size_t>> Read(std::span<char> buffer) override {
      if (node_->gate) node_->gate(offset_);
      std::size_t n =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), kPatternSize - offset_));
      for (std::size_t i = 0; i < n; ++i) buffer[i] = PatternAt(offset_ + i);
      offset_ += n;
      co_return n;
    }

   private:
    ObjectNode* node_;
    std::uint64_t offset_ = 0;
  };

  http::Dispatch Routes() {
    const std::string prefix = "/api/mesh/v2/objects/";
    auto router = std::make_shared<http::Router>();
    http::RouteOptions streamed;
    streamed.streamed = true;
    streamed.body_limit = kRelayedBodyLimit;
    router->HandlePrefix(
        "POST", prefix,
        [this, prefix](http::Request req) -> Task<http::Response> {
          auto body = co_await http::ReadAll(*req.body_source, kRelayedBodyLimit);
          if (!body) co_return http::Response::FromError(body.error());
          std::lock_guard lock(mu);
          kept[req.decoded_path.substr(prefix.size())] = std::move(*body);
          co_return http::Response::Text(200, "kept");
        },
        streamed);
    router->HandlePrefix("GET", prefix, [this, prefix](http::Request req) -> Task<http::Response> {
      std::string hash = req.decoded_path.substr(prefix.size());
      http::Response res;
      std::lock_guard lock(mu);
      if (auto it = kept.find(hash); it != kept.end()) {
        res.source = http::StringSource(it->second);
      } else if (hash.starts_with("f")) {
        res.source = std::make_shared<Pattern>(this);
      } else {
        res = http::Response::Text(404, "unknown object");
      }
      co_return res;
    });
    return http::Router::Dispatcher(router);
  }
};

class RelayedBodies : public RelayEndToEnd {
 protected:
  std::shared_ptr<http::Client> BigClient() {
    http::ClientSettings settings;
    settings.timeout = std::chrono::minutes(5);
    settings.max_response_body = 128 * kMiB;
    settings.max_idle_per_host = 16;
    return *http::Client::Make(rt_.executor(), settings);
  }
  std::string ObjectUrl(const RelayProcess& relay, const NodeTunnel& node, char first, int n) {
    std::string hash = std::string(1, first) + std::string(63, 'a');
    std::string number = std::to_string(n);
    hash.replace(hash.size() - number.size(), number.size(), number);
    return relay.url() + "/p/public/" + node.identity().PublicHex() + "/api/mesh/v2/objects/" +
           hash;
  }
  // The pattern fetched into a sink that checks every byte; the bytes it took, or -1 when
  // one differed. pause, when set, is awaited before each piece is taken.
  Result<http::ClientResponse> FetchPattern(std::shared_ptr<http::Client> client, std::string url,
                                            std::int64_t* taken,
                                            std::function<Task<void>()> pause = nullptr) {
    http::ClientRequest req;
    req.url = std::move(url);
    req.body_sink = [taken, pause](std::string_view piece) -> Task<Result<>> {
      if (pause) co_await pause();
      for (std::size_t i = 0; i < piece.size(); ++i) {
        if (*taken < 0 || piece[i] != PatternAt(static_cast<std::uint64_t>(*taken) + i)) {
          *taken = -1;
          co_return Result<>{};
        }
      }
      *taken += static_cast<std::int64_t>(piece.size());
      co_return Result<>{};
    };
    return testing::BoundedBlockOn(rt_.executor(), client->Do(Context(), std::move(req)));
  }
};

TEST_F(RelayedBodies, ChunkSizedBodiesCrossTheRelayByteExactBothWays) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  ObjectNode objects;
  NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt}, {},
                  std::make_shared<Probe>(), objects.Routes());
  ASSERT_TRUE(node.WaitReady());
  auto client = BigClient();
  // 64 MiB up in 4 MiB bodies of random bytes, then each read back.
  std::vector<std::string> bodies(16);
  for (int i = 0; i < 16; ++i) {
    bodies[i].resize(4 * kMiB);
    crypto::RandomBytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(bodies[i].data()),
                                                bodies[i].size()));
    http::ClientRequest post;
    post.method = "POST";
    post.url = ObjectUrl(*relay, node, 'a', i);
    post.body = bodies[i];
    auto res = testing::BoundedBlockOn(rt_.executor(), client->Do(Context(), std::move(post)));
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->status, 200) << res->body;
  }
  for (int i = 0; i < 16; ++i) {
    http::ClientRequest get;
    get.url = ObjectUrl(*relay, node, 'a', i);
    auto res = testing::BoundedBlockOn(rt_.executor(), client->Do(Context(), std::move(get)));
    ASSERT_TRUE(res) << res.error().message;
    ASSERT_EQ(res->status, 200);
    EXPECT_TRUE(res->body == bodies[i]) << "body " << i << " came back different";
  }
  // And the pattern down in one answer, every byte checked on arrival.
  std::int64_t taken = 0;
  auto res = FetchPattern(client, ObjectUrl(*relay, node, 'f', 0), &taken);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(taken, static_cast<std::int64_t>(ObjectNode::kPatternSize));
}

TEST_F(RelayedBodies, ATunnelClosedMidBodyIsAnErrorNeverAShorterSuccess) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  auto client = BigClient();
  {
    // An answer cut after 4 MiB: its head has gone out, so the asker must see the break.
    ObjectNode objects;
    NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt}, {},
                    std::make_shared<Probe>(), objects.Routes());
    ASSERT_TRUE(node.WaitReady());
    objects.gate = [&node](std::uint64_t offset) {
      if (offset >= 4 * kMiB) node.Cancel();
    };
    std::int64_t taken = 0;
    auto res = FetchPattern(client, ObjectUrl(*relay, node, 'f', 1), &taken);
    EXPECT_FALSE(res) << "a cut answer came back as status " << res->status << " after " << taken
                      << " bytes";
    EXPECT_LT(taken, static_cast<std::int64_t>(ObjectNode::kPatternSize));
  }
  {
    // A request body cut after 2 MiB of 8: the node keeps nothing of it.
    ObjectNode objects;
    NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt}, {},
                    std::make_shared<Probe>(), objects.Routes());
    ASSERT_TRUE(node.WaitReady());
    class CutSource final : public http::BodySource {
     public:
      explicit CutSource(NodeTunnel* node) : node_(node) {}
      std::optional<std::uint64_t> Size() const override { return 8 * kMiB; }
      Task<Result<std::size_t>> Read(std::span<char> buffer) override {
        if (sent_ >= 2 * kMiB) node_->Cancel();
        std::size_t n = std::min<std::size_t>(buffer.size(), 8 * kMiB - sent_);
        std::fill_n(buffer.data(), n, 'c');
        sent_ += n;
        co_return n;
      }

     private:
      NodeTunnel* node_;
      std::size_t sent_ = 0;
    };
    http::ClientRequest post;
    post.method = "POST";
    post.url = ObjectUrl(*relay, node, 'a', 99);
    post.body_source = std::make_shared<CutSource>(&node);
    auto res = testing::BoundedBlockOn(rt_.executor(), client->Do(Context(), std::move(post)));
    if (res) {
      EXPECT_EQ(res->status, 502) << res->body;
    }
    ASSERT_TRUE(node.Finish().has_value()) << "the tunnel did not end";
    std::lock_guard lock(objects.mu);
    EXPECT_TRUE(objects.kept.empty()) << "the node kept a body that was cut";
  }
}

// 16 pattern answers at once (64 MiB each; 16 MiB under AddressSanitizer), one of them stalled by
// its reader: the other 15 finish while it waits, and the relay's resident memory stays flat.
TEST_F(RelayedBodies, ASlowReaderSlowsOnlyItsOwnStreamAndTheRelayStaysFlat) {
  auto relay = RelayProcess::StartMeasured();
  ASSERT_TRUE(relay);
  ObjectNode objects;
  NodeTunnel node(rt_, relay->url(), Policy{"public", "", std::nullopt}, {},
                  std::make_shared<Probe>(), objects.Routes());
  ASSERT_TRUE(node.WaitReady());
  auto client = BigClient();
  const std::size_t before = RssBytes(relay->pid());
  RssPeak peak(relay->pid());
  std::atomic<int> fast_done{0};
  std::atomic<int> fast_done_when_slow_ended{-1};
  std::vector<std::thread> askers;
  std::vector<std::int64_t> taken(kTunnelServiceSlots, 0);
  std::vector<int> status(kTunnelServiceSlots, 0);
  std::vector<std::string> why(kTunnelServiceSlots);  // The error or answer of a failed stream.
  for (int i = 0; i < kTunnelServiceSlots; ++i) {
    askers.emplace_back([&, i] {
      std::function<Task<void>()> pause;
      if (i == 0) {
        // Stalled after its first piece until the others are through (bounded: a stuck test
        // fails, it does not hang), then read to the end.
        auto until = std::chrono::steady_clock::now() + std::chrono::minutes(4);
        pause = [&fast_done, until]() -> Task<void> {
          while (fast_done.load() < kTunnelServiceSlots - 1 &&
                 std::chrono::steady_clock::now() < until) {
            co_await Sleep(Context(), RealClock(), 20ms);
          }
        };
      }
      auto res = FetchPattern(client, ObjectUrl(*relay, node, 'f', i), &taken[i], pause);
      status[i] = res ? res->status : -1;
      why[i] = res ? res->body : res.error().message;
      if (i == 0) {
        fast_done_when_slow_ended = fast_done.load();
      } else {
        ++fast_done;
      }
    });
  }
  testing::JoinAll(askers, "the 16 relayed pattern streams to end");
  const std::size_t highest = peak.Stop();
  std::cout << "relay RSS while 16 streams carry " << ObjectNode::kPatternSize / kMiB
            << " MiB each, one read slowly: " << before / 1024 << " KiB, peak " << highest / 1024
            << " KiB\n";
  for (int i = 0; i < kTunnelServiceSlots; ++i) {
    EXPECT_EQ(status[i], 200) << "stream " << i << ": " << why[i];
    EXPECT_EQ(taken[i], static_cast<std::int64_t>(ObjectNode::kPatternSize)) << "stream " << i;
  }
  EXPECT_EQ(fast_done_when_slow_ended.load(), kTunnelServiceSlots - 1)
      << "the slow reader held up the other streams";
  EXPECT_LT(highest, before + 32 * kMiB);
}

// Open sockets of a process (its listener included).
int SocketCount(pid_t pid) {
  int n = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// At its connection cap the relay accepts no more until one ends; the one waiting is then served.
TEST_F(RelayEndToEnd, ConnectionsBeyondTheCapWaitForOneToEnd) {
  auto relay = RelayProcess::Start({"--max-connections", "4"});
  ASSERT_TRUE(relay);
  const int idle = SocketCount(relay->pid());
  net::io_context io;
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"), PortOf(relay->url()));
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<tcp::socket>(io));
    held.back()->connect(endpoint);
  }
  auto wait_for = [&](int sockets, const char* what) {
    EXPECT_TRUE(testing::Eventually([&] { return SocketCount(relay->pid()) == sockets; },
                                    testing::kProcessHangBound))
        << what;
    ASSERT_EQ(SocketCount(relay->pid()), sockets) << what;
  };
  wait_for(idle + 4, "the relay did not accept the first 4 connections");
  // The fifth waits in the kernel's queue, its request unread.
  auto waiting =
      std::async(std::launch::async, [&] { return Get(relay->url() + "/peers/public"); });
  // Absence cannot be awaited: a short look that a slow machine only makes more lenient.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(SocketCount(relay->pid()), idle + 4) << "a fifth connection was accepted";
  held.front()->close();
  held.erase(held.begin());
  auto res = testing::Get(waiting, "the waiting fifth connection to be served");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// A node that opens stream after stream and never closes one: the relay keeps nothing for them.
TEST_F(RelayEndToEnd, SynFloodFromAFinLessNodeLeavesTheRelaysMemoryFlat) {
  auto relay = RelayProcess::StartMeasured();
  ASSERT_TRUE(relay);
  crypto::SigningKey identity(crypto::RandomKey());
  auto joined = testing::BoundedBlockOn(rt_.MakeStrand(), JoinRaw(relay->url(), identity));
  ASSERT_TRUE(joined) << joined.error().message;
  const std::size_t before = RssBytes(relay->pid());

  constexpr std::uint32_t kSyns = 400000;
  auto flood = [](std::shared_ptr<Ws> ws) -> Task<std::size_t> {
    std::size_t received = 0;
    // Whatever the relay answers is read (and dropped), so that only the SYNs weigh on it.
    auto drain = [&]() -> Task<void> {
      std::vector<char> buf(65536);
      while (received < kSyns * std::size_t{8}) {
        auto [ec, n] =
            co_await ws->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
        if (ec) co_return;
        received += n;
      }
    };
    auto send = [&]() -> Task<void> {
      for (std::uint32_t sent = 0; sent < kSyns;) {
        std::vector<std::uint8_t> batch;
        for (int i = 0; i < 1024 && sent < kSyns; ++i, ++sent) {
          auto h = mux::EncodeHeader(mux::Command::kSyn, 0, 2 * sent + 1);
          batch.insert(batch.end(), h.begin(), h.end());
        }
        auto [ec, n] =
            co_await ws->async_write(net::buffer(batch), net::as_tuple(net::use_awaitable));
        if (ec) co_return;
      }
    };
    co_await (send() && drain());
    co_return received;
  };
  std::size_t answered = testing::BoundedBlockOn((*joined)->get_executor(), flood(*joined));
  const std::size_t after = RssBytes(relay->pid());
  std::cout << "relay RSS around 400000 SYNs from one node: " << before / 1024 << " KiB -> "
            << after / 1024 << " KiB\n";
  EXPECT_EQ(answered, kSyns * std::size_t{8});  // One FIN for each: every SYN was refused.
  EXPECT_LT(after, before + 32 * kMiB);
  // The relay and the flooding node's tunnel are still up.
  auto listed = Get(relay->url() + "/peers/public");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_NE(listed->body.find(identity.PublicHex()), std::string::npos);
}

// A chunk-size line that never ends ("1;" and megabytes without CRLF) is cut off wherever the
// relay reads HTTP: from anyone on its listener, and from a node's answer.
TEST_F(RelayEndToEnd, EndlessChunkSizeLinesAreCutOff) {
  auto relay = RelayProcess::StartMeasured();
  ASSERT_TRUE(relay);
  const std::size_t before = RssBytes(relay->pid());
  const std::string mib(kMiB, 'a');
  {
    net::io_context io;
    tcp::socket socket(io);
    socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), PortOf(relay->url())));
    const std::string head = "POST /quintarbloom/p/public/" + std::string(64, 'a') +
                             "/api/mesh/v2/peers HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             "Transfer-Encoding: chunked\r\n\r\n1;";
    boost::system::error_code ec;
    net::write(socket, net::buffer(head), ec);
    std::size_t sent = 0;
    while (!ec && sent < 64 * kMiB) sent += net::write(socket, net::buffer(mib), ec);
    EXPECT_TRUE(ec) << "the relay read " << sent / kMiB << " MiB of one chunk-size line";
  }

  // A node whose answer is such a line: the asker gets 502, the relay lets the rest go.
  crypto::SigningKey identity(crypto::RandomKey());
  Executor strand = rt_.MakeStrand();
  auto ws = testing::BoundedBlockOn(strand, JoinRaw(relay->url(), identity));
  ASSERT_TRUE(ws) << ws.error().message;
  auto node_session = std::make_shared<mux::Session>(mux::Session::Start(
      strand, std::make_unique<WebSocketTransport<Ws>>(*ws, ws->get()), mux::Role::kClient));
  auto answer = std::async(std::launch::async, [&] {
    return Get(relay->url() + "/p/public/" + identity.PublicHex() + "/api/mesh/v2/info");
  });
  auto bad_node = [](std::shared_ptr<mux::Session> session, std::string filler) -> Task<void> {
    auto stream = co_await session->Accept();
    if (!stream) co_return;
    std::string line = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1;";
    auto [ec, n] =
        co_await net::async_write(*stream, net::buffer(line), net::as_tuple(net::use_awaitable));
    for (std::size_t sent = 0; !ec && sent < 64 * kMiB; sent += filler.size()) {
      std::tie(ec, n) = co_await net::async_write(*stream, net::buffer(filler),
                                                  net::as_tuple(net::use_awaitable));
    }
  };
  auto bad_node_done = net::co_spawn(strand, bad_node(node_session, mib), net::use_future);
  auto r = testing::Get(answer, "the answer around endless chunk-size lines");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 502);
  const std::size_t after = RssBytes(relay->pid());
  std::cout << "relay RSS around endless chunk-size lines: " << before / 1024 << " KiB -> "
            << after / 1024 << " KiB\n";
  EXPECT_LT(after, before + 32 * kMiB);
  node_session->Close();
  testing::BoundedBlockOn(strand, node_session->Wait());
  testing::WaitReady(bad_node_done, "the misbehaving node to end");
}

// The tunnel awaited from a plain io_context run by several threads: its socket, deadline and
// streams each keep to their own strand (run under the tsan preset to see it).
TEST(RelayTunnel, RunsFromAPlainMultiThreadedIoContext) {
  auto relay = RelayProcess::Start();
  ASSERT_TRUE(relay);
  net::io_context io(4);
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  using WorkGuard = decltype(work);
  struct JoinAtEnd {
    WorkGuard& guard;
    std::vector<std::thread>& runners;
    ~JoinAtEnd() {
      guard.reset();
      testing::JoinAll(runners, "the io_context's threads to end");
    }
  } join_at_end{work, threads};

  const Policy policy{"public", "", std::nullopt};
  crypto::SigningKey identity(crypto::RandomKey());
  auto probe = std::make_shared<Probe>();
  Context ctx = Context().WithCancel();
  std::atomic<int> ups{0};
  auto done = net::co_spawn(io.get_executor(),
                            RunConnection(ctx, relay->url(), identity, NodeRoutes(probe), policy,
                                          [&ups](bool up) { ups += up ? 1 : 0; }),
                            net::use_future);
  ASSERT_TRUE(testing::Eventually([&] { return ups.load() != 0; }, testing::kProcessHangBound))
      << "the tunnel did not come up";
  ASSERT_EQ(ups, 1);

  http::ClientSettings settings;
  settings.timeout = 20s;
  auto client = http::Client::Make(io.get_executor(), settings);
  ASSERT_TRUE(client);
  std::vector<std::future<Result<http::ClientResponse>>> calls;
  for (int i = 0; i < kTunnelServiceSlots; ++i) {
    http::ClientRequest req;
    req.url = relay->url() + "/p/public/" + identity.PublicHex() + "/api/mesh/v2/info";
    calls.push_back(net::co_spawn(io.get_executor(), (*client)->Do(Context(), std::move(req)),
                                  net::use_future));
  }
  for (auto& f : calls) {
    auto r = testing::Get(f, "a call through the multi-threaded tunnel");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, 200);
  }
  ctx.Cancel();
  Error why = testing::Get(done, "the tunnel to end after its cancel");
  EXPECT_EQ(why.code, Code::kCancelled) << why.message;

  // A silent relay: the deadline closes the socket while the handshake waits on it.
  Runtime scripted_rt;
  for (int i = 0; i < 5; ++i) {
    ScriptedRelay silent(scripted_rt, ScriptedRelay::Script::kSilent);
    TunnelSettings tunnel_settings;
    tunnel_settings.handshake_timeout = 20ms;
    Error timed_out = testing::Get(
        net::co_spawn(io.get_executor(),
                      RunConnection(Context(), silent.url(), identity, NodeRoutes(probe), policy,
                                    nullptr, tunnel_settings),
                      net::use_future),
        "the tunnel's handshake time-out");
    EXPECT_EQ(timed_out.code, Code::kDeadline) << timed_out.message;
  }
}

TEST(RelayTunnel, InvalidRelayOriginAndHelloText) {
  Runtime rt;
  auto why = testing::BoundedBlockOn(
      rt.executor(), RunConnection(Context(), "http://relay.invalid/quintarbloom",
                                   crypto::SigningKey(crypto::RandomKey()), http::Dispatch(),
                                   Policy{"public", "", std::nullopt}));
  EXPECT_EQ(why.message, "invalid relay origin");
  EXPECT_EQ(RelayHelloText("Y2g", "public", "ab"), "quintarbloom-relay-v1\nY2g\npublic\nab");
  RelayHello hello{"p", "public", "", "s"};
  EXPECT_EQ(json::Write(hello), R"({"peer":"p","network":"public","signature":"s"})");
}

}  // namespace
}  // namespace qtb::meshnet
