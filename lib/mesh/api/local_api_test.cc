// The local API in process: a real peer (network "disabled") behind our HTTP server on
// 127.0.0.1:0, answers compared whole (status line, headers, body bytes) over raw connections,
// and coordinators scripted per case so that refreshes succeed or fail as a test needs.

#include "mesh/api/local_api.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/encoding.h"
#include "base/testing/wait.h"
#include "mesh/api/failure.h"
#include "mesh/api/testing/host_testing.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/testing/scripted_coordinator.h"
#include "meshnet/policy.h"
#include "runtime/testing/block_on.h"

namespace qtb::api {
namespace {

namespace net = boost::asio;
using net::ip::tcp;
using space::testing::ScriptedCoordinator;

// Bounds a single wait for bytes, not a whole test: an exchange that takes several reads may wait
// this long for each.
constexpr std::chrono::seconds kBound(60);

// A blocking raw connection whose every read is bounded.
class Raw {
 public:
  explicit Raw(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  // A write error is ignored on purpose of the flow: a server that refuses on the head may close
  // before all bytes are out, and the test judges by the answer it reads next.
  void Send(std::string_view bytes) {
    boost::system::error_code ec;
    net::write(socket_, net::buffer(bytes), ec);
  }
  // One answer: its head and, when it has one, its body of Content-Length bytes. "" when the
  // connection ended first.
  std::string ReadAnswer(bool head_request = false) {
    while (buffer_.find("\r\n\r\n") == std::string::npos) {
      // The connection ended before a full head: whatever arrived is handed back and the buffer is
      // left empty, so a later call does not see it again.
      if (!Fill()) return std::exchange(buffer_, "");
    }
    const std::size_t head_end = buffer_.find("\r\n\r\n") + 4;
    // Stays 0 for an answer without "Content-Length", such as a 204 or "100 Continue", and the
    // answer then ends with its head.
    std::size_t length = 0;
    static const std::regex kLength("\r\nContent-Length: (\\d+)\r\n", std::regex::icase);
    std::smatch m;
    // A named string, because the match results point into it and are read on the next line.
    const std::string head = buffer_.substr(0, head_end);
    // An answer to HEAD names the length of a body that is not sent; waiting for those bytes would
    // run into the time bound.
    if (!head_request && std::regex_search(head, m, kLength)) length = std::stoul(m[1]);
    while (buffer_.size() < head_end + length) {
      if (!Fill()) break;
    }
    // The minimum covers a body cut short by a close: the test then compares what did arrive and
    // fails on the difference.
    std::string answer = buffer_.substr(0, std::min(buffer_.size(), head_end + length));
    // Bytes past this answer stay in the buffer for the next call. That matters after "100
    // Continue", where the final answer follows on the same connection.
    buffer_.erase(0, answer.size());
    return answer;
  }
  // True when the server ends the connection (after what it already sent) within the bound.
  bool Closed() {
    for (;;) {
      // Fill also returns false on a timeout, but it has then recorded a test failure, so the true
      // returned here cannot hide a connection left open.
      if (!Fill()) return true;
      // Stops the loop if the server keeps sending: more than 1 MiB without a close counts as not
      // closed.
      if (buffer_.size() > (1u << 20)) return false;
    }
  }

 private:
  bool Fill() {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    // The bound in milliseconds is 60,000. poll returns 0 when it expires and a negative number on
    // an error; both end the read and fail the test.
    if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kBound).count())) <= 0) {
      ADD_FAILURE() << "no answer from the local API within " << kBound.count() << " s";
      return false;
    }
    char chunk[16384];
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(net::buffer(chunk), ec);
    // Appended before the error is looked at; at the end of the stream n is 0 and nothing is
    // added.
    buffer_.append(chunk, n);
    return !ec && n > 0;
  }

  // Declared before socket_, which is built on it and has to be destroyed first.
  net::io_context io_;
  tcp::socket socket_;
  std::string buffer_;
};

// A request's text: "Host", the given header lines, then Content-Length of the body unless a
// header line names the framing.
std::string RequestText(std::string_view method, std::string_view target,
                        std::vector<std::string> headers, std::string_view body = "") {
  std::string out =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  // Set by a header line that names the framing. A test can thereby announce 1,048,576 bytes and
  // send none, or send a chunked body it wrote itself.
  bool framed = false;
  for (const auto& h : headers) {
    out += h + "\r\n";
    if (h.starts_with("Content-Length") || h.starts_with("Transfer-Encoding")) framed = true;
  }
  // POST and PUT state a length even for an empty body, so they go out with "Content-Length: 0"; a
  // GET without a body has no such line.
  if (!framed && (!body.empty() || method == "POST" || method == "PUT")) {
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return out + "\r\n" + std::string(body);
}

// Spelled out here and not taken from LocalAPI::Headers(), so a changed value or order there fails
// the comparisons. Keep the two in step.
const std::string kSeven =
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Headers: Content-Type, X-QTB-Token, X-QTB-Local-Key, Range, "
    "If-None-Match, If-Match, X-QTB-Request-ID\r\n"
    "Access-Control-Allow-Methods: GET,POST,PUT,PATCH,DELETE,OPTIONS\r\n"
    "Access-Control-Expose-Headers: Content-Length, Content-Range, Accept-Ranges, Server-Timing, "
    "ETag\r\n"
    "Cache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\n"
    "X-Content-Type-Options: nosniff\r\n";

// A whole JSON answer as the server writes it.
std::string JsonText(std::string_view status_line, std::string_view json, bool close = false,
                     std::string_view before = "", std::string_view after = "") {
  // The newline belongs to the body and is counted: {"key":""} has 10 characters and is announced
  // as 11 bytes. before goes ahead of "Content-Type", where the stage's timing appears, and after
  // goes behind it, where a route's added headers appear.
  const std::string body = std::string(json) + "\n";
  return "HTTP/1.1 " + std::string(status_line) + "\r\n" + kSeven + std::string(before) +
         "Content-Type: application/json\r\n" + std::string(after) +
         (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}
// Uses the library's own string escaping, so texts with quotes or special characters can be
// expected as they are answered.
std::string Detail(std::string_view text) {
  std::string out = "{\"detail\":";
  json::AppendString(out, text);
  return out + "}";
}
// Must stay below kSeven, since objects at namespace scope in one file are initialised in the
// order they are defined.
const std::string kRefused = JsonText("401 Unauthorized", Detail(kGateRefused));
// For requests whose announced body was left unread: the connection cannot carry another request
// after them, so the server says that it closes.
const std::string kRefusedClose = JsonText("401 Unauthorized", Detail(kGateRefused), true);

// The measured refresh time varies: pinned as X.
std::string Timed(std::string answer) {
  // Requires a dot and three decimals, so "refresh;dur=12.345" becomes "refresh;dur=X". With two
  // decimals nothing is replaced, and with four a digit is left over; either way the comparison
  // fails, which pins the format as well.
  static const std::regex kTiming("refresh;dur=[0-9]+\\.[0-9]{3}");
  return std::regex_replace(answer, kTiming, "refresh;dur=X");
}

// With relays left out the policy has no list at all, which is also what the settings test expects
// once an empty list has been posted.
meshnet::Policy PolicyOf(std::string mode,
                         std::optional<std::vector<std::string>> relays = std::nullopt) {
  meshnet::Policy policy;
  policy.mode = std::move(mode);
  policy.relays = std::move(relays);
  return policy;
}

using testing::Genesis;

// Gives each test a real peer, two scripted coordinators and, once Start has run, a LocalAPI
// behind a listening server. A test registers keys with CertifiedKey, chooses the coordinators'
// behaviour through sync_ and talks through Exchange. The scripts run on the runtime's threads, so
// what they share with the test is atomic or guarded by mu_.
class LocalAPITest : public ::testing::Test {
 protected:
  // What the scripted coordinators answer a "sync".
  enum class Sync { kOk, kPermission, kUnavailable };

  void SetUp() override {
    for (auto* c : {&a_, &b_}) ASSERT_TRUE(c->ok());
    // Names both coordinators, and CertifiedKey writes it into each key, so it has to be filled
    // before a test makes its first key.
    descriptor_ = record::testing::DescriptorOf({a_.self(), b_.self()});
    for (auto* c : {&a_, &b_}) c->SetScript(Script(*c));
    peer::PeerConfig config = h_.Config();
    config.network = PolicyOf(std::string(meshnet::kModeDisabled));
    // The settings test reads this file back to see what was really stored.
    config.network_path = h_ / "network.json";
    auto peer = h_.Open(std::move(config));
    ASSERT_TRUE(peer) << peer.error().message;
    peer_ = std::move(*peer);
    auto env = space::ClientEnv::Make(ex());
    ASSERT_TRUE(env) << env.error().message;
    env_ = *env;
    // Drops the environment's log lines, which would otherwise mix with the test output.
    env_->log_sink = [](std::string_view) {};
  }
  void TearDown() override {
    // The order counts: the server's dispatcher points at the LocalAPI, and the LocalAPI refers to
    // the peer. So connections end first, then the LocalAPI goes, then the peer is closed. The
    // null checks cover a SetUp that stopped early and tests that did not call Start.
    if (server_) server_->CloseAndWait();
    server_.reset();
    api_.reset();
    if (peer_) h_.Close(*peer_);
  }

  Executor ex() { return h_.runtime().executor(); }

  // Serves a LocalAPI made with settings (the local key kKey unless edit changes it).
  void Start(std::function<void(LocalAPISettings&)> edit = {}) {
    LocalAPISettings settings;
    settings.local_key = key_;
    // Runs after the key is set, so a test can clear or replace it.
    if (edit) edit(settings);
    api_ = std::make_unique<LocalAPI>(*peer_, env_, std::move(settings));
    http::ServerSettings server;
    server.header_limit = 65'536;
    // Port 0 lets the system choose a free port, which Exchange and the raw connections then ask
    // the server for.
    auto listening = http::Server::Listen(ex(), "127.0.0.1", 0, server, api_->Dispatcher());
    // A failed ASSERT leaves this helper but not the test that called it.
    ASSERT_TRUE(listening) << listening.error().message;
    server_ = std::move(*listening);
  }

  // A new owner key certified to the scripted authority; its space is registered there.
  record::Key CertifiedKey() {
    // The authority is written into the key here, so the client made from it knows which
    // coordinators to ask.
    auto key = record::WithFilesystemAuthority(record::NewKey({}), json::Write(descriptor_));
    EXPECT_TRUE(key);
    auto spec = json::Read<record::FilesystemSpec>(key->filesystem.text).value();
    MutexLock lock(&mu_);
    // Stored under the root's public key and looked up by the script under capability.Space(); the
    // lookup relies on the two being the same text. A key that skips this step is answered
    // "unregistered".
    specs_[spec.root.public_key] = spec;
    return *key;
  }

  ScriptedCoordinator::Script Script(ScriptedCoordinator& node) {
    // Captures this and the node by reference: each coordinator answers in its own name, while
    // both read the same specs_ and sync_.
    return [this, &node](const record::FilesystemRequest& r) -> Task<http::Response> {
      std::optional<record::FilesystemSpec> spec;
      {
        // The lock covers only the lookup, and the spec is copied out, so nothing below holds mu_
        // while an answer is built.
        MutexLock lock(&mu_);
        auto found = specs_.find(r.capability.Space());
        if (found != specs_.end()) spec = found->second;
      }
      if (!spec) co_return node.Failure(r, "unregistered", "unknown space");
      // Answered whatever sync_ says: a scripted failure therefore strikes the sync itself and not
      // the question which space this is.
      if (r.operation == record::kOpSpec) {
        co_return node.Ok(r, "{\"descriptor\":" + json::Write(descriptor_) + ",\"space\":" +
                                 json::Write(record::FilesystemSpace{*spec, "ready"}) + "}");
      }
      // Read anew for each request, so a test can change the behaviour between two exchanges
      // without a new server.
      switch (sync_.load()) {
        case Sync::kPermission:
          co_return node.Failure(r, "permission", "this key has been revoked");
        case Sync::kUnavailable:
          co_return node.Failure(r, "unavailable", "metadata cluster is unreachable");
        case Sync::kOk:
          break;
      }
      // The smallest journal that lets a refresh succeed: generation 1 with just the first commit
      // of the space.
      record::FilesystemSync s;
      s.spec = *spec;
      s.generation = 1;
      s.commits = std::vector<record::FilesystemCommit>{Genesis(*spec)};
      co_return node.Ok(r, json::Write(s));
    };
  }

  // One exchange on a fresh connection.
  std::string Exchange(const std::string& request, bool head = false) {
    // A new connection each time, so a close after one answer cannot disturb the next exchange.
    Raw raw(server_->port());
    raw.Send(request);
    return raw.ReadAnswer(head);
  }
  std::vector<std::string> Local() const { return {"X-QTB-Local-Key: " + key_}; }
  // The space key travels as its full text in a header, beside the capability that opens the gate.
  std::vector<std::string> With(const record::Key& key) const {
    return {"X-QTB-Local-Key: " + key_, "X-QTB-Token: " + record::Encode(key)};
  }

  // Declared first because the coordinators below take its executor in their initialisers; it is
  // then also destroyed last.
  peer::testing::PeerHarness h_;
  ScriptedCoordinator a_{h_.runtime().executor()};
  ScriptedCoordinator b_{h_.runtime().executor()};
  record::FilesystemDescriptor descriptor_;
  Mutex mu_;
  std::map<std::string, record::FilesystemSpec> specs_ GUARDED_BY(mu_);
  std::atomic<Sync> sync_{Sync::kOk};
  std::unique_ptr<peer::Peer> peer_;
  std::shared_ptr<space::ClientEnv> env_;
  std::unique_ptr<LocalAPI> api_;
  std::unique_ptr<http::Server> server_;
  // Made anew for every test, since googletest constructs a fixture object per test.
  const std::string key_ = NewLocalCapability();
};

TEST_F(LocalAPITest, OptionsAnswerEveryoneAndTheGateRefusesAllButTheLocalCapability) {
  Start();
  // No "Content-Type" and no "Content-Length": the 204 is the headers and the empty line.
  const std::string options = "HTTP/1.1 204 No Content\r\n" + kSeven + "\r\n";
  std::string off_by_one = key_;
  // Swapping between A and B guarantees a different last character, whatever the random key ends
  // in. The length stays the same, so this case gets past the length test and fails in the
  // comparison of bytes.
  off_by_one.back() = off_by_one.back() == 'A' ? 'B' : 'A';
  // One character less fails at the length test, before any bytes are compared.
  const std::string short_key = key_.substr(0, key_.size() - 1);
  const std::string download = "/api/files/abc/download";
  const struct {
    std::string name, request, want;
    // Set for the HEAD case, so that the reader does not wait for the body its answer announces.
    bool head = false;
  } cases[] = {
      {"OPTIONS without a key", RequestText("OPTIONS", "/api/files/tree", {}), options},
      {"OPTIONS of an unknown path", RequestText("OPTIONS", "/nowhere", {}), options},
      {"no capability", RequestText("GET", "/api/mesh/local/network", {}), kRefused},
      {"one byte off",
       RequestText("GET", "/api/mesh/local/network", {"X-QTB-Local-Key: " + off_by_one}), kRefused},
      {"one byte short",
       RequestText("GET", "/api/mesh/local/network", {"X-QTB-Local-Key: " + short_key}), kRefused},
      {"the capability in the query of another route",
       RequestText("GET", "/api/mesh/local/network?local_key=" + key_, {}), kRefused},
      {"the capability in the query of a download by POST",
       RequestText("POST", download + "?local_key=" + key_, {}), kRefused},
      {"a wrong header is not rescued by the query",
       RequestText("GET", download + "?local_key=" + key_, {"X-QTB-Local-Key: " + off_by_one}),
       kRefused},
      {"the capability passes", RequestText("GET", "/api/mesh/local/network/key", Local()),
       JsonText("200 OK", R"({"key":""})")},
      // The capability is what admits a caller; the name it used for this machine is not.
      {"any name in Host",
       "GET /api/mesh/local/network/key HTTP/1.1\r\nHost: evil.example:8080\r\n"
       "X-QTB-Local-Key: " +
           key_ + "\r\n\r\n",
       JsonText("200 OK", R"({"key":""})")},
      {"localhost in Host",
       "GET /api/mesh/local/network/key HTTP/1.1\r\nHost: localhost:8080\r\n"
       "X-QTB-Local-Key: " +
           key_ + "\r\n\r\n",
       JsonText("200 OK", R"({"key":""})")},
      {"an IPv6 loopback in Host",
       "GET /api/mesh/local/network/key HTTP/1.1\r\nHost: [::1]:8080\r\n"
       "X-QTB-Local-Key: " +
           key_ + "\r\n\r\n",
       JsonText("200 OK", R"({"key":""})")},
      {"no Host (HTTP/1.0)",
       "GET /api/mesh/local/network/key HTTP/1.0\r\nX-QTB-Local-Key: " + key_ + "\r\n\r\n", ""},
      // Past the gate, a download without a space key fails at the key parser, not the gate.
      {"the query capability of a download passes",
       RequestText("GET", download + "?local_key=" + key_, {}),
       JsonText("401 Unauthorized", Detail(record::ParseKey("").error().message))},
      {"the query capability of a download passes for HEAD",
       RequestText("HEAD", download + "?local_key=" + peer::QueryEscape(key_), {}),
       "HTTP/1.1 401 Unauthorized\r\n" + kSeven +
           "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(Detail(record::ParseKey("").error().message).size() + 1) + "\r\n\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = Exchange(c.request, c.head);
    // The HTTP/1.0 request is the one case with an empty want: its status line alone is checked.
    if (c.want.empty()) {
      EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK")) << answer;
    } else {
      EXPECT_EQ(answer, c.want);
    }
  }
}

TEST_F(LocalAPITest, AnEmptyLocalCapabilityRefusesEveryRequest) {
  // With no capability configured, an empty header and a missing one would both match it as text;
  // the gate has to refuse them before it compares.
  Start([](LocalAPISettings& s) { s.local_key.clear(); });
  EXPECT_EQ(Exchange(RequestText("GET", "/api/mesh/local/network", {"X-QTB-Local-Key: "})),
            kRefused);
  EXPECT_EQ(Exchange(RequestText("GET", "/api/mesh/local/network", {})), kRefused);
}

TEST_F(LocalAPITest, CallersNotOnLoopbackByAddressAreRefused) {
  Start();
  // Our own connected socket pair, served under the remote address a test names.
  net::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  // The sockets are all on loopback; what differs is the remote text given to the server. A
  // foreign address, a relay name and even "localhost" are refused with the right capability, and
  // the numeric loopback address alone passes.
  for (const char* remote : {"192.0.2.7:40000", "relay:0", "localhost:1", "127.0.0.1:5"}) {
    SCOPED_TRACE(remote);
    // The local io_context is never run: connect, accept, read and write on this side are blocking
    // calls. Connecting before accept works because the listening socket queues the connection.
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    // The server's side lives on the runtime's executor, in a strand of its own, since the server
    // drives it with asynchronous calls.
    tcp::socket accepted(net::make_strand(ex()));
    acceptor.accept(accepted);
    server_->Serve(http::MakeTcpStream(std::move(accepted)), remote);
    const std::string request = RequestText("GET", "/api/mesh/local/network/key", Local());
    net::write(client, net::buffer(request));
    std::string answer;
    char chunk[4096];
    while (answer.find("\r\n\r\n") == std::string::npos || !answer.ends_with("\n")) {
      pollfd p{client.native_handle(), POLLIN, 0};
      // The same 60 seconds as kBound, written in milliseconds for poll.
      ASSERT_GT(::poll(&p, 1, 60'000), 0) << "no answer within 60 s";
      boost::system::error_code ec;
      std::size_t n = client.read_some(net::buffer(chunk), ec);
      answer.append(chunk, n);
      if (ec) break;
    }
    EXPECT_EQ(answer, std::string(remote) == "127.0.0.1:5" ? JsonText("200 OK", R"({"key":""})")
                                                           : kRefused);
  }
}

TEST_F(LocalAPITest, RefusedBodiesAreNeitherReadNorInvited) {
  Start();
  const record::Key key = CertifiedKey();
  {
    // A wrong capability with a 1 MiB body: refused on the head, then the close.
    Raw raw(server_->port());
    // Only the head is sent and the announced bytes never follow, so a server that waited for them
    // would run into the time bound.
    raw.Send(RequestText("POST", "/api/files/upload",
                         {"X-QTB-Local-Key: wrong", "Content-Length: 1048576"}));
    EXPECT_EQ(raw.ReadAnswer(), kRefusedClose);
    EXPECT_TRUE(raw.Closed());
  }
  for (const char* framing : {"Content-Length: 1048576", "Transfer-Encoding: chunked"}) {
    // The same expecting "100 Continue": never invited.
    SCOPED_TRACE(framing);
    Raw raw(server_->port());
    raw.Send(RequestText("POST", "/api/files/upload",
                         {"X-QTB-Local-Key: wrong", framing, "Expect: 100-continue"}));
    // An invitation would come back from this very call, since "100 Continue" ends with an empty
    // line like any other head. So one read shows both that none was sent and what the refusal is.
    const std::string answer = raw.ReadAnswer();
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 401");
    EXPECT_TRUE(raw.Closed());
  }
  {
    // Past the gate, a refresh that fails refuses unread and uninvited as well.
    sync_ = Sync::kUnavailable;
    Raw raw(server_->port());
    // The right capability and a registered key this time: the request gets past the gate and the
    // client lookup, and fails in the refresh.
    std::vector<std::string> headers = With(key);
    headers.push_back("Content-Length: 10");
    headers.push_back("Expect: 100-continue");
    raw.Send(RequestText("POST", "/api/files/upload", headers));
    const std::string answer = raw.ReadAnswer();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    EXPECT_TRUE(raw.Closed());
  }
  {
    // A route that reads is invited at its first read.
    Raw raw(server_->port());
    // The peers route is answered before the space stage, so it needs no space key and works
    // although sync_ still says kUnavailable.
    std::vector<std::string> headers = Local();
    headers.push_back("Content-Length: 11");
    headers.push_back("Expect: 100-continue");
    raw.Send(RequestText("POST", "/api/mesh/local/peers", headers));
    EXPECT_EQ(raw.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
    // The 11 bytes announced above, sent only after the server asked for them.
    raw.Send(R"({"urls":[]})");
    const std::string answer = raw.ReadAnswer();
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  }
}

TEST_F(LocalAPITest, TheSpaceStageAnswersEachOfItsFailuresAndAddsTheRefreshTime) {
  Start([this](LocalAPISettings& s) {
    // Replaces the whole route table, so the test sees just what the space stage adds around an
    // answer or a failure.
    s.routes = [this](RouteRequest r) -> Task<Result<http::Response>> {
      if (r.request.decoded_path == "/fails") co_return Fail(Code::kNotEmpty, "folder in use");
      // Reads the body inside the route, which is the moment a waiting client is invited. A failed
      // read shows up as "?" in the answer.
      auto body = co_await http::ReadAll(*r.request.body_source, 1024);
      http::Response answer =
          peer::JsonAnswer(200, "{\"body\":" + json::Write(body.value_or("?")) +
                                    ",\"space\":" + json::Write(r.client->Space()) + "}");
      // Gives the route a timing of its own, to show that the stage's entry comes first and that
      // neither replaces the other.
      answer.headers.Add("Server-Timing", "route;dur=1");
      // The path with the fixed deadline carries it; no other path does.
      if (r.request.ctx.Deadline().has_value() !=
          (r.request.decoded_path == kFilesystemOperationPath)) {
        // A deadline on the wrong path, or none on the right one, turns into a failure answer, and
        // the comparison of the whole text then fails.
        co_return Fail("deadline of " + r.request.decoded_path);
      }
      co_return answer;
    };
  });
  const record::Key key = CertifiedKey();
  const record::Key plain = record::NewKey({});  // No authority: its refresh cannot succeed.
  const std::string timing = "Server-Timing: refresh;dur=X\r\n";

  // The refresh failure of a key without authority, as the client itself reports it.
  auto plain_client =
      qtb::testing::BoundedBlockOn(ex(), api_->Client(Context(), record::Encode(plain)));
  ASSERT_TRUE(plain_client) << plain_client.error().message;
  auto plain_refresh = qtb::testing::BoundedBlockOn(ex(), (*plain_client)->Refresh(Context()));
  ASSERT_FALSE(plain_refresh);

  const struct {
    std::string name;
    // What the coordinators do for this case; it is stored into sync_ before the request goes out.
    Sync sync;
    std::string request, want;
  } cases[] = {
      {"no space key and none configured", Sync::kOk, RequestText("GET", "/api/x", Local()),
       JsonText("401 Unauthorized", Detail(record::ParseKey("").error().message))},
      {"a key that does not parse", Sync::kOk,
       RequestText("GET", "/api/x", {"X-QTB-Local-Key: " + key_, "X-QTB-Token: qtb2.nonsense"}),
       JsonText("401 Unauthorized", Detail(record::ParseKey("qtb2.nonsense").error().message))},
      {"a key without authority", Sync::kOk, RequestText("GET", "/api/x", With(plain)),
       JsonText("503 Service Unavailable", Detail(plain_refresh.error().message))},
      {"a revoked key", Sync::kPermission, RequestText("GET", "/api/x", With(key)),
       JsonText("403 Forbidden", Detail("this key has been revoked"))},
      {"an outage", Sync::kUnavailable, RequestText("GET", "/api/x", With(key)), ""},
      {"a route failure", Sync::kOk, RequestText("GET", "/fails", With(key)),
       JsonText("409 Conflict", R"({"code":"notempty","detail":"folder in use"})", false, timing)},
      {"a route answer", Sync::kOk, RequestText("POST", "/api/x", With(key), "hello"),
       JsonText("200 OK", R"({"body":"hello","space":")" + key.capability.Space() + "\"}", false,
                timing + "Server-Timing: route;dur=1\r\n")},
      {"the operation path", Sync::kOk,
       RequestText("POST", std::string(kFilesystemOperationPath), With(key), "op"),
       JsonText("200 OK", R"({"body":"op","space":")" + key.capability.Space() + "\"}", false,
                timing + "Server-Timing: route;dur=1\r\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync_ = c.sync;
    const std::string answer = Timed(Exchange(c.request));
    // The outage is the one case whose message is not pinned. It must answer 503 without a timing
    // entry, since the stage adds that entry only after a refresh that succeeded.
    if (c.want.empty()) {
      EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 503") << answer;
      EXPECT_EQ(answer.find("Server-Timing:"), std::string::npos) << answer;
    } else {
      EXPECT_EQ(answer, c.want);
    }
  }
  // Refusals, failures and answers all went through the stage. The counter is a local of that
  // coroutine, destroyed before the answer is passed on, so nothing can still be counted here.
  EXPECT_EQ(api_->active(), 0);

  // Past a successful refresh, the body is invited when the route first reads it.
  sync_ = Sync::kOk;
  Raw raw(server_->port());
  std::vector<std::string> headers = With(key);
  // Exactly the length of "later", which is sent below once the invitation has arrived.
  headers.push_back("Content-Length: 5");
  headers.push_back("Expect: 100-continue");
  raw.Send(RequestText("POST", "/api/x", headers));
  EXPECT_EQ(raw.ReadAnswer(), "HTTP/1.1 100 Continue\r\n\r\n");
  raw.Send("later");
  EXPECT_EQ(Timed(raw.ReadAnswer()),
            JsonText("200 OK", R"({"body":"later","space":")" + key.capability.Space() + "\"}",
                     false, timing + "Server-Timing: route;dur=1\r\n"));
}

TEST_F(LocalAPITest, TheDefaultRouteTableAnswersUnknownRoutes) {
  Start();
  const record::Key key = CertifiedKey();
  // The timing entry shows that an unknown route is found out only after the refresh: without a
  // valid key the same path would answer 401. The 404 comes from the words "not found" in the
  // message.
  EXPECT_EQ(Timed(Exchange(RequestText("PUT", "/api/folders", With(key)))),
            JsonText("404 Not Found", R"({"code":"invalid","detail":"API route not found"})", false,
                     "Server-Timing: refresh;dur=X\r\n"));
}

TEST(MapFailure, MessageRulesThenTheCodeTable) {
  // Carries a prefix from Wrap, to show that the code survives it and that the detail is the whole
  // wrapped message.
  const Error wrapped_code = Error::Of(Code::kNotEmpty, "folder holds items").Wrap("remove");
  // The message rules run in order and the last match wins: "not found and revoked" meets 404,
  // then 403, and stays at 403. A code in the table then overrides the result: kQuota with "name
  // already exists" gives 507, though the words alone would give 409.
  const struct {
    Error error;
    int status;
    std::string code;
  } cases[] = {
      // The message rules, each overriding the ones before.
      {Error::Plain("something odd"), 400, "invalid"},
      {Error::Plain("file not found"), 404, "invalid"},
      {Error::Plain("API route not found"), 404, "invalid"},
      {Error::Plain("not found and revoked"), 403, "invalid"},
      {Error::Plain("this key does not allow share"), 403, "invalid"},
      {Error::Plain("rename not permitted"), 403, "invalid"},
      {Error::Plain("revoked, over quota"), 507, "invalid"},
      {Error::Plain("storage limit reached"), 507, "invalid"},
      {Error::Plain("quota and already exists"), 409, "invalid"},
      // The code decides where its table names it...
      {record::FilesystemError(Code::kQuota, "name already exists"), 507, "quota"},
      {record::FilesystemError(Code::kNotEmpty, "not found"), 409, "notempty"},
      {record::FilesystemError(Code::kBadFd, "file handle is no longer open"), 410, "badfd"},
      {record::FilesystemError(Code::kLimit, std::string(kSlotsBusy)), 413, "limit"},
      {record::FilesystemError(Code::kExists, "x"), 409, "exists"},
      {record::FilesystemError(Code::kConflict, "x"), 409, "conflict"},
      {record::FilesystemError(Code::kNotFound, "x"), 404, "notfound"},
      {record::FilesystemError(Code::kDurability, "x"), 503, "durability"},
      {record::FilesystemError(Code::kPermission, "x"), 403, "permission"},
      {record::FilesystemError(Code::kUnavailable, "x"), 503, "unavailable"},
      // ... and leaves the message's status for the others.
      {record::FilesystemError(Code::kInvalid, "x"), 400, "invalid"},
      {record::FilesystemError(Code::kInvalid, "x not found"), 404, "invalid"},
      {record::FilesystemError(Code::kMigration, "x"), 400, "migration"},
      {record::FilesystemError(Code::kUnregistered, "space not found"), 404, "unregistered"},
      {record::FilesystemError(Code::kIsDir, "x"), 400, "isdir"},
      {record::FilesystemError(Code::kNotDir, "not permitted"), 403, "notdir"},
      // Transport kinds are "unavailable"; wrapping keeps the code.
      {CancelledError(), 503, "unavailable"},
      {DeadlineError(), 503, "unavailable"},
      {Error::Of(Code::kMetadataUnavailable, "x"), 503, "unavailable"},
      {DeadlineError().Wrap("refresh"), 503, "unavailable"},
      {wrapped_code, 409, "notempty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.message);
    const MappedFailure mapped = MapFailure(c.error);
    EXPECT_EQ(mapped.status, c.status);
    EXPECT_EQ(mapped.code, c.code);
    // The detail is the message unchanged, whichever rule chose the status.
    EXPECT_EQ(mapped.detail, c.error.message);
  }
  const http::Response answer = FailureAnswer(Error::Plain("a \"<quoted>\" & text"));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"code":"invalid","detail":"a \"\u003cquoted\u003e\" \u0026 text"})"
                         "\n");
}

// Every detail this library answers, pinned to the status it is meant to have.
TEST(MapFailure, OurOwnTextsSelectNoStatusByAccident) {
  // Statuses are chosen by words, so rewording a text can change its status: adding "quota" would
  // make it 507. The gate's text maps to 400 here although the gate answers 401, because the gate
  // sets its status itself. The busy text maps to 413 only when it carries the code kLimit.
  const struct {
    std::string text;
    int status;
  } ours[] = {
      {std::string(kGateRefused), 400},
      {"invalid discovery result", 400},
      {"Invalid network settings", 400},
      {"GET or PUT required", 400},
      {"invalid explicit filesystem authority", 400},
      {"request body too large", 400},
      {std::string(kSlotsBusy), 400},
      {"API route not found", 404},
      {"file not found", 404},
      {"folder not found", 404},
      {"URI not found", 404},
      {"invalid folder name", 400},
  };
  for (const auto& c : ours) EXPECT_EQ(MapFailure(Error::Plain(c.text)).status, c.status) << c.text;
}

// The network status object as the routes write it (keys in alphabetical order).
std::string NetworkStatusText(std::string_view mode, std::string_view network_id,
                              std::string_view relays) {
  // mode and network_id are escaped, but relays is pasted in as JSON, so callers pass "null" or a
  // complete list. No connected relay and no discovered peer are fixed into the text.
  std::string out = R"({"connected_relays":[],"default_relay":)";
  json::AppendString(out, meshnet::DefaultRelay());
  out += R"(,"discovered_peers":0,"error":"","mode":)";
  json::AppendString(out, mode);
  out += ",\"network_id\":";
  json::AppendString(out, network_id);
  return out + ",\"relays\":" + std::string(relays) + "}";
}

std::string FileText(const std::string& path) {
  // Binary mode keeps the bytes as stored. A file that cannot be opened reads as "", so
  // "unchanged" can be checked before one exists.
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(LocalAPITest, NetworkSettingsChangeTheNodesPolicyOrLeaveItAsItWas) {
  Start();
  const std::string file = h_ / "network.json";
  const std::string relay = "https://127.0.0.1:9/quintarbloom";
  auto put = [&](const std::string& body) {
    return Exchange(RequestText("PUT", "/api/mesh/local/network", Local(), body));
  };
  auto get = [&] { return Exchange(RequestText("GET", "/api/mesh/local/network", Local())); };
  auto policy = [&] {
    // A file that does not parse gives a default policy, and the checks on its key then fail.
    return json::Read<meshnet::Policy>(FileText(file)).value_or(meshnet::Policy{});
  };

  // mode, then the answer and the stored policy file; an empty want_file: unchanged.
  struct Case {
    std::string name, body, want_answer;
    // Called after the exchange and left empty when the request must change nothing.
    std::function<std::string()> want_file;
  };
  // Bodies that cannot be decoded share this text, unknown members included. A body that decodes
  // but breaks a rule of the policy gets the policy's own message.
  const std::string invalid = JsonText("400 Bad Request", Detail("Invalid network settings"));
  const std::string refused_private =
      JsonText("400 Bad Request", Detail("a private network key is required"));
  // The cases run in this order against one peer, and some build on the one before: "relays null
  // keeps them" needs the relay that "relays listed" stored, and "relays [] removes them" needs it
  // still to be there.
  std::vector<Case> cases = {
      {"public", R"({"mode":"public"})",
       JsonText("200 OK", NetworkStatusText("public", "public", "null")),
       [] { return meshnet::PolicyFileText(PolicyOf("public")); }},
      {"private without a key", R"({"mode":"private"})", refused_private, {}},
      {"an unknown member", R"({"mode":"disabled","name":1})", invalid, {}},
      {"not JSON", "mode=public", invalid, {}},
      {"a member of the wrong type", R"({"mode":"public","create_key":"yes"})", invalid, {}},
      {"no mode",
       "{}",
       JsonText("400 Bad Request", Detail(meshnet::Policy{}.Validate().error().message)),
       {}},
      {"five relays",
       R"({"mode":"disabled","relays":[")" + relay + R"(","a","b","c","d"]})",
       JsonText("400 Bad Request", Detail("at most four discovery servers are allowed")),
       {}},
      {"a bad key",
       R"({"mode":"private","key":"qtbnet1.short"})",
       JsonText("400 Bad Request", Detail("invalid private network key")),
       {}},
      {"relays listed", R"({"mode":"disabled","relays":[")" + relay + R"("]})",
       JsonText("200 OK", NetworkStatusText("disabled", "", "[\"" + relay + "\"]")),
       [&] {
         return meshnet::PolicyFileText(PolicyOf("disabled", std::vector<std::string>{relay}));
       }},
      {"relays null keeps them", R"({"mode":"disabled","relays":null})",
       JsonText("200 OK", NetworkStatusText("disabled", "", "[\"" + relay + "\"]")),
       [&] {
         return meshnet::PolicyFileText(PolicyOf("disabled", std::vector<std::string>{relay}));
       }},
      {"relays [] removes them", R"({"mode":"disabled","relays":[]})",
       JsonText("200 OK", NetworkStatusText("disabled", "", "null")),
       [] { return meshnet::PolicyFileText(PolicyOf("disabled")); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both the file and the reported status are taken before the request, so a refused change that
    // reached just one of them is noticed.
    const std::string before = FileText(file);
    const std::string status_before = get();
    const std::string answer = put(c.body);
    EXPECT_EQ(answer, c.want_answer);
    if (c.want_file) {
      EXPECT_EQ(FileText(file), c.want_file());
      // GET must report the same status that the PUT has just answered.
      EXPECT_EQ(get(), c.want_answer);
    } else {
      EXPECT_EQ(FileText(file), before);
      EXPECT_EQ(get(), status_before);
    }
  }

  // A fresh key, made, saved and installed; then "public" clears it and keeps the relays.
  ASSERT_EQ(put(R"({"mode":"disabled","relays":[")" + relay + R"("]})").substr(0, 15),
            "HTTP/1.1 200 OK");
  // The key is random, so the expected answer is worked out from the stored file: the status shows
  // the network's ID, and the key itself is read from the key path below.
  const std::string made = put(R"({"mode":"private","create_key":true,"relays":[]})");
  const meshnet::Policy stored = policy();
  // An ASSERT, because the comparisons that follow are built from this key and would say little if
  // it were missing.
  ASSERT_TRUE(stored.key.starts_with(meshnet::kNetworkKeyPrefix)) << FileText(file);
  EXPECT_EQ(made, JsonText("200 OK", NetworkStatusText("private", stored.ID(), "null")));
  EXPECT_EQ(Exchange(RequestText("GET", "/api/mesh/local/network/key", Local())),
            JsonText("200 OK", "{\"key\":\"" + stored.key + "\"}"));
  // A key given in the body replaces it.
  const std::string other = meshnet::NewPrivateKey();
  // Replaces a key made by the node with one from the caller; the stored file shows which of them
  // is in force.
  put(R"({"mode":"private","key":")" + other + "\"}");
  EXPECT_EQ(policy().key, other);
  put(R"({"mode":"public"})");
  EXPECT_EQ(policy().key, "");
  EXPECT_EQ(Exchange(RequestText("GET", "/api/mesh/local/network/key", Local())),
            JsonText("200 OK", R"({"key":""})"));

  // Other methods: 405 on the settings; the key path's others go on to the space stage. (The
  // body is left unread, so the connection closes after the answer.)
  EXPECT_EQ(Exchange(RequestText("POST", "/api/mesh/local/network", Local(), "{}")),
            JsonText("405 Method Not Allowed", Detail("GET or PUT required"), true));
  // No space key is sent and none is configured, so the request ends at the key parser.
  EXPECT_EQ(Exchange(RequestText("POST", "/api/mesh/local/network/key", Local(), "{}")),
            JsonText("401 Unauthorized", Detail(record::ParseKey("").error().message), true));
}

TEST_F(LocalAPITest, PeersOverviewAddsPostedAddressesAndRefusesBadBodies) {
  Start();
  auto call = [&](std::string method, std::string body) {
    return Exchange(RequestText(method, "/api/mesh/local/peers", Local(), body));
  };
  // Compares member names and not values, as the overview holds figures that vary. A body that is
  // not an object gives an empty list and fails the comparison.
  auto members = [](const std::string& answer) {
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    std::vector<std::string> keys;
    for (const auto& m : json::ObjectMembers(body).value_or(std::vector<json::Member>{}))
      keys.push_back(m.key);
    return keys;
  };
  const std::vector<std::string> want_keys = {"active_transfers", "info", "peers", "transfers"};
  // DELETE answers like GET: only a POST has its body read.
  for (const char* method : {"GET", "DELETE"}) {
    const std::string answer = call(method, "");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
    EXPECT_EQ(members(answer), want_keys) << answer;
    EXPECT_NE(answer.find(R"("transfers":{"cache_hits":0,"parallel_chunks":)"), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("\"id\":\"" + peer_->id() + "\""), std::string::npos) << answer;
  }
  const std::string refused = JsonText("400 Bad Request", Detail("invalid discovery result"));
  // The first value counts: cut off at the bound, it fails; complete, the rest is ignored.
  std::string cut = R"({"urls":[")" + std::string(65'600, 'a') + "\"]}";
  std::string padded = R"({"urls":["http://127.0.0.2:2"]})";
  // The object itself ends after 31 characters and spaces fill it up to 65,537. The last byte is
  // over the bound, but the value was complete long before.
  padded += std::string(65'537 - padded.size(), ' ');
  const struct {
    std::string name, body;
    bool ok;
  } cases[] = {
      {"not JSON", "urls=http://127.0.0.2:1", false},
      {"an empty body", "", false},
      {"a list", "[]", false},
      {"urls of the wrong type", R"({"urls":"http://127.0.0.2:1"})", false},
      {"a value cut off at 65,536 bytes", cut, false},
      {"an empty list", R"({"urls":[]})", true},
      {"an address and an extra member", R"({"urls":["http://127.0.0.2:1"],"more":1})", true},
      {"65,537 bytes whose value ends in time", padded, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = call("POST", c.body);
    if (c.ok) {
      EXPECT_EQ(members(answer), want_keys) << answer;
    } else if (c.body.size() > 65'536) {
      // Part of a body over the bound stays unread, so this refusal also closes the connection;
      // the shorter bad bodies are read to their end and leave it open.
      EXPECT_EQ(answer, JsonText("400 Bad Request", Detail("invalid discovery result"), true));
    } else {
      EXPECT_EQ(answer, refused);
    }
  }
  // The addresses of the two accepted bodies that had any, in the order they were posted. The
  // refused bodies added nothing, and the empty list removed nothing.
  EXPECT_EQ(peer_->URLs(), (std::vector<std::string>{"http://127.0.0.2:1", "http://127.0.0.2:2"}));
  EXPECT_NE(call("GET", "").find(R"("peers":["http://127.0.0.2:1","http://127.0.0.2:2"])"),
            std::string::npos);
}

TEST_F(LocalAPITest, NewSpacesCarryTheAuthorityTheyAreGivenOrNone) {
  Start();
  // Extra header lines go after the capability. A "Transfer-Encoding" among them also keeps
  // RequestText from adding a length.
  auto post = [&](std::vector<std::string> headers, std::string body) {
    std::vector<std::string> all = Local();
    all.insert(all.end(), headers.begin(), headers.end());
    return Exchange(RequestText("POST", "/api/spaces/new", all, body));
  };
  // The new key of an answer, checked against its account ID.
  auto made = [](const std::string& answer) -> std::optional<record::Key> {
    // Callers assert on the result, so an answer that is not a 200 stops the test there.
    if (!answer.starts_with("HTTP/1.1 200 OK")) return std::nullopt;
    const std::string body = answer.substr(answer.find("\r\n\r\n") + 4);
    auto members = json::ObjectMembers(body).value();
    EXPECT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].key, "account_id");
    EXPECT_EQ(members[1].key, "key");
    auto key = record::ParseKey(json::Read<std::string>(members[1].value).value());
    EXPECT_TRUE(key);
    if (!key) return std::nullopt;
    EXPECT_EQ(json::Read<std::string>(members[0].value).value(), key->capability.Space());
    // An empty chain means an owner key: a new space is handed to its owner, not shared with a
    // recipient.
    EXPECT_TRUE(key->capability.Chain().empty());
    return *key;
  };
  // Three ways to name no authority, with one result: a key whose filesystem part is empty.
  for (const auto& [name, headers, body] :
       std::vector<std::tuple<std::string, std::vector<std::string>, std::string>>{
           {"no body", {}, ""},
           {"null", {}, "null"},
           {"a null authority", {}, R"({"authority":null})"},
       }) {
    SCOPED_TRACE(name);
    auto key = made(post(headers, body));
    ASSERT_TRUE(key);
    EXPECT_TRUE(key->filesystem.empty());
  }
  {
    auto key = made(post({}, "{\"authority\":" + json::Write(descriptor_) + "}"));
    ASSERT_TRUE(key);
    auto spec = json::Read<record::FilesystemSpec>(key->filesystem.text);
    ASSERT_TRUE(spec);
    // Compares the two as JSON, to show that the descriptor reached the key as it was sent.
    EXPECT_TRUE(json::Same(spec->descriptor, descriptor_));
  }
  record::FilesystemDescriptor one_copy = descriptor_;
  // Well formed but not valid as a descriptor, so it passes the decoder and fails when the key is
  // made. Its answer is therefore a 503 with a message of its own, and not the 400 of a body that
  // cannot be decoded.
  one_copy.copies = 1;
  std::string extra_member = json::Write(descriptor_);
  // Inserted right after the opening brace, so the text stays valid JSON and the extra member is
  // all that is wrong with it.
  extra_member.insert(1, R"("comment":"x",)");
  const std::string refused =
      JsonText("400 Bad Request", Detail("invalid explicit filesystem authority"));
  const struct {
    std::string name;
    std::vector<std::string> headers;
    std::string body, want;
  } cases[] = {
      {"an invalid descriptor",
       {},
       "{\"authority\":" + json::Write(one_copy) + "}",
       JsonText("503 Service Unavailable", Detail("invalid filesystem authority descriptor"))},
      {"an extra member", {}, R"({"authority":null,"name":"x"})", refused},
      {"an extra member of the descriptor", {}, "{\"authority\":" + extra_member + "}", refused},
      {"not JSON", {}, "authority", refused},
      {"an empty chunked body", {"Transfer-Encoding: chunked"}, "0\r\n\r\n", refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case is a chunked body of no bytes, where "0" and the empty lines are just its end
    // mark. It is refused, although a body announced with length 0 is accepted above.
    EXPECT_EQ(post(c.headers, c.body), c.want);
  }
  // Other methods reach the space stage.
  EXPECT_EQ(Exchange(RequestText("GET", "/api/spaces/new", Local())),
            JsonText("401 Unauthorized", Detail(record::ParseKey("").error().message)));
}

TEST_F(LocalAPITest, ImportAnswersTheAccountOfTheKeyWithoutARefresh) {
  const record::Key owner = CertifiedKey();
  // Same space as owner, but reached through a grant that allows "read" alone.
  const record::Key shared = record::testing::Delegate(owner, {}, std::vector<std::string>{"read"});
  // An owner key as well, but of another space than the configured one.
  const record::Key stranger = CertifiedKey();
  Start([&](LocalAPISettings& s) {
    // The configured key and both host settings are needed before any account can be reported as
    // the default one.
    s.default_key = record::Encode(owner);
    s.host_url = "http://127.0.0.1:1";
    s.host_token = "desktop";
  });
  sync_ = Sync::kUnavailable;  // Import never refreshes.
  auto import = [&](const record::Key& key) {
    return Exchange(RequestText("POST", "/api/mesh/local/import", With(key), ""));
  };
  // Builds the expected object by hand, with its keys in alphabetical order, so a changed order or
  // a missing member fails the comparison.
  auto account = [](const record::Key& key, bool is_default, std::string permissions,
                    std::string space_id) {
    return "{\"account_id\":\"" + key.capability.Space() +
           "\",\"is_default\":" + (is_default ? "true" : "false") +
           ",\"mesh\":true,\"permissions\":" + permissions + ",\"space_id\":\"" + space_id +
           "\",\"token\":\"" + record::Encode(key) + "\"}";
  };
  const std::string all = R"(["create","delete","read","share","update"])";
  // The owner of the configured space is the default account, with an empty space_id.
  EXPECT_EQ(import(owner), JsonText("200 OK", account(owner, true, all, "")));
  // The account ID is still the owner's space, while space_id is the grant's own identifier.
  // Sharing the host's space does not make it the default.
  EXPECT_EQ(import(shared),
            JsonText("200 OK", account(shared, false, R"(["read"])", shared.capability.ID())));
  // Full rights in a different space: an owner key alone is not enough for is_default.
  EXPECT_EQ(import(stranger), JsonText("200 OK", account(stranger, false, all, "")));
  // The configured key is used when none is sent.
  EXPECT_EQ(Exchange(RequestText("POST", "/api/mesh/local/import", Local(), "")),
            JsonText("200 OK", account(owner, true, all, "")));
  // A key that was sent but does not parse is an error; the configured key steps in only when none
  // was sent.
  EXPECT_EQ(Exchange(RequestText("POST", "/api/mesh/local/import",
                                 {"X-QTB-Local-Key: " + key_, "X-QTB-Token: qtb2.x"}, "")),
            JsonText("401 Unauthorized", Detail(record::ParseKey("qtb2.x").error().message)));
  // The coordinators record what they are asked, so two empty lists show that none of the imports
  // above reached them.
  EXPECT_TRUE(a_.operations().empty());
  EXPECT_TRUE(b_.operations().empty());
}

TEST_F(LocalAPITest, TheHostOwnerNeedsAHostAnOwnerKeyAndTheConfiguredSpace) {
  const record::Key owner = CertifiedKey();
  const record::Key shared = record::testing::Delegate(owner, {});
  const record::Key other = CertifiedKey();
  const struct {
    // After the first case, each one breaks a single condition and leaves the others true, so a
    // failure points at the condition that is not checked.
    std::string name, host_url, host_token, default_key;
    const record::Key* key;
    bool want;
  } cases[] = {
      {"all hold", "http://h", "t", record::Encode(owner), &owner, true},
      {"no host URL", "", "t", record::Encode(owner), &owner, false},
      {"no host token", "http://h", "", record::Encode(owner), &owner, false},
      {"a shared key", "http://h", "t", record::Encode(owner), &shared, false},
      {"another space", "http://h", "t", record::Encode(owner), &other, false},
      {"no configured key", "http://h", "t", "", &owner, false},
      {"a configured key that does not parse", "http://h", "t", "qtb2.x", &owner, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalAPISettings settings;
    settings.local_key = key_;
    settings.default_key = c.default_key;
    settings.host_url = c.host_url;
    settings.host_token = c.host_token;
    // Settings are fixed at construction, so each case makes its own LocalAPI. It is used
    // directly, without a server.
    LocalAPI api(*peer_, env_, std::move(settings));
    auto client = qtb::testing::BoundedBlockOn(ex(), api.Client(Context(), record::Encode(*c.key)));
    ASSERT_TRUE(client) << client.error().message;
    EXPECT_EQ(api.HostOwner(**client), c.want);
    // AccountOf takes its flag from HostOwner, so the two must agree in each case.
    EXPECT_EQ(api.AccountOf(**client, c.key == &shared ? shared : *c.key).is_default, c.want);
  }
}

// The client table through its seams: a factory that counts (and takes its time, so that lookups
// overlap), and handle counts the test sets.
class ClientTableTest : public LocalAPITest {
 protected:
  // Starts the server with a counting factory and handle counts under the test's control, so that
  // evictions can be forced without opening files.
  void StartCounting() {
    Start([this](LocalAPISettings& s) {
      s.factory = [this](std::string text) -> Task<Result<std::shared_ptr<space::Client>>> {
        // Counted before the pause, so a second creation would be seen even if its client were
        // thrown away later.
        made_.fetch_add(1);
        // 20 ms on the coroutine's own executor: long enough for other lookups of the same key to
        // arrive while the first client is still being made, and without blocking a thread.
        net::steady_timer pause(co_await net::this_coro::executor, std::chrono::milliseconds(20));
        co_await pause.async_wait(net::use_awaitable);
        co_return co_await space::NewClient(*peer_, std::move(text), env_);
      };
      s.handles = [this](const space::Client& client) -> std::size_t {
        MutexLock lock(&mu_);
        // 1 for a space marked busy and 0 otherwise. The table calls this from the server's
        // threads, hence the lock.
        return busy_.count(client.Space());
      };
    });
  }
  void Busy(const record::Key& key, bool busy) {
    MutexLock lock(&mu_);
    if (busy) {
      busy_.insert(key.capability.Space());
    } else {
      busy_.erase(key.capability.Space());
    }
  }
  std::string Import(const record::Key& key) {
    // Import is a convenient probe: it looks the client up but does not refresh, so the
    // coordinators play no part in the counts.
    return Exchange(RequestText("POST", "/api/mesh/local/import", With(key), ""));
  }

  std::atomic<int> made_{0};
  std::set<std::string> busy_ GUARDED_BY(mu_);
};

TEST_F(ClientTableTest, ConcurrentLookupsOfOneKeyMakeOneClient) {
  StartCounting();
  const std::string text = record::Encode(CertifiedKey());
  std::vector<std::future<Result<std::shared_ptr<space::Client>>>> lookups;
  for (int i = 0; i < 16; ++i) {
    // Each lookup gets a strand of its own, so the 16 can run in parallel on the runtime's
    // threads.
    lookups.push_back(
        net::co_spawn(net::make_strand(ex()), api_->Client(Context(), text), net::use_future));
  }
  // A set of addresses: one entry means all the lookups were handed the same object.
  std::set<const space::Client*> clients;
  for (auto& lookup : lookups) {
    auto client = qtb::testing::Get(lookup, "a client lookup");
    ASSERT_TRUE(client) << client.error().message;
    clients.insert(client->get());
  }
  EXPECT_EQ(clients.size(), 1u);
  // The stronger check: it also rules out a second client that was made and then dropped.
  EXPECT_EQ(made_.load(), 1);
  EXPECT_EQ(api_->clients().size(), 1u);
}

TEST_F(ClientTableTest, AFullTableDropsAClientWithoutHandlesOrRefusesTheNinthKey) {
  StartCounting();
  std::vector<record::Key> keys;
  for (int i = 0; i < 9; ++i) keys.push_back(CertifiedKey());
  for (int i = 0; i < 8; ++i) {
    // Marked before the import, so that no client in the table is ever without a handle while it
    // fills up.
    Busy(keys[i], true);
    ASSERT_EQ(Import(keys[i]).substr(0, 15), "HTTP/1.1 200 OK") << i;
  }
  // Every client holds a handle: the ninth is made, then discarded.
  Busy(keys[8], true);
  // The answer is 401, since the space stage turns any failed lookup into that status; the failure
  // does not pass through MapFailure.
  EXPECT_EQ(Import(keys[8]), JsonText("401 Unauthorized", Detail(kSlotsBusy)));
  // Eight kept and one made in vain.
  EXPECT_EQ(made_.load(), 9);
  EXPECT_EQ(api_->clients().size(), 8u);
  // The table kept the eight: no new client for them.
  EXPECT_EQ(Import(keys[0]).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(made_.load(), 9);
  // One without handles is dropped for the ninth; it is made anew when it comes back (and
  // displaces the ninth, the one client now without handles).
  Busy(keys[3], false);
  // The ninth must be idle too: once it is in the table it is the only client that can give way
  // when the fourth key returns.
  Busy(keys[8], false);
  EXPECT_EQ(Import(keys[8]).substr(0, 15), "HTTP/1.1 200 OK");
  // The ninth key was not kept the first time, so its client is made again: 9 + 1.
  EXPECT_EQ(made_.load(), 10);
  EXPECT_EQ(Import(keys[3]).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(made_.load(), 11);
  EXPECT_EQ(Import(keys[0]).substr(0, 15), "HTTP/1.1 200 OK");
  // The first key was busy all along and so survived both evictions; its import finds the old
  // client and the count stays at 11.
  EXPECT_EQ(made_.load(), 11);
  EXPECT_EQ(api_->clients().size(), 8u);
}

}  // namespace
}  // namespace qtb::api
