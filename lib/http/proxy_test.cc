#include "http/proxy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "base/testing/wait.h"
#include "http/body.h"
#include "http/client.h"
#include "http/server.h"
#include "runtime/testing/block_on.h"

namespace qtb::http {
namespace {

using qtb::testing::BoundedBlockOn;
using qtb::testing::Eventually;
using namespace std::chrono_literals;
namespace net = boost::asio;

// The strand kinds our server and runtime make.
bool OnStrand(const Executor& ex) {
  if (auto* s = ex.target<net::strand<net::io_context::executor_type>>()) {
    return s->running_in_this_thread();
  }
  if (auto* s = ex.target<net::strand<Executor>>()) return s->running_in_this_thread();
  return false;
}

// A bounded poll from inside a coroutine: false when the flag was not set within the bound.
Task<bool> AwaitFlag(const std::atomic<bool>& flag) {
  const auto until = std::chrono::steady_clock::now() + qtb::testing::kHangBound;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await Sleep(Context(), RealClock(), 2ms);
  }
  co_return true;
}

// `first` bytes, then (once `gate` is set) `rest` more; sized or chunked. It shows that a body
// passes on before it has all been produced: with the gate opened only by the far end's sight
// of the first bytes, a relay that held the body back would never see the rest.
class GatedSource final : public BodySource {
 public:
  GatedSource(std::size_t first, std::size_t rest, const std::atomic<bool>* gate, bool sized)
      : first_(first), total_(first + rest), gate_(gate), sized_(sized) {}
  std::optional<std::uint64_t> Size() const override {
    if (!sized_) return std::nullopt;
    return total_;
  }
  Task<Result<std::size_t>> Read(std::span<char> out) override {
    if (pos_ == total_) co_return 0;
    if (pos_ == first_ && gate_ && !co_await AwaitFlag(*gate_)) {
      co_return Fail(Code::kDeadline, "the gate never opened");
    }
    const std::size_t end = pos_ < first_ ? first_ : total_;
    const std::size_t n = std::min(out.size(), end - pos_);
    std::memset(out.data(), 'x', n);
    pos_ += n;
    co_return n;
  }

 private:
  std::size_t pos_ = 0;
  const std::size_t first_;
  const std::size_t total_;
  const std::atomic<bool>* gate_;
  const bool sized_;
};

// A source that checks each read runs on the strand it was made for.
class StrandCheckedSource final : public BodySource {
 public:
  StrandCheckedSource(std::shared_ptr<BodySource> inner, Executor ex, std::atomic<int>* wrong)
      : inner_(std::move(inner)), ex_(std::move(ex)), wrong_(wrong) {}
  std::optional<std::uint64_t> Size() const override { return inner_->Size(); }
  Task<Result<std::size_t>> Read(std::span<char> out) override {
    if (!OnStrand(ex_)) wrong_->fetch_add(1);
    co_return co_await inner_->Read(out);
  }

 private:
  std::shared_ptr<BodySource> inner_;
  Executor ex_;
  std::atomic<int>* wrong_;
};

// What the host saw of the last request.
struct Seen {
  std::string method, path, query;
  Headers headers;
  std::uint64_t body_bytes = 0;
};

class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto host = std::make_shared<Router>();
    const RouteOptions streamed{.body_limit = std::size_t{1} << 30, .streamed = true};
    // Records the request, reads its body (opening the answer's gate at the first byte), answers
    // with fields a proxy must drop or keep.
    host->HandlePrefix(
        "", "/",
        [this](Request req) -> Task<Response> {
          Seen seen{req.method, req.path, req.query, req.headers, 0};
          std::vector<char> piece(64 << 10);
          for (;;) {
            auto got = co_await req.body_source->Read(piece);
            if (!got) co_return Response::Text(500, got.error().message);
            if (*got == 0) break;
            seen.body_bytes += *got;
            upload_seen_ = true;
          }
          {
            std::lock_guard lock(mu_);
            seen_ = seen;
          }
          if (req.path.ends_with("/redirect")) {
            Response res = Response::Text(307, "");
            res.headers.Set("Location", "/elsewhere");
            co_return res;
          }
          Response res;
          res.headers.Add("Access-Control-Allow-Origin", "host");
          res.headers.Add("Connection", "X-Hop");
          res.headers.Add("X-Hop", "dropped");
          res.headers.Add("Set-Cookie", "a=b");
          res.headers.Add("X-Kept", "yes");
          const std::size_t rest = req.path.ends_with("/big") ? (8u << 20) : 0;
          res.source = std::make_shared<GatedSource>(5, rest, &download_gate_, false);
          co_return res;
        },
        streamed);
    host_ = Listen(host);
  }

  std::unique_ptr<Server> Listen(std::shared_ptr<Router> router) {
    auto server = Server::Listen(rt_.executor(), "127.0.0.1", 0, ServerSettings{},
                                 Router::Dispatcher(router));
    EXPECT_TRUE(server);
    return std::move(*server);
  }

  // A proxy server in front of target, every request through Proxy.
  std::unique_ptr<Server> ProxyTo(std::string target, ProxyOptions options = {}) {
    auto router = std::make_shared<Router>();
    options.log = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    };
    router->HandlePrefix(
        "", "/",
        [this, target, options](Request req) -> Task<Response> {
          Executor strand = co_await net::this_coro::executor;
          if (req.body_source) {
            req.body_source = std::make_shared<StrandCheckedSource>(std::move(req.body_source),
                                                                    strand, &wrong_strand_);
          }
          auto url = ParseUrl(target);
          co_return co_await Proxy(rt_.executor(), *url, std::move(req), options);
        },
        RouteOptions{.body_limit = std::size_t{1} << 30, .streamed = true});
    return Listen(router);
  }

  std::shared_ptr<Client> MakeClient() {
    auto c = Client::Make(rt_.executor(), ClientSettings{});
    EXPECT_TRUE(c);
    return *c;
  }
  static std::string Base(const Server& server) {
    return "http://127.0.0.1:" + std::to_string(server.port());
  }
  Seen LastSeen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }

  Runtime rt_;
  std::unique_ptr<Server> host_;
  std::mutex mu_;
  Seen seen_;
  std::vector<std::string> log_;
  std::atomic<bool> download_gate_{true};
  std::atomic<bool> upload_seen_{false};
  std::atomic<int> wrong_strand_{0};
};

// The streamed exchange: the head returns first, the body is read on demand for any status, and
// the connection goes back to the pool only when the body was read to its end.
TEST_F(ProxyTest, StreamedAnswerReturnsAtTheHeadAndPoolsOnlyAfterTheWholeBody) {
  auto client = MakeClient();
  auto read_all = [&](std::shared_ptr<BodySource> body) {
    return BoundedBlockOn(rt_.executor(), ReadAll(*body, 64u << 20));
  };
  // The answer's body waits behind a gate: Open must come back with the head alone.
  download_gate_ = false;
  ClientRequest req;
  req.url = Base(*host_) + "/x/big";
  auto opened = BoundedBlockOn(rt_.executor(), client->Open(Context(), req));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status, 200);
  EXPECT_EQ(opened->headers.Get("X-Kept"), "yes");
  EXPECT_EQ(client->IdleCount(), 0u);
  download_gate_ = true;
  auto body = read_all(opened->body);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(body->size(), 5u + (8u << 20));
  EXPECT_EQ(client->IdleCount(), 1u) << "a body read to its end returns the connection";

  // Any status streams: a 307 with its (empty, sized) body; the pooled connection is reused.
  req.url = Base(*host_) + "/redirect";
  opened = BoundedBlockOn(rt_.executor(), client->Open(Context(), req));
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->status, 307) << "never followed";
  EXPECT_EQ(opened->body->Size(), std::optional<std::uint64_t>(0));
  ASSERT_TRUE(read_all(opened->body));
  EXPECT_EQ(client->dials(), 1u);

  // A body dropped before its end closes the connection instead of pooling it.
  req.url = Base(*host_) + "/x/big";
  opened = BoundedBlockOn(rt_.executor(), client->Open(Context(), req));
  ASSERT_TRUE(opened);
  std::vector<char> piece(1024);
  ASSERT_TRUE(BoundedBlockOn(rt_.executor(), opened->body->Read(piece)));
  opened->body.reset();
  EXPECT_EQ(client->IdleCount(), 0u);

  // HEAD: the body is at its end at once and the connection is pooled.
  req.method = "HEAD";
  opened = BoundedBlockOn(rt_.executor(), client->Open(Context(), req));
  ASSERT_TRUE(opened);
  auto rest = read_all(opened->body);
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "");
  EXPECT_EQ(client->IdleCount(), 1u);
  EXPECT_EQ(client->dials(), 2u);
}

// The bounds keep running while the body is read: no progress, and the whole exchange.
TEST_F(ProxyTest, StreamedAnswerBodyIsBoundedByProgressAndDeadline) {
  struct Case {
    std::string name;
    Duration client_timeout;
    std::optional<Duration> progress;
  } cases[] = {
      {"no progress", Duration::zero(), 200ms},
      {"whole exchange", 300ms, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    download_gate_ = false;  // 5 bytes, then silence.
    ClientSettings settings;
    settings.timeout = c.client_timeout;
    auto client = *Client::Make(rt_.executor(), settings);
    ClientRequest req;
    req.url = Base(*host_) + "/x/big";
    req.progress_timeout = c.progress;
    auto opened = BoundedBlockOn(rt_.executor(), client->Open(Context(), req));
    ASSERT_TRUE(opened) << opened.error().message;
    auto body = BoundedBlockOn(rt_.executor(), ReadAll(*opened->body, 64u << 20));
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().code, Code::kDeadline) << body.error().message;
    download_gate_ = true;
  }
}

TEST(ProxyFields, HopByHopFieldsAndThoseNamedByConnectionAreRemoved) {
  Headers h;
  h.Add("Connection", "keep-alive, X-A");
  h.Add("connection", " x-b ,,");
  h.Add("X-A", "1");
  h.Add("x-b", "2");
  h.Add("TE", "trailers");
  h.Add("Upgrade", "h2c");
  h.Add("Proxy-Connection", "keep-alive");
  h.Add("Transfer-Encoding", "chunked");
  h.Add("X-C", "kept");
  RemoveHopByHop(h);
  ASSERT_EQ(h.fields().size(), 1u);
  EXPECT_EQ(h.fields()[0].first, "X-C");
}

TEST(ProxyFields, PathsJoinWithExactlyOneSlash) {
  EXPECT_EQ(JoinPaths("", "/a"), "/a");
  EXPECT_EQ(JoinPaths("/h", "/a"), "/h/a");
  EXPECT_EQ(JoinPaths("/h/", "/a"), "/h/a");
  EXPECT_EQ(JoinPaths("/h/", "a"), "/h/a");
  EXPECT_EQ(JoinPaths("/h", "a"), "/h/a");
}

// The request as the host gets it, for a table of host paths.
TEST_F(ProxyTest, RewritesTheRequestAndFiltersTheAnswer) {
  struct Case {
    std::string host_path;
    std::string want;
  } cases[] = {{"", "/api/updates"}, {"/h", "/h/api/updates"}, {"/h/", "/h/api/updates"}};
  for (const auto& c : cases) {
    SCOPED_TRACE("host path \"" + c.host_path + "\"");
    ProxyOptions options;
    options.rewrite = [](ClientRequest& r) { r.headers.Set("X-Rewritten", "1"); };
    options.filter = [](Headers& h) { h.Remove("Access-Control-Allow-Origin"); };
    auto proxy = ProxyTo(Base(*host_) + c.host_path + "?base=query", options);
    ClientRequest req;
    req.method = "POST";
    req.url = Base(*proxy) + "/api/updates?window=5";
    req.body = "hello";
    req.headers.Add("Keep-Alive", "timeout=5");
    req.headers.Add("Proxy-Authorization", "Basic eA==");
    req.headers.Add("X-Forwarded-For", "10.0.0.1");
    req.headers.Add("X-End-To-End", "kept");
    auto res = BoundedBlockOn(rt_.executor(), MakeClient()->Do(Context(), req));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "xxxxx");
    EXPECT_EQ(res->headers.Get("X-Kept"), "yes");
    EXPECT_EQ(res->headers.Get("Set-Cookie"), "a=b");
    EXPECT_FALSE(res->headers.Has("Access-Control-Allow-Origin")) << "the filter step";

    Seen seen = LastSeen();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.path, c.want);
    EXPECT_EQ(seen.query, "") << "both queries are dropped";
    EXPECT_EQ(seen.body_bytes, 5u);
    EXPECT_EQ(seen.headers.Get("Host"), "127.0.0.1:" + std::to_string(host_->port()));
    EXPECT_EQ(seen.headers.Get("X-Forwarded-Host"), "127.0.0.1:" + std::to_string(proxy->port()));
    EXPECT_EQ(seen.headers.Get("X-Forwarded-For"), "10.0.0.1, 127.0.0.1");
    EXPECT_EQ(seen.headers.Get("X-Rewritten"), "1");
    EXPECT_EQ(seen.headers.Get("X-End-To-End"), "kept");
    for (const char* hop : {"Keep-Alive", "Proxy-Authorization"}) {
      EXPECT_FALSE(seen.headers.Has(hop)) << hop;
    }
  }
  EXPECT_EQ(wrong_strand_.load(), 0) << "the caller's body was read off its connection's strand";
  EXPECT_TRUE(Log().empty());
}

// 8 MiB each way, passed on while still being produced: each side's gate opens only when the
// other side has seen the first bytes, so a proxy that held a body back would stall to the bound.
TEST_F(ProxyTest, StreamsBothBodiesWhileTheyAreProduced) {
  auto proxy = ProxyTo(Base(*host_));
  auto client = MakeClient();

  // Upload: the caller's source sends 5 bytes, then the rest once the host has seen bytes.
  ClientRequest up;
  up.method = "POST";
  up.url = Base(*proxy) + "/up";
  up.body_source = std::make_shared<GatedSource>(5, 8u << 20, &upload_seen_, false);
  auto res = BoundedBlockOn(rt_.executor(), client->Do(Context(), up));
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(LastSeen().body_bytes, 5u + (8u << 20));

  // Download: the host's 5 bytes come out before it sends the rest.
  download_gate_ = false;
  ClientRequest down;
  down.url = Base(*proxy) + "/down/big";
  auto opened = BoundedBlockOn(rt_.executor(), client->Open(Context(), down));
  ASSERT_TRUE(opened) << opened.error().message;
  std::vector<char> piece(5);
  auto first = BoundedBlockOn(rt_.executor(), opened->body->Read(piece));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_GT(*first, 0u);
  download_gate_ = true;
  auto rest = BoundedBlockOn(rt_.executor(), ReadAll(*opened->body, 64u << 20));
  ASSERT_TRUE(rest) << rest.error().message;
  EXPECT_EQ(*first + rest->size(), 5u + (8u << 20));
  EXPECT_EQ(wrong_strand_.load(), 0);

  // A 307 comes back as it is.
  ClientRequest redirect;
  redirect.url = Base(*proxy) + "/redirect";
  res = BoundedBlockOn(rt_.executor(), client->Do(Context(), redirect));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(res->headers.Get("Location"), "/elsewhere");
}

// A host that cannot be reached, or that never answers, gives 502 with an empty body and one
// line naming the method and path, without the query or any header.
TEST_F(ProxyTest, UnreachableOrSilentHostGives502) {
  // A port nobody listens on: taken, then released.
  std::uint16_t closed = 0;
  {
    net::io_context io;
    net::ip::tcp::acceptor a(io, {net::ip::make_address("127.0.0.1"), 0});
    closed = a.local_endpoint().port();
  }
  // A listener that accepts (the kernel does) and never answers.
  net::io_context io;
  net::ip::tcp::acceptor silent(io, {net::ip::make_address("127.0.0.1"), 0});
  silent.listen();

  struct Case {
    std::string name;
    std::string target;
  } cases[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed)},
      {"silent host", "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyOptions options;
    options.head_timeout = 300ms;
    auto proxy = ProxyTo(c.target, options);
    const std::size_t before = Log().size();
    ClientRequest req;
    req.url = Base(*proxy) + "/api/fs/metrics?x-qtb-token=secret-token";
    req.headers.Set("X-QTB-Token", "secret-token");
    auto res = BoundedBlockOn(rt_.executor(), MakeClient()->Do(Context(), req));
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 502);
    EXPECT_EQ(res->body, "");
    auto log = Log();
    ASSERT_EQ(log.size(), before + 1);
    EXPECT_TRUE(log.back().find("GET /api/fs/metrics") != std::string::npos) << log.back();
    EXPECT_EQ(log.back().find("secret-token"), std::string::npos) << log.back();
  }
}

}  // namespace
}  // namespace qtb::http
