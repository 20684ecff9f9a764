#include "http/server.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/wait.h"
#include "base/url.h"
#include "http/client.h"
#include "runtime/testing/block_on.h"

namespace qtb::http {
namespace {

using qtb::testing::BoundedBlockOn;

namespace net = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;
using net::ip::tcp;

// A blocking raw TCP client for exchanges the HTTP client would never send.
class RawConn {
 public:
  explicit RawConn(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port));
  }
  void Send(std::string_view bytes) { net::write(socket_, net::buffer(bytes)); }
  // Reads until the text contains `until` or the peer closes; "" marks nothing read.
  std::string ReadUntil(std::string_view until) {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      std::size_t n = socket_.read_some(net::buffer(buf), ec);
      out.append(buf, n);
      if (ec || (!until.empty() && out.find(until) != std::string::npos)) return out;
    }
  }
  // Reads to the end of the stream.
  std::string ReadAll() { return ReadUntil(""); }
  // True when a byte (or the end) arrives within `wait`.
  bool Readable(std::chrono::milliseconds wait) {
    pollfd p{socket_.native_handle(), POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }
  // Sends head, then up to flood_bytes of 'a' in pieces from another thread until the server
  // stops reading, and returns what the server answers meanwhile (up to its close).
  std::string FloodAndRead(std::string_view head, std::size_t flood_bytes) {
    Send(head);
    std::thread sender([this, flood_bytes] {
      std::string piece(16 << 10, 'a');
      for (std::size_t sent = 0; sent < flood_bytes; sent += piece.size()) {
        boost::system::error_code ec;
        net::write(socket_, net::buffer(piece), ec);
        if (ec) return;
      }
    });
    std::string answer = ReadAll();
    boost::system::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    sender.join();
    return answer;
  }

 private:
  net::io_context io_;
  tcp::socket socket_;
};

ClientRequest Req(std::string method, std::string url, std::string body = "") {
  ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.body = std::move(body);
  return req;
}

ServerSettings Settings(std::function<void(ServerSettings&)> edit) {
  ServerSettings s;
  edit(s);
  return s;
}

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerSettings settings = {}) {
    auto router = std::make_shared<Router>();
    router->Handle("GET", "/hello", [](Request req) -> Task<Response> {
      co_return Response::Json(200, "{\"remote\":\"" + req.remote + "\",\"query\":\"" + req.query +
                                        "\",\"path\":\"" + req.path + "\",\"decoded\":\"" +
                                        req.decoded_path + "\"}");
    });
    router->Handle(
        "POST", "/echo",
        [](Request req) -> Task<Response> {
          co_return Response::Text(200, req.headers.Get("X-QTB-Tag") + ":" + req.body);
        },
        RouteOptions{.body_limit = 16,
                     .too_large = Response::Text(413, "echo body over 16 bytes\n")});
    router->Handle(
        "POST", "/large",
        [](Request req) -> Task<Response> {
          co_return Response::Text(200, std::to_string(req.body.size()));
        },
        RouteOptions{.body_limit = 16 << 20,
                     .too_large = Response::Text(413, "large body over 16 MiB\n")});
    router->HandlePrefix("", "/files/", [](Request req) -> Task<Response> {
      co_return Response::Text(200, "prefix " + req.method + " " + req.decoded_path);
    });
    router->Handle("GET", "/redirect", [](Request) -> Task<Response> {
      Response r = Response::Text(302, "moved");
      r.headers.Set("Location", "/hello");
      co_return r;
    });
    router->HandlePrefix("", "/moved/", [](Request req) -> Task<Response> {
      // /moved/<status>?to=<escaped reference>: answers status with that Location; without a
      // query it sends the client back to the same place.
      Response r = Response::Text(std::stoi(req.decoded_path.substr(7)), "moved");
      auto to = PercentDecode(req.query.substr(req.query.find('=') + 1));
      r.headers.Set("Location", req.query.empty() ? req.target : *to);
      co_return r;
    });
    router->Handle("", "/method", [](Request req) -> Task<Response> {
      co_return Response::Text(
          200, req.method + " " + req.body + " auth=" + req.headers.Get("Authorization"));
    });
    router->HandlePrefix("GET", "/bad-header/", [](Request req) -> Task<Response> {
      Response r = Response::Text(200, "never sent");
      std::string kind = req.decoded_path.substr(12);
      if (kind == "huge") r.headers.Set("X-Bad", std::string(70000, 'h'));
      if (kind == "crlf") r.headers.Set("X-Bad", "a\r\nX-Injected: 1");
      if (kind == "name") r.headers.Set("X-Bad: a\r\nX-Injected", "1");
      co_return r;
    });
    router->Handle("GET", "/throws", [](Request) -> Task<Response> {
      throw std::length_error("a library threw");
      co_return Response::Text(200, "never sent");
    });
    router->Handle("GET", "/hold", [this](Request) -> Task<Response> {
      auto waited = co_await Sleep(release_, RealClock(), 30s);  // Until the test releases it.
      co_return Response::Text(200, waited ? "timed out" : "released");
    });
    router->Handle("GET", "/slow", [this](Request req) -> Task<Response> {
      auto r = co_await Sleep(req.ctx, RealClock(), 300ms);
      ++slow_done_;
      co_return Response::Text(200, r ? "slept" : "woken");
    });
    // Blocking work first (where no cancellation reaches it), then the body with no time-out of
    // its own: a handler that only a closed stream ends.
    router->Handle(
        "POST", "/late-body",
        [this](Request req) -> Task<Response> {
          late_body_entered_ = true;
          co_await RunBlocking(rt_.blocking(), [] { std::this_thread::sleep_for(300ms); });
          char buffer[64];
          std::size_t total = 0;
          for (;;) {
            auto n = co_await req.body_source->Read(buffer);
            if (!n || *n == 0) break;
            total += *n;
          }
          co_return Response::Text(200, std::to_string(total));
        },
        RouteOptions{.body_limit = 1 << 20, .streamed = true});
    // Holds its body until the test releases it.
    router->Handle(
        "POST", "/hold-body",
        [this](Request req) -> Task<Response> {
          ++holding_;
          auto waited = co_await Sleep(release_, RealClock(), 30s);
          --holding_;
          co_return Response::Text(
              200, std::to_string(req.body.size()) + (waited ? " timed out" : " released"));
        },
        RouteOptions{.body_limit = 1 << 20});
    // Streamed: reads the body only when asked to, else refuses unread.
    router->Handle(
        "POST", "/gated",
        [](Request req) -> Task<Response> {
          if (req.headers.Get("X-Read") != "1") co_return Response::Text(403, "refused unread");
          auto body = co_await ReadAll(*req.body_source, 1 << 20);
          co_return Response::Text(200, body ? "read " + *body : body.error().message);
        },
        RouteOptions{.body_limit = 1 << 20, .streamed = true});
    auto server =
        Server::Listen(rt_.executor(), "127.0.0.1", 0, settings, Router::Dispatcher(router));
    ASSERT_TRUE(server) << server.error().message;
    server_ = std::move(*server);
    ClientSettings client_settings;
    client_settings.max_idle_per_host = 8;
    auto client = Client::Make(rt_.executor(), client_settings);
    ASSERT_TRUE(client);
    client_ = *client;
  }
  std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }
  Result<ClientResponse> Do(ClientRequest req, Context ctx = Context()) {
    return BoundedBlockOn(rt_.executor(), client_->Do(ctx, std::move(req)));
  }

  Runtime rt_;
  std::unique_ptr<Server> server_;
  std::shared_ptr<Client> client_;
  std::atomic<int> slow_done_{0};
  std::atomic<bool> late_body_entered_{false};
  std::atomic<int> holding_{0};
  Context release_ = Context().WithCancel();  // Cancelled to let "/hold" answer.
};

TEST_F(ServerTest, RoundTripRoutesAndRequestParts) {
  Start();
  struct Case {
    std::string method, path, body;
    int status;
    std::string want;  // A substring of the answer body.
  } cases[] = {
      {"GET", "/hello?a=1&b=%20", "", 200, "\"query\":\"a=1&b=%20\""},
      {"GET", "/hello", "", 200, "\"remote\":\"127.0.0.1:"},
      {"POST", "/echo", "ping", 200, ":ping"},
      {"GET", "/files/a%2Fb%20c", "", 200, "prefix GET /files/a/b c"},
      {"DELETE", "/files/x", "", 200, "prefix DELETE /files/x"},
      {"GET", "/nothing", "", 404, "404 page not found\n"},
      {"POST", "/hello", "", 404, "404 page not found"},
      {"GET", "/redirect", "", 302, "moved"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    ClientRequest req = Req(c.method, Url(c.path), c.body);
    req.headers.Set("X-QTB-Tag", "t");
    auto res = Do(req);
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.want), std::string::npos) << res->body;
  }
  // A redirect is handed back, never followed.
  auto res = Do(Req("GET", Url("/redirect")));
  EXPECT_EQ(res->headers.Get("location"), "/hello");
  // HEAD reaches the GET route and gets the length without the body.
  res = Do(Req("HEAD", Url("/hello")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
  EXPECT_NE(res->headers.Get("Content-Length"), "0");
}

TEST_F(ServerTest, RedirectsAreHandedBackUnlessTheClientAsksToFollowThem) {
  Start();
  ClientSettings follow_settings;
  follow_settings.max_redirects = 3;
  auto follow = *Client::Make(rt_.executor(), follow_settings);
  struct Case {
    std::string name, method, path;
    int refused_status;    // What the default client hands back.
    std::string followed;  // The final body when following ("" when following fails).
  } cases[] = {
      {"302 turns POST into GET", "POST", "/moved/302?to=../method", 302, "GET  auth=secret"},
      {"307 keeps method and body", "POST", "/moved/307?to=%2Fmethod", 307, "POST b auth=secret"},
      {"308 keeps method and body", "PUT", "/moved/308?to=./../method", 308, "PUT b auth=secret"},
      {"a loop stops", "GET", "/moved/301", 301, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = Req(c.method, Url(c.path), "b");
    req.headers.Set("Authorization", "secret");
    auto refused = Do(req);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, c.refused_status);
    auto followed = BoundedBlockOn(rt_.executor(), follow->Do(Context(), req));
    if (c.followed.empty()) {
      ASSERT_FALSE(followed);
      EXPECT_NE(followed.error().message.find("stopped after 3 redirects"), std::string::npos)
          << followed.error().message;
    } else {
      ASSERT_TRUE(followed) << followed.error().message;
      EXPECT_EQ(followed->body, c.followed);
    }
  }
  // Credentials do not follow a redirect to another origin.
  ClientRequest req = Req("GET", Url("/moved/302?to=http:%2F%2Flocalhost:") +
                                     std::to_string(server_->port()) + "%2Fmethod");
  req.headers.Set("Authorization", "secret");
  auto res = BoundedBlockOn(rt_.executor(), follow->Do(Context(), req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "GET  auth=");
}

TEST_F(ServerTest, KeepAliveReusesOneConnectionAndOffClosesEach) {
  Start();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Do(Req("GET", Url("/hello")))->status, 200);
  EXPECT_EQ(client_->dials(), 1u);
  EXPECT_EQ(client_->IdleCount(), 1u);
  client_->CloseIdle();
  EXPECT_EQ(client_->IdleCount(), 0u);
  ASSERT_EQ(Do(Req("GET", Url("/hello")))->status, 200);
  EXPECT_EQ(client_->dials(), 2u);

  server_.reset();
  Start(Settings([](ServerSettings& s) { s.keep_alive = false; }));
  for (int i = 0; i < 3; ++i) {
    auto res = Do(Req("GET", Url("/hello")));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->headers.Get("Connection"), "close");
  }
  EXPECT_EQ(client_->dials(), 3u);
  EXPECT_EQ(client_->IdleCount(), 0u);
}

TEST_F(ServerTest, BodyOverTheRouteLimitGetsTheRoutesTextAndCloses) {
  Start();
  auto res = Do(Req("POST", Url("/echo"), std::string(17, 'x')));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "echo body over 16 bytes\n");
  EXPECT_EQ(res->headers.Get("Connection"), "close");
  res = Do(Req("POST", Url("/echo"), std::string(16, 'x')));
  EXPECT_EQ(res->status, 200);

  // Chunked bodies are limited as they arrive.
  RawConn raw(server_->port());
  raw.Send(
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "a\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n");
  std::string answer = raw.ReadAll();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
  EXPECT_NE(answer.find("echo body over 16 bytes"), std::string::npos);
}

// Route limits above the parser's own default (1 MiB) are the route's to set.
TEST_F(ServerTest, LargeBodiesUpToTheRouteLimitArrive) {
  Start();
  for (std::size_t size : {std::size_t{2} << 20, std::size_t{16} << 20}) {
    auto res = Do(Req("POST", Url("/large"), std::string(size, 'x')));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, std::to_string(size));
  }
  // One byte more is refused on the declared length, before any of the body is read.
  RawConn raw(server_->port());
  raw.Send("POST /large HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string((16 << 20) + 1) +
           "\r\n\r\n");
  std::string answer = raw.ReadAll();
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413");
  EXPECT_NE(answer.find("large body over 16 MiB"), std::string::npos);
}

TEST_F(ServerTest, ExpectContinueIsAnsweredBeforeTheBodyOrRefusedWhenTooLarge) {
  Start();
  {
    RawConn raw(server_->port());
    raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    EXPECT_EQ(raw.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.Send("pong");
    std::string answer = raw.ReadUntil(":pong");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
  }
  {
    RawConn raw(server_->port());
    raw.Send(
        "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\nExpect: 100-continue\r\n\r\n");
    std::string answer = raw.ReadAll();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 413") << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
  }
}

TEST_F(ServerTest, StreamedRoutesInviteTheBodyAtTheHandlersFirstRead) {
  Start();
  {
    // The handler reads: "100 Continue" comes, then the answer.
    RawConn raw(server_->port());
    raw.Send(
        "POST /gated HTTP/1.1\r\nHost: x\r\nX-Read: 1\r\nContent-Length: 4\r\n"
        "Expect: 100-continue\r\n\r\n");
    EXPECT_EQ(raw.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    raw.Send("pong");
    std::string answer = raw.ReadUntil("read pong");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  }
  for (const char* framing : {"Content-Length: 4", "Transfer-Encoding: chunked"}) {
    // The handler refuses unread: no invitation, the answer, then the close.
    SCOPED_TRACE(framing);
    RawConn raw(server_->port());
    raw.Send(std::string("POST /gated HTTP/1.1\r\nHost: x\r\n") + framing +
             "\r\nExpect: 100-continue\r\n\r\n");
    std::string answer = raw.ReadAll();
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403") << answer;
    EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
  }
}

TEST_F(ServerTest, HeaderLimitAndMalformedRequestsAreRefused) {
  Start(Settings([](ServerSettings& s) { s.header_limit = 512; }));
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"oversized head",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(600, 'a') + "\r\n\r\n",
       "HTTP/1.1 431"},
      {"bad escape", "GET /files/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(server_->port());
    raw.Send(c.request);
    EXPECT_EQ(raw.ReadAll().substr(0, 12), c.want);
  }
  // Just under the limit is fine.
  RawConn raw(server_->port());
  raw.Send("GET /hello HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Big: " +
           std::string(400, 'a') + "\r\n\r\n");
  EXPECT_EQ(raw.ReadAll().substr(0, 15), "HTTP/1.1 200 OK");
}

// Beast 1.81 throws on a header field of 65,534 bytes or more; a head limit set above that is
// lowered, so such a field is refused as an oversized head and the process lives on.
TEST_F(ServerTest, HeadFieldsBeyondBeastsBoundAreRefusedAndTheServerLives) {
  Start(Settings([](ServerSettings& s) { s.header_limit = 1 << 20; }));
  struct Case {
    std::string name, request;
  } cases[] = {
      {"huge value",
       "GET /hello HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n"},
      {"huge name", "GET /hello HTTP/1.1\r\nHost: x\r\n" + std::string(70000, 'n') + ": v\r\n\r\n"},
      {"huge target", "GET /hello?" + std::string(70000, 'q') + " HTTP/1.1\r\nHost: x\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(server_->port());
    raw.Send(c.request);
    EXPECT_EQ(raw.ReadAll().substr(0, 12), "HTTP/1.1 431");
  }
  // Answers the server cannot write as they are (too large for Beast, or a field that would
  // break the head), or handlers that throw, get 500.
  for (std::string path : {"/bad-header/huge", "/bad-header/crlf", "/bad-header/name", "/throws"}) {
    SCOPED_TRACE(path);
    auto res = Do(Req("GET", Url(path)));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 500);
    EXPECT_FALSE(res->headers.Has("X-Bad"));
    EXPECT_FALSE(res->headers.Has("X-Injected"));
  }
  auto res = Do(Req("GET", Url("/hello")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// Beast bounds neither a chunk-size line with its extensions nor the trailer fields; the read
// buffer does. Without it the first two would be read whole (and never answered) and the third
// would throw inside the read.
TEST_F(ServerTest, ChunkLinesAndTrailersAreBoundedByTheReadBuffer) {
  Start(Settings([](ServerSettings& s) { s.read_timeout = 5s; }));
  const std::string head = "POST /large HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, request;
    std::size_t flood;
  } cases[] = {
      {"chunk extension without end", head + "1;", 8u << 20},
      {"chunk-size digits without end", head + "0000", 8u << 20},
      {"trailer without end", head + "1\r\na\r\n0\r\nX-Trailer: ", 8u << 20},
      {"one huge trailer field",
       head + "1\r\na\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn raw(server_->port());
    std::string answer = raw.FloodAndRead(c.request, c.flood);
    EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 400");
  }
  auto res = Do(Req("GET", Url("/hello")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// Beast 1.81 asserts (in builds with assertions) when an empty chunked body's read ends inside
// the final CRLF; the request is valid and must be answered wherever the reads split it.
TEST_F(ServerTest, ChunkedBodiesSurviveEverySplitOfTheirReads) {
  auto router = std::make_shared<Router>();
  router->Handle("POST", "/echo", [](Request req) -> Task<Response> {
    co_return Response::Text(200, "body=" + req.body);
  });
  auto server =
      Server::Make(rt_.executor(), Settings([](ServerSettings& s) { s.keep_alive = false; }),
                   Router::Dispatcher(router));
  using TestStream = beast::test::stream;
  // Serves one request over an in-memory stream whose far end writes it in two pieces (cut at
  // `cut`, with a pause so they arrive as two reads); read_size caps every read of the server.
  auto exchange = [&](const std::string& request, std::size_t cut, std::size_t read_size) {
    auto strand = net::make_strand(rt_.io());
    TestStream near(strand), far(strand);
    near.connect(far);
    near.read_size(read_size);
    server->Serve(std::make_shared<AsioByteStream<TestStream>>(std::move(near),
                                                               [](TestStream& s) { s.close(); }),
                  "relay:0");
    return BoundedBlockOn(
        strand, [](TestStream* peer, std::string first, std::string second) -> Task<std::string> {
          auto ex = co_await net::this_coro::executor;
          co_await net::async_write(*peer, net::buffer(first), net::as_tuple(net::use_awaitable));
          net::steady_timer pause(ex, 2ms);
          co_await pause.async_wait(net::as_tuple(net::use_awaitable));
          co_await net::async_write(*peer, net::buffer(second), net::as_tuple(net::use_awaitable));
          std::string got;
          auto buffer = net::dynamic_buffer(got);
          co_await net::async_read(*peer, buffer,
                                   net::as_tuple(net::use_awaitable));  // Until closed.
          co_return got;
        }(&far, request.substr(0, cut), request.substr(cut)));
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string request, body;
  } cases[] = {
      {head + "0\r\n\r\n", ""},
      {head + "2\r\nab\r\n0\r\n\r\n", "ab"},
      {head + "0\r\nX-Trailer: t\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    for (std::size_t cut = 1; cut < c.request.size(); ++cut) {
      SCOPED_TRACE(::testing::Message() << c.request << " cut at " << cut);
      std::string answer = exchange(c.request, cut, 1 << 20);
      ASSERT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
      EXPECT_NE(answer.find("\r\n\r\nbody=" + c.body), std::string::npos) << answer;
    }
    SCOPED_TRACE(c.request + " read a byte at a time");
    std::string answer = exchange(c.request, c.request.size(), 1);
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK") << answer;
  }
  server->CloseAndWait();
}

TEST_F(ServerTest, ConnectionCapHoldsAndFreesAsConnectionsEnd) {
  Start(Settings([](ServerSettings& s) { s.max_connections = 2; }));
  const std::string get = "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<RawConn>(server_->port()));
    held.back()->Send("GET /hold HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // A third connection waits unserved while both are busy.
  RawConn waiting(server_->port());
  waiting.Send(get);
  EXPECT_FALSE(waiting.Readable(300ms));
  EXPECT_EQ(server_->ConnectionCount(), 2u);
  // A stream handed over directly is refused at the cap.
  auto strand = net::make_strand(rt_.io());
  beast::test::stream near(strand), far(strand);
  near.connect(far);
  server_->Serve(std::make_shared<AsioByteStream<beast::test::stream>>(
                     std::move(near), [](beast::test::stream& s) { s.close(); }),
                 "relay:0");
  std::string refused = BoundedBlockOn(strand, [](beast::test::stream* peer) -> Task<std::string> {
    std::string got;
    auto buffer = net::dynamic_buffer(got);
    co_await net::async_read(*peer, buffer, net::as_tuple(net::use_awaitable));  // Until closed.
    co_return got;
  }(&far));
  EXPECT_EQ(refused, "");
  // Once answered, both wait for a next request on their kept-alive connections: one of them is
  // closed to make room, and the waiting one is served.
  release_.Cancel();
  for (auto& h : held) EXPECT_EQ(h->ReadUntil("released").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(waiting.ReadUntil("}").substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(server_->ConnectionCount(), 2u);
  int closed = 0;
  for (auto& h : held) {
    if (h->Readable(100ms) && h->ReadAll().empty()) ++closed;
  }
  EXPECT_EQ(closed, 1);
  // Connections that end free their slots for new ones.
  held.clear();
  auto res = Do(Req("GET", Url("/hello")));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// CutAndWait closes the streams themselves: a request that missed its cancellation and waits for
// a body with no read time-out is cut, and the wait ends.
// The connection cap bounds sockets, not bytes: bodies read whole share one budget. A body that
// does not fit waits briefly, then gets 503 unread; small bodies and requests without one are
// never held up; room given back lets a waiting body in.
TEST_F(ServerTest, BufferedBodiesShareTheServersBudget) {
  Start(Settings([](ServerSettings& s) { s.body_budget = 256 << 10; }));
  const std::string body(160 << 10, 'b');
  auto a = std::async(std::launch::async, [&] { return Do(Req("POST", Url("/hold-body"), body)); });
  ASSERT_TRUE(qtb::testing::Eventually([&] { return holding_.load() == 1; }))
      << "the first body never reached its handler";

  auto refused = Do(Req("POST", Url("/hold-body"), body));
  ASSERT_TRUE(refused) << refused.error().message;
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->headers.Get("Retry-After"), "1");
  EXPECT_EQ(holding_.load(), 1);

  auto hello = Do(Req("GET", Url("/hello")));
  ASSERT_TRUE(hello) << hello.error().message;
  EXPECT_EQ(hello->status, 200);
  auto small = Do(Req("POST", Url("/large"), std::string(64 << 10, 's')));
  ASSERT_TRUE(small) << small.error().message;
  EXPECT_EQ(small->body, std::to_string(64 << 10));

  // A body waiting for room gets in once the first handler returns.
  auto c = std::async(std::launch::async, [&] { return Do(Req("POST", Url("/hold-body"), body)); });
  std::this_thread::sleep_for(200ms);  // Usually long enough for c to be waiting.
  release_.Cancel();
  for (auto* answer : {&a, &c}) {
    auto got = answer->get();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, std::to_string(body.size()) + " released");
  }
}

TEST_F(ServerTest, CutAndWaitEndsARequestThatMissedItsCancellation) {
  Start(Settings([](ServerSettings& s) {
    s.read_timeout = Duration::zero();
    s.write_timeout = Duration::zero();
  }));
  RawConn raw(server_->port());
  raw.Send("POST /late-body HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
  ASSERT_TRUE(qtb::testing::Eventually([&] { return late_body_entered_.load(); }))
      << "the handler never ran";
  auto cut = std::async(std::launch::async, [&] { server_->CutAndWait(); });
  ASSERT_EQ(cut.wait_for(60s), std::future_status::ready) << "CutAndWait did not return";
  EXPECT_EQ(raw.ReadAll(), "");  // Closed, with no answer.
}

TEST_F(ServerTest, IdleAndReadTimeOutsCloseTheConnection) {
  Start(Settings([](ServerSettings& s) {
    s.read_header_timeout = 200ms;
    s.read_timeout = 400ms;
    s.idle_timeout = 200ms;
  }));
  {
    // A request head that never ends.
    RawConn raw(server_->port());
    raw.Send("GET /hello HTTP/1.1\r\nHost: x\r\n");
    EXPECT_EQ(raw.ReadAll(), "");
  }
  {
    // A body that never ends, sent slowly enough to pass the head time-out.
    RawConn raw(server_->port());
    raw.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12");
    EXPECT_EQ(raw.ReadAll(), "");
  }
  {
    // A kept-alive connection is closed after the idle time-out.
    RawConn raw(server_->port());
    raw.Send("GET /hello HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string answer = raw.ReadUntil("}");
    EXPECT_EQ(answer.substr(0, 15), "HTTP/1.1 200 OK");
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(raw.ReadAll(), "");
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
  }
  // The client notices the server closed its pooled connection and dials again.
  ASSERT_EQ(Do(Req("GET", Url("/hello")))->status, 200);
  std::this_thread::sleep_for(300ms);
  ASSERT_EQ(Do(Req("GET", Url("/hello")))->status, 200);
  EXPECT_EQ(client_->dials(), 2u);
}

TEST_F(ServerTest, WriteTimeOutClosesAConnectionWhosePeerStopsReading) {
  auto router = std::make_shared<Router>();
  constexpr std::size_t kBig = 32u << 20;
  router->Handle("GET", "/big", [](Request) -> Task<Response> {
    co_return Response::Text(200, std::string(kBig, 'b'));
  });
  auto server = Server::Listen(rt_.executor(), "127.0.0.1", 0,
                               Settings([](ServerSettings& s) { s.write_timeout = 200ms; }),
                               Router::Dispatcher(router));
  ASSERT_TRUE(server);
  RawConn raw((*server)->port());
  raw.Send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(600ms);  // Read nothing until the server has given up.
  std::string got = raw.ReadAll();
  EXPECT_EQ(got.substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_LT(got.size(), kBig);
}

TEST_F(ServerTest, ServeStreamTakesTheRemoteFromItsCaller) {
  Start();
  // A pair of connected sockets stands in for a relay stream.
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/whoami",
                 [](Request req) -> Task<Response> { co_return Response::Text(200, req.remote); });
  auto server =
      Server::Make(rt_.executor(), Settings([](ServerSettings& s) { s.keep_alive = false; }),
                   Router::Dispatcher(router));
  tcp::acceptor acceptor(rt_.io(), tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  RawConn raw(acceptor.local_endpoint().port());
  tcp::socket accepted(net::make_strand(rt_.io()));
  acceptor.accept(accepted);
  server->Serve(MakeTcpStream(std::move(accepted)), "relay:0");
  raw.Send("GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string answer = raw.ReadAll();
  EXPECT_NE(answer.find("\r\n\r\nrelay:0"), std::string::npos) << answer;
  server->CloseAndWait();
}

// The same server code on a stream that is not a socket (Beast's in-memory test stream stands in
// for a relay multiplexer stream).
TEST_F(ServerTest, ServesNonSocketStreamsWithTheirTimeOuts) {
  auto router = std::make_shared<Router>();
  router->Handle("GET", "/whoami",
                 [](Request req) -> Task<Response> { co_return Response::Text(200, req.remote); });
  auto server = Server::Make(rt_.executor(), Settings([](ServerSettings& s) {
                               s.keep_alive = false;
                               s.read_header_timeout = 100ms;
                             }),
                             Router::Dispatcher(router));
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"one exchange, then closed", "GET /whoami HTTP/1.1\r\nHost: x\r\n\r\n",
       "\r\nConnection: close\r\n"},
      {"head never finished", "GET /whoami HTTP/1.1\r\nHost: x\r\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto strand = net::make_strand(rt_.io());
    beast::test::stream near(strand), far(strand);
    near.connect(far);
    using TestStream = beast::test::stream;
    server->Serve(std::make_shared<AsioByteStream<TestStream>>(std::move(near),
                                                               [](TestStream& s) { s.close(); }),
                  "relay:0");
    std::string answer =
        BoundedBlockOn(strand, [](TestStream* peer, std::string request) -> Task<std::string> {
          co_await net::async_write(*peer, net::buffer(request), net::as_tuple(net::use_awaitable));
          std::string got;
          auto buffer = net::dynamic_buffer(got);
          co_await net::async_read(*peer, buffer,
                                   net::as_tuple(net::use_awaitable));  // Until closed.
          co_return got;
        }(&far, c.request));
    if (c.want.empty()) {
      EXPECT_EQ(answer, "");
    } else {
      EXPECT_NE(answer.find(c.want), std::string::npos) << answer;
      EXPECT_NE(answer.find("\r\n\r\nrelay:0"), std::string::npos) << answer;
    }
  }
  server->CloseAndWait();
}

TEST_F(ServerTest, ClosingTheServerCancelsHandlersAndEndsIdleConnections) {
  Start();
  RawConn idle(server_->port());
  auto closing = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(50ms);
    server_->CloseAndWait();
  });
  auto res = Do(Req("GET", Url("/slow")));
  qtb::testing::WaitReady(closing, "the server's close to end");
  // The handler saw its context cancelled and still answered.
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, "woken");
  EXPECT_EQ(idle.ReadAll(), "");
}

}  // namespace
}  // namespace qtb::http
