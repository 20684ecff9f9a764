#include "http/server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <optional>

#include "base/url.h"
#include "http/transfer.h"

namespace qtb::http {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using net::ip::tcp;

namespace {

using SteadyClock = std::chrono::steady_clock;

// Closes the stream when the armed time passes. Lives on the stream's executor.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  explicit Watchdog(std::shared_ptr<ByteStream> stream)
      : stream_(std::move(stream)), timer_(stream_->get_executor()) {}

  // Arms for `at`; a zero duration passed to ArmAfter disarms.
  void ArmAt(SteadyClock::time_point at) {
    ++generation_;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), gen = generation_](error_code ec) {
      if (ec || gen != self->generation_ || self->stopped_) return;
      self->fired_ = true;
      self->stream_->Close();
    });
  }
  void ArmAfter(Duration d) {
    if (d.count() <= 0) {
      Disarm();
      return;
    }
    ArmAt(SteadyClock::now() + d);
  }
  void Disarm() {
    ++generation_;
    timer_.cancel();
  }
  void Stop() {
    stopped_ = true;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

 private:
  std::shared_ptr<ByteStream> stream_;
  net::steady_timer timer_;
  std::uint64_t generation_ = 0;
  bool stopped_ = false;
  bool fired_ = false;
};

SteadyClock::time_point Earliest(SteadyClock::time_point start, Duration a, Duration b) {
  auto far = SteadyClock::time_point::max();
  auto ta = a.count() > 0 ? start + a : far;
  auto tb = b.count() > 0 ? start + b : far;
  return std::min(ta, tb);
}

bool IsParseError(const error_code& ec) {
  if (ec.category() != bhttp::make_error_code(bhttp::error::bad_target).category()) return false;
  return ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

// Splits the request target into path and query.
bool SplitTarget(std::string_view target, Request* req) {
  if (!target.empty() && target.front() == '/') {
    auto q = target.find('?');
    req->path = std::string(target.substr(0, q));
    req->query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  } else if (target == "*") {
    req->path = "*";
  } else {
    auto u = ParseUrl(target);
    if (!u || !u->has_authority) return false;
    req->path = u->path.empty() ? "/" : u->path;
    req->query = u->query;
  }
  auto decoded = PercentDecode(req->path);
  if (!decoded) return false;
  req->decoded_path = std::move(*decoded);
  return true;
}

// The status line and header fields of an answer; the framing fields are the server's.
template <class Message>
void FillHead(Message& res, const Response& r, bool keep_alive) {
  res.version(11);
  res.result(static_cast<unsigned>(r.status));
  for (const auto& [name, value] : r.headers.fields()) {
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Connection") ||
        EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    res.insert(name, value);
  }
  res.keep_alive(keep_alive);
}

bool HeadersWritable(const Headers& headers) {
  for (const auto& [name, value] : headers.fields()) {
    if (!FieldWritable(name, value)) return false;
  }
  return true;
}

Response InternalError() { return Response::Text(500, "500 Internal Server Error"); }

// Writes an answer. HEAD answers and statuses without a body carry no body.
Task<error_code> WriteResponse(ByteStream& stream, const Response& r, bool head, bool keep_alive) {
  bool no_body = head || r.status < 200 || r.status == 204 || r.status == 304;
  auto fill = [&](auto& res) { FillHead(res, r, keep_alive); };
  if (no_body) {
    bhttp::response<bhttp::empty_body> res;
    fill(res);
    if (r.status >= 200 && r.status != 204 && r.status != 304) {
      std::string explicit_length = r.headers.Get("Content-Length");
      if (!explicit_length.empty() && r.body.empty()) {
        res.set(bhttp::field::content_length, explicit_length);
      } else {
        res.content_length(r.body.size());
      }
    }
    auto [ec, n] = co_await bhttp::async_write(stream, res, net::as_tuple(net::use_awaitable));
    co_return ec;
  }
  // The body is written from the answer's string where it lies, with the head in one write.
  bhttp::response<bhttp::span_body<const char>> res;
  fill(res);
  res.body() = boost::beast::span<const char>(r.body.data(), r.body.size());
  res.content_length(r.body.size());
  auto [ec, n] = co_await bhttp::async_write(stream, res, net::as_tuple(net::use_awaitable));
  co_return ec;
}

// Writes a handler's answer: a string body as WriteResponse does, a source in pieces. Returns
// the body bytes the stream accepted, and whether the connection can carry another exchange.
struct Answered {
  std::uint64_t body_bytes = 0;
  bool ok = false;
};
Task<Answered> WriteAnswer(ByteStream& stream, const Response& r, bool head, bool keep_alive) {
  Answered out;
  bool no_body = head || r.status < 200 || r.status == 204 || r.status == 304;
  if (!r.source) {
    error_code ec = co_await WriteResponse(stream, r, head, keep_alive);
    out.ok = !ec;
    if (!ec && !no_body) out.body_bytes = r.body.size();
    co_return out;
  }
  std::optional<std::uint64_t> size = r.source->Size();
  bhttp::response<bhttp::empty_body> res;
  FillHead(res, r, keep_alive);
  if (r.status >= 200 && r.status != 204 && r.status != 304) {
    if (size) {
      res.content_length(*size);
    } else {
      res.chunked(true);
    }
  }
  bhttp::response_serializer<bhttp::empty_body> serializer(res);
  auto [ec, n] =
      co_await bhttp::async_write_header(stream, serializer, net::as_tuple(net::use_awaitable));
  if (ec) co_return out;
  if (no_body) {
    out.ok = true;
    co_return out;
  }
  detail::Sent sent = co_await detail::SendBody(stream, *r.source, !size);
  out.body_bytes = sent.bytes;
  out.ok = !sent.error;
  co_return out;
}

// The request body of a streamed route, read while its handler runs. The handler's reads run on
// the connection's strand (the handler is awaited by the connection), so this shares the
// connection's stream and read buffer without locks; Detach() ends its use when the handler
// returns.
class RequestBody final : public BodySource {
 public:
  RequestBody(std::shared_ptr<ByteStream> stream, beast::flat_buffer* buffer,
              bhttp::request_parser<bhttp::empty_body>&& head, std::size_t limit,
              std::shared_ptr<Watchdog> watchdog, bool invite)
      : stream_(std::move(stream)),
        buffer_(buffer),
        parser_(std::move(head)),
        limit_(limit),
        watchdog_(std::move(watchdog)),
        invite_(invite) {
    parser_.body_limit(limit);
    if (auto n = parser_.content_length()) {
      size_ = *n;
      if (!parser_.chunked()) fixed_.emplace(*stream_, *buffer_, *n);
    }
    if (Done()) watchdog_->Disarm();
  }

  std::optional<std::uint64_t> Size() const override { return size_; }

  Task<Result<std::size_t>> Read(std::span<char> out) override {
    if (!buffer_) co_return Fail(Code::kInvalid, "request body read after its handler returned");
    if (failed_) co_return Fail(*failed_);
    if (Done() || out.empty()) co_return 0;
    if (invite_) {
      // The client waits for "100 Continue" before it sends the body: invited only now that the
      // handler wants it, so a request its handler refuses unread is never sent.
      invite_ = false;
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto [ec, n] = co_await net::async_write(*stream_, net::buffer(kContinue),
                                               net::as_tuple(net::use_awaitable));
      if (ec) {
        failed_ = Error::Of(Code::kUnavailable, "request body: " + ec.message());
        co_return Fail(*failed_);
      }
    }
    if (fixed_) {
      auto got = co_await fixed_->Read(out);
      if (got.ec) {
        failed_ = watchdog_->fired()
                      ? Error::Of(Code::kDeadline, "request body: read time-out")
                      : Error::Of(Code::kUnavailable, "request body: " + got.ec.message());
        co_return Fail(*failed_);
      }
      if (Done()) watchdog_->Disarm();
      co_return got.n;
    }
    for (;;) {
      auto& body = parser_.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read_some(*stream_, *buffer_, parser_,
                                                     net::as_tuple(net::use_awaitable));
      std::size_t got = out.size() - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        if (ec == bhttp::error::body_limit) {
          failed_ = Error::Of(
              Code::kLimit, "request body over the limit of " + std::to_string(limit_) + " bytes");
        } else if (watchdog_->fired()) {
          failed_ = Error::Of(Code::kDeadline, "request body: read time-out");
        } else if (IsParseError(ec)) {
          failed_ = Error::Of(Code::kInvalid, "request body: " + ec.message());
        } else {
          failed_ = Error::Of(Code::kUnavailable, "request body: " + ec.message());
        }
        co_return Fail(*failed_);
      }
      if (parser_.is_done()) watchdog_->Disarm();
      if (got > 0 || parser_.is_done()) co_return got;
    }
  }

  // Ends the handler's use; true when the body was read to its end.
  bool Detach() {
    buffer_ = nullptr;
    return Done() && !failed_;
  }

 private:
  bool Done() const { return fixed_ ? fixed_->left() == 0 : parser_.is_done(); }

  std::shared_ptr<ByteStream> stream_;
  beast::flat_buffer* buffer_;
  bhttp::request_parser<bhttp::buffer_body> parser_;
  const std::size_t limit_;
  std::shared_ptr<Watchdog> watchdog_;
  std::optional<std::uint64_t> size_;
  // Set for a body of declared length, read around the parser.
  std::optional<detail::FixedBodyReader> fixed_;
  std::optional<Error> failed_;
  bool invite_;  // "100 Continue" is owed before the first read.
};

// After an answer that ends the connection while the peer may still be sending: stop sending,
// then read and drop a little for a short while so the close does not reset the answer away.
Task<void> LingerClose(ByteStream& stream, Watchdog& watchdog) {
  stream.ShutdownSend();
  watchdog.ArmAfter(std::chrono::milliseconds(500));
  std::array<char, 16384> sink;
  std::size_t total = 0;
  while (total < (256u << 10)) {
    auto [ec, n] =
        co_await stream.async_read_some(net::buffer(sink), net::as_tuple(net::use_awaitable));
    if (ec) break;
    total += n;
  }
}

// Whether a connection waits for the first byte of a request (idle), and whether it does so
// between two exchanges (kept): written on the stream's strand, read from anywhere. became_idle
// (may be empty) runs on the strand after each exchange.
struct IdleState {
  std::atomic<bool> idle{true};
  std::atomic<bool> kept{false};
  std::function<void()> became_idle;
};

// Bytes held of a server's body budget, given back at the end of the exchange or on the way out.
class BudgetHold {
 public:
  BudgetHold() = default;
  BudgetHold(const BudgetHold&) = delete;
  BudgetHold& operator=(const BudgetHold&) = delete;
  ~BudgetHold() { Release(); }
  void Set(BodyBudget* budget, std::size_t n) {
    Release();
    budget_ = budget;
    n_ = n;
  }
  void Release() {
    if (budget_ && n_ > 0) budget_->Give(n_);
    budget_ = nullptr;
    n_ = 0;
  }

 private:
  BodyBudget* budget_ = nullptr;
  std::size_t n_ = 0;
};

// Takes n bytes of budget into hold, waiting up to kBodyBudgetWait for room; false when there was
// none (or ctx ended).
Task<bool> TakeBudget(BodyBudget& budget, std::size_t n, const Context& ctx, BudgetHold& hold) {
  const auto until = SteadyClock::now() + kBodyBudgetWait;
  net::steady_timer timer(co_await net::this_coro::executor);
  for (;;) {
    if (std::size_t taken = budget.TryTake(n); taken > 0) {
      hold.Set(&budget, taken);
      co_return true;
    }
    if (ctx.Cancelled() || SteadyClock::now() >= until) co_return false;
    timer.expires_after(std::chrono::milliseconds(20));
    auto [ec] = co_await timer.async_wait(net::as_tuple(net::use_awaitable));
    if (ec) co_return false;
  }
}

Task<void> ServeLoop(std::shared_ptr<ByteStream> stream, std::string remote,
                     ServerSettings settings, Dispatch dispatch, Context ctx,
                     std::shared_ptr<IdleState> idle) {
  auto watchdog = std::make_shared<Watchdog>(stream);
  // Cancelling the context ends an idle connection at once and a busy one after its answer.
  auto ex = stream->get_executor();
  auto reg = ctx.OnCancel([ex, stream, idle] {
    net::post(ex, [stream, idle] {
      if (idle->idle.load()) stream->Close();
    });
  });

  beast::flat_buffer buffer = MakeReadBuffer(settings.read_buffer_limit);
  bool first = true;
  bool linger = false;
  for (;;) {
    idle->idle.store(true);
    idle->kept.store(!first);
    if (!first && idle->became_idle) idle->became_idle();
    if (ctx.Cancelled()) break;
    // Wait for the first byte of the next request.
    auto start = SteadyClock::now();
    if (buffer.size() == 0) {
      if (first) {
        watchdog->ArmAt(Earliest(start, settings.read_header_timeout, settings.read_timeout));
      } else {
        watchdog->ArmAfter(settings.idle_timeout);
      }
      auto [ec, n] =
          co_await stream->async_read_some(buffer.prepare(4096), net::as_tuple(net::use_awaitable));
      if (ec) break;
      buffer.commit(n);
      if (!first) start = SteadyClock::now();
    }
    idle->idle.store(false);
    idle->kept.store(false);
    watchdog->ArmAt(Earliest(start, settings.read_header_timeout, settings.read_timeout));

    bhttp::request_parser<bhttp::empty_body> head_parser;
    head_parser.header_limit(static_cast<std::uint32_t>(ClampHeaderLimit(settings.header_limit)));
    head_parser.eager(false);
    // The route decides the body limit once the head is read; the parser's own default (1 MiB)
    // would refuse larger declared lengths before any route is consulted.
    head_parser.body_limit(boost::none);
    {
      auto [ec, n] = co_await bhttp::async_read_header(*stream, buffer, head_parser,
                                                       net::as_tuple(net::use_awaitable));
      if (ec) {
        watchdog->ArmAfter(settings.write_timeout);
        // A head that does not fit the read buffer is as oversized as one over the limit.
        if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
          co_await WriteResponse(
              *stream, Response::Text(431, "431 Request Header Fields Too Large"), false, false);
          linger = true;
        } else if (IsParseError(ec) && !watchdog->fired()) {
          co_await WriteResponse(*stream, Response::Text(400, "400 Bad Request"), false, false);
          linger = true;
        }
        break;
      }
    }
    const auto& head = head_parser.get();
    Request req;
    req.method = std::string(head.method_string());
    req.target = std::string(head.target());
    req.remote = remote;
    req.ctx = ctx;
    for (const auto& f : head)
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    bool keep_alive = settings.keep_alive && head.keep_alive();
    bool is_head = head.method() == bhttp::verb::head;
    if (!SplitTarget(req.target, &req)) {
      watchdog->ArmAfter(settings.write_timeout);
      co_await WriteResponse(*stream, Response::Text(400, "400 Bad Request"), false, false);
      linger = true;
      break;
    }
    Route route = dispatch(req);
    if (route.takeover) {
      // The connection is the route's from here: its own protocol keeps its own time.
      watchdog->Stop();
      req.body.assign(static_cast<const char*>(buffer.data().data()), buffer.size());
      buffer.consume(buffer.size());
      try {
        co_await (*route.takeover)(std::move(req), stream);
      } catch (...) {
        // As for handlers: the connection ends, the thread goes on.
      }
      break;
    }
    // The head is in: from here only the whole request's read time-out applies.
    watchdog->ArmAt(Earliest(start, Duration::zero(), settings.read_timeout));

    // The body, within the route's limit.
    boost::optional<std::uint64_t> declared = head_parser.content_length();
    bool too_large = declared && *declared > route.body_limit;
    // A body read whole counts against the server's budget until its handler returns.
    BudgetHold budget_hold;
    if (!too_large && !route.streamed && !head_parser.is_done() && settings.body_budget_shared) {
      const std::size_t need = declared ? static_cast<std::size_t>(*declared) : route.body_limit;
      if (need > kBodyBudgetExempt) {
        const bool room = co_await TakeBudget(*settings.body_budget_shared, need, ctx, budget_hold);
        if (!room) {
          watchdog->ArmAfter(settings.write_timeout);
          Response busy = Response::Detail(503, "server busy: too many request bodies in memory");
          busy.headers.Set("Retry-After", "1");
          co_await WriteResponse(*stream, busy, is_head, false);
          linger = true;
          break;
        }
      }
    }
    bool expect_continue = head.version() >= 11 &&
                           EqualFold(std::string_view(head[bhttp::field::expect]), "100-continue");
    // A streamed route's handler sends it at its first read of the body (RequestBody).
    if (!too_large && expect_continue && !head_parser.is_done() && !route.streamed) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      watchdog->ArmAfter(settings.write_timeout);
      auto [ec, n] = co_await net::async_write(*stream, net::buffer(kContinue),
                                               net::as_tuple(net::use_awaitable));
      if (ec) break;
      watchdog->ArmAt(Earliest(start, Duration::zero(), settings.read_timeout));
    }
    if (!too_large && !route.streamed && declared && !head_parser.chunked() &&
        !head_parser.is_done()) {
      // A body of declared length (within the limit) goes straight into the request's string.
      if (*declared > 4096) buffer.reserve(std::min<std::size_t>(64 << 10, buffer.max_size()));
      error_code ec = co_await detail::ReadBodyInto(*stream, buffer,
                                                    static_cast<std::size_t>(*declared), req.body);
      if (ec) break;
    } else if (!too_large && !route.streamed) {
      // Beast reads no more than the buffer's free capacity: give large bodies room for large
      // reads (idle connections keep only the small buffer of their head).
      if (!declared || *declared > 4096)
        buffer.reserve(std::min<std::size_t>(64 << 10, buffer.max_size()));
      bhttp::request_parser<bhttp::string_body> body_parser(std::move(head_parser));
      body_parser.body_limit(route.body_limit);
      auto [ec, n] = co_await bhttp::async_read(*stream, buffer, body_parser,
                                                net::as_tuple(net::use_awaitable));
      if (ec == bhttp::error::body_limit) {
        too_large = true;
      } else if (ec) {
        if (IsParseError(ec) && !watchdog->fired()) {
          watchdog->ArmAfter(settings.write_timeout);
          co_await WriteResponse(*stream, Response::Text(400, "400 Bad Request"), false, false);
          linger = true;
        }
        break;
      } else {
        req.body = std::move(body_parser.get().body());
      }
    }
    if (too_large) {
      watchdog->ArmAfter(settings.write_timeout);
      co_await WriteResponse(*stream, *route.too_large, is_head, false);
      linger = true;
      break;
    }

    std::shared_ptr<RequestBody> streamed;
    if (route.streamed) {
      // The read time-out stays armed until the handler has read the body.
      if (!declared || *declared > 4096) {
        buffer.reserve(std::min<std::size_t>(64 << 10, buffer.max_size()));
      }
      const bool invite = expect_continue && !head_parser.is_done();
      streamed = std::make_shared<RequestBody>(stream, &buffer, std::move(head_parser),
                                               route.body_limit, watchdog, invite);
      req.body_source = streamed;
    } else {
      watchdog->Disarm();
    }
    Response res;
    bool failed = false;
    try {
      res = co_await (*route.handler)(std::move(req));
    } catch (...) {
      // Handlers return failures as values; one that throws anyway (a library's exception) gets
      // 500 rather than taking the process down.
      failed = true;
    }
    budget_hold.Release();
    if (streamed && !streamed->Detach()) {
      // The rest of the body was left unread: answer, then close.
      keep_alive = false;
      linger = true;
    }
    if (failed || !HeadersWritable(res.headers)) {
      res = InternalError();
      keep_alive = false;
    }
    if (ctx.Cancelled()) keep_alive = false;
    watchdog->ArmAfter(settings.write_timeout);
    Answered answered = co_await WriteAnswer(*stream, res, is_head, keep_alive);
    if (res.on_written) res.on_written(answered.body_bytes);
    if (!answered.ok || !keep_alive) break;
    first = false;
  }
  if (linger && !watchdog->fired()) co_await LingerClose(*stream, *watchdog);
  watchdog->Stop();
  stream->Close();
}

}  // namespace

namespace {

Task<void> ServeGuarded(std::shared_ptr<ByteStream> stream, std::string remote,
                        ServerSettings settings, Dispatch dispatch, Context ctx,
                        std::shared_ptr<IdleState> idle) {
  try {
    co_await ServeLoop(stream, std::move(remote), std::move(settings), std::move(dispatch),
                       std::move(ctx), std::move(idle));
  } catch (...) {
    // The last guard: an exception from our own steps ends this connection, never the I/O
    // thread it runs on.
    stream->Close();
  }
}

}  // namespace

std::size_t BodyBudget::TryTake(std::size_t n) {
  n = std::min(n, limit_);
  std::size_t used = used_.load();
  do {
    if (used + n > limit_) return 0;
  } while (!used_.compare_exchange_weak(used, used + n));
  return n;
}

namespace {

// settings with the budget its connections share: its own, or a new one of body_budget bytes.
ServerSettings WithBudget(ServerSettings settings) {
  if (!settings.body_budget_shared && settings.body_budget > 0) {
    settings.body_budget_shared = std::make_shared<BodyBudget>(settings.body_budget);
  }
  return settings;
}

}  // namespace

Task<void> ServeStream(std::shared_ptr<ByteStream> stream, std::string remote,
                       ServerSettings settings, Dispatch dispatch, Context ctx) {
  settings = WithBudget(std::move(settings));
  co_await ServeGuarded(std::move(stream), std::move(remote), std::move(settings),
                        std::move(dispatch), std::move(ctx), std::make_shared<IdleState>());
}

// ---- Server

struct Server::Live {
  std::shared_ptr<ByteStream> stream;
  std::shared_ptr<IdleState> idle = std::make_shared<IdleState>();
  // Chosen by ReclaimIdle and not yet gone: set under the server's live_mu_, cleared on the
  // stream's strand when the connection turned busy before the close reached it.
  std::atomic<bool> reclaiming{false};
};

struct Server::Listener {
  explicit Listener(Executor ex) : acceptor(ex), wake(ex) {}
  tcp::acceptor acceptor;
  // Waited on while the server is at its connection cap; cancelled when a connection ends or
  // the listener closes. Used on the listener's strand only.
  net::steady_timer wake;
};

Server::Server(Executor ex, ServerSettings settings, Dispatch dispatch)
    : ex_(std::move(ex)),
      settings_(WithBudget(std::move(settings))),
      dispatch_(std::move(dispatch)) {}

Server::~Server() { CloseAndWait(); }

std::unique_ptr<Server> Server::Make(Executor ex, ServerSettings settings, Dispatch dispatch) {
  return std::unique_ptr<Server>(new Server(std::move(ex), settings, std::move(dispatch)));
}

Result<std::unique_ptr<Server>> Server::Listen(Executor ex, const std::string& host,
                                               std::uint16_t port, ServerSettings settings,
                                               Dispatch dispatch) {
  error_code ec;
  auto address = net::ip::make_address(host, ec);
  if (ec) return Fail(Code::kInvalid, "listen: invalid address \"" + host + "\"");
  auto server = Make(ex, settings, std::move(dispatch));
  auto strand = net::make_strand(ex);
  server->listener_ = std::make_shared<Listener>(strand);
  auto& acceptor = server->listener_->acceptor;
  tcp::endpoint endpoint(address, port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail(Error::Os("listen on " + JoinHostPort(host, port), ec.value()));
  server->port_ = acceptor.local_endpoint().port();
  server->address_ = JoinHostPort(host, server->port_);

  server->group_.Spawn(strand, AcceptLoop(server.get(), server->listener_));
  return server;
}

Task<void> Server::AcceptLoop(Server* self, std::shared_ptr<Listener> listener) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    // At the cap, accept nothing until a connection ends; once a new one is waiting, close a
    // kept-alive connection between exchanges to make room. The wake-ups (a connection ended or
    // finished an exchange) are posted onto this strand after the change they report, so none
    // can slip between the checks and the wait.
    auto at_cap = [self, &listener] {
      return self->connections_.load() >= self->settings_.max_connections &&
             listener->acceptor.is_open() && !self->group_.context().Cancelled();
    };
    while (at_cap()) {
      auto [wec] = co_await listener->acceptor.async_wait(tcp::acceptor::wait_read,
                                                          net::as_tuple(net::use_awaitable));
      if (wec || !at_cap()) break;
      self->ReclaimIdle();
      listener->wake.expires_at(SteadyClock::time_point::max());
      co_await listener->wake.async_wait(net::as_tuple(net::use_awaitable));
    }
    tcp::socket socket(net::make_strand(self->ex_));
    auto [ec] = co_await listener->acceptor.async_accept(socket, net::as_tuple(net::use_awaitable));
    if (ec == net::error::operation_aborted || !listener->acceptor.is_open() ||
        self->group_.context().Cancelled()) {
      break;
    }
    if (ec) {
      // Out of descriptors or a connection reset before accept: pause briefly, go on.
      net::steady_timer pause(ex, std::chrono::milliseconds(10));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    std::string remote = RemoteAddressOf(socket);
    self->Serve(MakeTcpStream(std::move(socket)), std::move(remote));
  }
  error_code ignored;
  listener->acceptor.close(ignored);
}

bool Server::TakeSlot() {
  std::size_t n = connections_.load();
  do {
    if (n >= settings_.max_connections) return false;
  } while (!connections_.compare_exchange_weak(n, n + 1));
  return true;
}

// Frees a slot and wakes the accept loop (posted, so nothing runs here).
void Server::ReleaseSlot() {
  connections_.fetch_sub(1);
  if (auto listener = listener_) {
    net::post(listener->acceptor.get_executor(), [listener] { listener->wake.cancel(); });
  }
}

// Closes the oldest kept-alive connection waiting for its next request, if there is one. A new
// connection is never chosen: its first request may be on its way, and its client could not
// tell the close from a failure (a client resends on a reused connection that closes before any
// answer, as on any keep-alive close). When the chosen one turns busy by the time the close
// reaches its strand, the accept loop is woken to look again.
//
// One connection is closed for one waiting: the loop is woken again (by another connection
// finishing an exchange) while its close is on its way, and which kept-alive connection is
// the oldest changes as they finish their exchanges, so a choice still in flight is looked for
// before another is made.
void Server::ReclaimIdle() {
  std::shared_ptr<Live> oldest;
  {
    MutexLock lock(&live_mu_);
    // A connection ended since the accept loop looked (its slot is freed together with its
    // leaving the list, under this lock): the room is made, and its wake-up is on its way.
    if (connections_.load() < settings_.max_connections) return;
    for (const auto& live : live_) {
      // The one chosen before has neither ended nor turned busy yet: either wakes the loop.
      if (live->reclaiming.load()) return;
      if (!oldest && live->idle->kept.load()) oldest = live;
    }
    if (!oldest) return;
    oldest->reclaiming.store(true);
  }
  auto listener = listener_;
  net::post(oldest->stream->get_executor(), [oldest, listener] {
    if (oldest->idle->kept.load()) {
      oldest->stream->Close();  // Its end frees the slot and wakes the loop.
    } else {
      oldest->reclaiming.store(false);
      if (listener) {
        net::post(listener->acceptor.get_executor(), [listener] { listener->wake.cancel(); });
      }
    }
  });
}

Task<void> Server::Connection(Server* self, std::shared_ptr<ByteStream> stream,
                              std::string remote) {
  // The group waits for this task, so self outlives it.
  auto live = std::make_shared<Live>();
  live->stream = stream;
  if (auto listener = self->listener_) {
    // At the cap, a connection that finished an exchange may be the one to close for a new one.
    live->idle->became_idle = [self, listener] {
      if (self->connections_.load() < self->settings_.max_connections) return;
      net::post(listener->acceptor.get_executor(), [listener] { listener->wake.cancel(); });
    };
  }
  {
    MutexLock lock(&self->live_mu_);
    self->live_.push_back(live);
  }
  // Registered after CutAndWait copied the list: cut here. (This task runs on the stream's
  // executor, where Close belongs.)
  if (self->cut_.load()) stream->Close();
  co_await ServeGuarded(stream, std::move(remote), self->settings_, self->dispatch_,
                        self->group_.context(), live->idle);
  {
    // Leaving the list and freeing the slot are one step for ReclaimIdle: seeing the list
    // without this connection while its slot still counted, it would close a second kept-alive
    // connection to make room that this one's end already made.
    MutexLock lock(&self->live_mu_);
    self->live_.remove(live);
    self->ReleaseSlot();
  }
}

void Server::Serve(std::shared_ptr<ByteStream> stream, std::string remote) {
  auto ex = stream->get_executor();
  if (!TakeSlot()) {
    net::post(ex, [stream] { stream->Close(); });
    return;
  }
  if (!group_.Spawn(ex, Connection(this, stream, std::move(remote)))) {
    connections_.fetch_sub(1);
    net::post(ex, [stream] { stream->Close(); });
  }
}

void Server::StopListening() {
  if (auto listener = listener_) {
    net::post(listener->acceptor.get_executor(), [listener] {
      error_code ignored;
      listener->acceptor.close(ignored);
      listener->wake.cancel();
    });
  }
}

Task<void> Server::Close() {
  StopListening();
  co_await group_.Close();
}

void Server::CloseAndWait() {
  StopListening();
  group_.Cancel();
  group_.Wait();
}

void Server::CutAndWait() {
  cut_.store(true);
  StopListening();
  group_.Cancel();
  std::list<std::shared_ptr<Live>> live;
  {
    MutexLock lock(&live_mu_);
    live = live_;
  }
  for (auto& connection : live) {
    net::post(connection->stream->get_executor(),
              [stream = connection->stream] { stream->Close(); });
  }
  group_.Wait();
}

// ---- TCP streams

std::unique_ptr<ByteStream> MakeTcpStream(tcp::socket socket) {
  return std::make_unique<AsioByteStream<tcp::socket>>(
      std::move(socket),
      [](tcp::socket& s) {
        error_code ignored;
        s.shutdown(tcp::socket::shutdown_both, ignored);
        s.close(ignored);
      },
      [](tcp::socket& s) {
        error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
      });
}

std::string RemoteAddressOf(const tcp::socket& socket) {
  error_code ec;
  auto endpoint = socket.remote_endpoint(ec);
  if (ec) return "";
  return JoinHostPort(endpoint.address().to_string(), endpoint.port());
}

}  // namespace qtb::http
