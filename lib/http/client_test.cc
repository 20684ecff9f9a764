#include "http/client.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "runtime/testing/block_on.h"

namespace qtb::http {
namespace {

using qtb::testing::BoundedBlockOn;

namespace net = boost::asio;
using namespace std::chrono_literals;
using net::ip::tcp;

ClientRequest Get(std::string url) {
  ClientRequest req;
  req.url = std::move(url);
  return req;
}

// A one-connection TCP server on a thread for answers our server would never send: it reads the
// request head, writes `answer`, then up to flood_bytes of 'a' until the client stops reading.
// With hold false it closes right after the answer, leaving whatever body follows unread.
class RawServer {
 public:
  RawServer(std::string answer, std::size_t flood_bytes, bool hold = true)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    serving_ =
        std::async(std::launch::async, [this, answer = std::move(answer), flood_bytes, hold] {
          tcp::socket socket(io_);
          boost::system::error_code ec;
          acceptor_.accept(socket, ec);
          if (ec) return;
          std::string head;
          char buf[4096];
          while (head.find("\r\n\r\n") == std::string::npos) {
            std::size_t n = socket.read_some(net::buffer(buf), ec);
            if (ec) return;
            head.append(buf, n);
          }
          net::write(socket, net::buffer(answer), ec);
          if (!hold) return;  // The socket closes with bytes unread: the kernel resets the client.
          std::string piece(16 << 10, 'a');
          for (std::size_t sent = 0; !ec && sent < flood_bytes; sent += piece.size()) {
            net::write(socket, net::buffer(piece), ec);
          }
          // Hold the connection until the client closes it (or long enough to fail a test).
          socket.set_option(net::socket_base::linger(false, 0), ec);
          struct timeval tv = {10, 0};
          setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
          const auto until = std::chrono::steady_clock::now() + 20s;
          while (!ec && std::chrono::steady_clock::now() < until) {
            socket.read_some(net::buffer(buf), ec);
          }
        });
  }
  ~RawServer() { qtb::testing::WaitReady(serving_, "the raw server's one connection to end"); }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::future<void> serving_;
};

// A kept-alive TCP server on a thread: it accepts one connection and answers the requests on it
// with `answers` in turn, one per request head, then waits for the client to close.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<std::string> answers)
      : acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    serving_ = std::async(std::launch::async, [this, answers = std::move(answers)] {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      struct timeval tv = {20, 0};
      setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string pending;
      char buf[4096];
      for (const std::string& answer : answers) {
        while (pending.find("\r\n\r\n") == std::string::npos) {
          std::size_t n = socket.read_some(net::buffer(buf), ec);
          if (ec) return;
          pending.append(buf, n);
        }
        pending.erase(0, pending.find("\r\n\r\n") + 4);
        net::write(socket, net::buffer(answer), ec);
        if (ec) return;
      }
      // Until the client closes; the receive time-out above ends each read, this bound the wait.
      const auto until = std::chrono::steady_clock::now() + 40s;
      while (!ec && std::chrono::steady_clock::now() < until)
        socket.read_some(net::buffer(buf), ec);
    });
  }
  ~ScriptedServer() {
    qtb::testing::WaitReady(serving_, "the scripted server's one connection to end");
  }
  std::string Url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/";
  }

 private:
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::future<void> serving_;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto router = std::make_shared<Router>();
    router->Handle("GET", "/sleep", [](Request req) -> Task<Response> {
      auto slept = co_await Sleep(req.ctx, RealClock(), 2s);
      co_return Response::Text(200, slept ? "slept" : "woken");
    });
    router->Handle("GET", "/big", [](Request) -> Task<Response> {
      co_return Response::Text(200, std::string(4096, 'b'));
    });
    router->Handle("GET", "/n", [this](Request) -> Task<Response> {
      co_return Response::Json(200, "{\"n\":" + std::to_string(++hits_) + "}");
    });
    auto server = Server::Listen(rt_.executor(), "127.0.0.1", 0, ServerSettings{},
                                 Router::Dispatcher(router));
    ASSERT_TRUE(server);
    server_ = std::move(*server);
  }
  std::shared_ptr<Client> MakeClient(std::function<void(ClientSettings&)> edit = nullptr) {
    ClientSettings s;
    if (edit) edit(s);
    auto c = Client::Make(rt_.executor(), s);
    EXPECT_TRUE(c);
    return *c;
  }
  std::string Url(std::string_view path) {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
  }

  Runtime rt_;
  std::unique_ptr<Server> server_;
  std::atomic<int> hits_{0};
};

TEST_F(ClientTest, DeadlinesAndCancellationEndTheExchange) {
  struct Case {
    std::string name;
    Duration client_timeout;
    Duration ctx_timeout;  // Zero: none.
    bool cancel;
    Code want;
    Duration header_timeout = Duration::zero();
    std::optional<Duration> request_header_timeout = std::nullopt;  // The exchange's own.
  } cases[] = {
      {"client time-out", 150ms, Duration::zero(), false, Code::kDeadline},
      {"context deadline", 10s, 150ms, false, Code::kDeadline},
      {"context cancelled", 10s, Duration::zero(), true, Code::kCancelled},
      {"answer head time-out", 10s, Duration::zero(), false, Code::kDeadline, 150ms},
      {"the exchange's own answer head time-out", 10s, Duration::zero(), false, Code::kDeadline,
       Duration::zero(), 150ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MakeClient([&](ClientSettings& s) {
      s.timeout = c.client_timeout;
      s.response_header_timeout = c.header_timeout;
    });
    Context ctx =
        c.ctx_timeout.count() ? Context().WithTimeout(c.ctx_timeout) : Context().WithCancel();
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(150ms);
        ctx.Cancel();
      });
    }
    auto start = std::chrono::steady_clock::now();
    ClientRequest req = Get(Url("/sleep"));
    req.response_header_timeout = c.request_header_timeout;
    auto res = BoundedBlockOn(rt_.executor(), client->Do(ctx, req));
    auto took = std::chrono::steady_clock::now() - start;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, c.want) << res.error().message;
    EXPECT_NE(res.error().message.find("GET \"" + Url("/sleep") + "\": "), std::string::npos);
    EXPECT_LT(took, 1500ms);             // Far below the handler's 2 s: the wait really ended.
    EXPECT_EQ(client->IdleCount(), 0u);  // A connection cut short is never reused.
  }
}

TEST_F(ClientTest, DialTimeOutAndRefusedConnections) {
  // A listener that never accepts and whose queue is full leaves new connects hanging.
  net::io_context io;
  tcp::acceptor full(io);
  full.open(tcp::v4());
  full.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
  full.listen(0);
  std::vector<std::unique_ptr<tcp::socket>> fillers;
  for (int i = 0; i < 4; ++i) {
    auto s = std::make_unique<tcp::socket>(io);
    // Starting an asynchronous connect issues the non-blocking connect at once; io never runs.
    s->async_connect(full.local_endpoint(), [](boost::system::error_code) {});
    fillers.push_back(std::move(s));
  }
  std::this_thread::sleep_for(50ms);
  auto client = MakeClient([](ClientSettings& s) { s.dial_timeout = 200ms; });
  auto start = std::chrono::steady_clock::now();
  auto res = BoundedBlockOn(
      rt_.executor(),
      client->Do(Context(),
                 Get("http://127.0.0.1:" + std::to_string(full.local_endpoint().port()) + "/")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kDeadline) << res.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  // A closed port fails at once as unavailable.
  auto port = full.local_endpoint().port();
  full.close();
  fillers.clear();
  res = BoundedBlockOn(
      rt_.executor(), client->Do(Context(), Get("http://127.0.0.1:" + std::to_string(port) + "/")));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kUnavailable) << res.error().message;
}

TEST_F(ClientTest, RefusesBadURLsAndOversizedAnswers) {
  auto client = MakeClient([](ClientSettings& s) { s.max_response_body = 1024; });
  for (std::string url :
       {"ftp://127.0.0.1/x", "http:///nohost", "not a url", "http://127.0.0.1:0/"}) {
    SCOPED_TRACE(url);
    auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), Get(url)));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, Code::kInvalid) << res.error().message;
  }
  auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), Get(Url("/big"))));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kLimit) << res.error().message;

  // Asked for, the status of an oversized answer comes back instead, its body dropped, whether
  // its length was declared or it arrived in chunks.
  const std::string body(4096, 'b');
  for (const std::string& answer :
       {"HTTP/1.1 503 Busy\r\nContent-Length: 4096\r\n\r\n" + body,
        "HTTP/1.1 503 Busy\r\nTransfer-Encoding: chunked\r\n\r\n1000\r\n" + body +
            "\r\n0\r\n\r\n"}) {
    RawServer raw(answer, 0);
    ClientRequest req = Get(raw.Url());
    req.keep_oversized_status = true;
    auto kept = BoundedBlockOn(rt_.executor(), client->Do(Context(), std::move(req)));
    ASSERT_TRUE(kept) << kept.error().message;
    EXPECT_EQ(kept->status, 503);
    EXPECT_TRUE(kept->body_over_limit);
    EXPECT_TRUE(kept->body.empty());
  }
}

// What Beast 1.81 cannot hold (a header field of 65,534 bytes or more) or does not bound itself
// (a chunk-size line with its extensions, trailer fields) fails the exchange cleanly, on the
// caller's side as on the answer's.
TEST_F(ClientTest, OversizedHeadsChunkLinesAndTrailersFailCleanly) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  struct Case {
    std::string name, answer;
    std::size_t flood;
  } cases[] = {
      {"huge header field",
       "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70000, 'a') + "\r\nContent-Length: 0\r\n\r\n", 0},
      {"head without end", "HTTP/1.1 200 OK\r\nX-Big: ", 8u << 20},
      {"chunk extension without end", chunked + "1;", 8u << 20},
      {"trailer without end", chunked + "1\r\na\r\n0\r\nX-Trailer: ", 8u << 20},
      {"one huge trailer field",
       chunked + "1\r\na\r\n0\r\nX-Trailer: " + std::string(70000, 't') + "\r\n\r\n", 0},
  };
  // Limits asked above the bound are lowered to it.
  auto client = MakeClient([](ClientSettings& s) {
    s.max_response_header = 1 << 20;
    s.read_buffer_limit = 1 << 20;
    s.timeout = 5s;
  });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.answer, c.flood);
    auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), Get(raw.Url())));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, Code::kLimit) << res.error().message;
  }
  // A request field the client cannot hold, or that would break the head, is the caller's
  // mistake and nothing is sent.
  std::pair<std::string, std::string> fields[] = {
      {"X-Big", std::string(70000, 'a')},
      {"X-Split", "a\r\nX-Injected: 1"},
      {"X-Nul", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"", "v"},
  };
  const int hits_before = hits_.load();
  for (const auto& [name, value] : fields) {
    SCOPED_TRACE(name);
    ClientRequest req = Get(Url("/n"));
    req.headers.Add(name, value);
    auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), req));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().code, Code::kInvalid) << res.error().message;
  }
  EXPECT_EQ(hits_.load(), hits_before);
  auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), Get(Url("/n"))));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
}

// One client, a body cap per exchange over the client's own (16 bytes here): an answer at the cap
// arrives, one byte more fails with kLimit, whether its length is declared or chunked.
TEST_F(ClientTest, TheExchangesBodyCapOverridesTheClients) {
  auto client = MakeClient([](ClientSettings& s) { s.max_response_body = 16; });
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "800\r\n" +
      std::string(2048, 'c') + "\r\n800\r\n" + std::string(2048, 'c') + "\r\n0\r\n\r\n";
  struct Case {
    std::string name;
    bool raw_chunked;  // Else our server's /big, 4096 bytes with Content-Length.
    std::size_t cap;
    bool ok;
  } cases[] = {
      {"declared length at the cap", false, 4096, true},
      {"declared length one over", false, 4095, false},
      {"chunked at the cap", true, 4096, true},
      {"chunked one over", true, 4095, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<RawServer> raw;
    if (c.raw_chunked) raw.emplace(chunked, 0);
    ClientRequest req = Get(raw ? raw->Url() : Url("/big"));
    req.max_response_body = c.cap;
    auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), req));
    if (c.ok) {
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(res->body.size(), 4096u);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().code, Code::kLimit) << res.error().message;
    }
  }
  // Without a cap of its own the exchange keeps the client's.
  auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), Get(Url("/big"))));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kLimit) << res.error().message;
}

// A server that refuses a body by its declared size answers at once and closes with the body
// unread; the close resets the client's write, and the client must still report the answer.
TEST_F(ClientTest, AnAnswerBeforeTheWholeBodyIsReadIsReported) {
  RawServer raw(
      "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 9\r\nConnection: close\r\n\r\ntoo large",
      0, /*hold=*/false);
  auto client = MakeClient();
  ClientRequest req;
  req.method = "POST";
  req.url = raw.Url() + "upload";
  req.body = std::string(32 << 20, 'x');
  auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), req));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 413);
  EXPECT_EQ(res->body, "too large");
}

TEST_F(ClientTest, AnswersCutShortFailIntoAStringOrASink) {
  for (bool sink : {false, true}) {
    SCOPED_TRACE(sink ? "sink" : "string");
    // 8 MiB declared (large enough for the huge-page backing of a string), 10 bytes sent.
    RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 8388608\r\n\r\n0123456789", 0,
                  /*hold=*/false);
    auto client = MakeClient();
    ClientRequest req = Get(raw.Url());
    req.max_response_body = 16u << 20;
    std::size_t sunk = 0;
    if (sink) {
      req.body_sink = [&sunk](std::string_view piece) -> Task<Result<>> {
        sunk += piece.size();
        co_return Result<>{};
      };
    }
    auto res = BlockOn(rt_.executor(), client->Do(Context(), req));
    ASSERT_FALSE(res) << "a cut-short answer came back as status " << res->status;
    EXPECT_EQ(res.error().code, Code::kUnavailable) << res.error().message;
    EXPECT_LE(sunk, 10u);
    EXPECT_EQ(client->IdleCount(), 0u);
  }
}

TEST_F(ClientTest, InterimAnswersAreSkippedAndTheConnectionStaysInStep) {
  const std::string ok_first = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nfirst";
  const std::string ok_second = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nsecond";
  struct Case {
    std::string name;
    std::string interim;
  };
  const std::vector<Case> cases = {
      {"early hints", "HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"},
      {"continue twice and processing",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n"
       "HTTP/1.1 102 Processing\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer raw({c.interim + ok_first, ok_second});
    auto client = MakeClient();
    ClientRequest post = Get(raw.Url() + "a");
    post.method = "POST";
    post.body = "hello";
    auto first = BlockOn(rt_.executor(), client->Do(Context(), post));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(first->body, "first");
    // The next exchange reuses the pooled connection and gets its own answer, not a leftover.
    auto second = BlockOn(rt_.executor(), client->Do(Context(), Get(raw.Url() + "b")));
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->status, 200);
    EXPECT_EQ(second->body, "second");
    EXPECT_EQ(client->dials(), 1u);
    client->CloseIdle();
  }

  // An endless run of interim answers fails the exchange rather than reading on.
  std::string flood;
  for (int i = 0; i < 100; ++i) flood += "HTTP/1.1 103 Early Hints\r\n\r\n";
  ScriptedServer endless({flood});
  auto client = MakeClient();
  auto res = BlockOn(rt_.executor(), client->Do(Context(), Get(endless.Url())));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().code, Code::kUnavailable);
  EXPECT_NE(res.error().message.find("interim"), std::string::npos) << res.error().message;
  client->CloseIdle();
}

TEST_F(ClientTest, IdleConnectionsExpireAfterTheIdleTimeOut) {
  auto client = MakeClient([](ClientSettings& s) { s.idle_timeout = 100ms; });
  auto get = [&] { return BoundedBlockOn(rt_.executor(), client->Do(Context(), Get(Url("/n")))); };
  ASSERT_TRUE(get());
  ASSERT_TRUE(get());
  EXPECT_EQ(client->dials(), 1u);
  std::this_thread::sleep_for(250ms);
  ASSERT_TRUE(get());
  EXPECT_EQ(client->dials(), 2u);
  EXPECT_EQ(client->IdleCount(), 1u);
}

TEST_F(ClientTest, ConcurrentExchangesShareThePoolWithinItsIdleLimit) {
  auto client = MakeClient([](ClientSettings& s) { s.max_idle_per_host = 3; });
  constexpr int kWorkers = 8, kEach = 40;
  std::atomic<int> ok{0};
  TaskGroup group;
  for (int w = 0; w < kWorkers; ++w) {
    group.Spawn(
        rt_.executor(),
        [](std::shared_ptr<Client> c, std::string url, std::atomic<int>* count) -> Task<void> {
          for (int i = 0; i < kEach; ++i) {
            auto res = co_await c->Do(Context(), Get(url));
            if (res && res->status == 200) ++*count;
          }
        }(client, Url("/n"), &ok));
  }
  group.Wait();
  EXPECT_EQ(ok.load(), kWorkers * kEach);
  EXPECT_EQ(hits_.load(), kWorkers * kEach);
  EXPECT_LE(client->IdleCount(), 3u);
  EXPECT_LE(client->dials(), static_cast<std::uint64_t>(kWorkers * kEach / 4));
}

}  // namespace
}  // namespace qtb::http
