// Requests for a node behind the relay: the head goes into a new stream of the node's tunnel,
// the body follows as it arrives from the asker, and the node's answer flows back as the node
// writes it. Nothing is held whole: each direction moves a piece at a time within the
// multiplexer's windows, so a slow reader slows only its own stream.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "cmd/quintarbloom-relay/relay_impl.h"
#include "http/limits.h"
#include "http/stream.h"
#include "http/transfer.h"
#include "http/watchdog.h"
#include "meshnet/tunnel.h"

namespace qtb::relayserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Interim answers (1xx but 101) a node may send before its final one.
constexpr int kMaxInterimAnswers = 16;
// The first piece of an answer's body, read before the answer goes out: an answer broken from
// the start still gets the relay's own 502.
constexpr std::size_t kFirstPiece = 64u << 10;
// How long the end of a node's stream is awaited after its answer's last byte.
constexpr auto kEndWait = std::chrono::seconds(2);

// The state of one forwarded exchange, shared by the handler and the answer's body source.
struct Exchange {
  // strand is the asker's connection's, where every step of the exchange runs.
  Exchange(std::shared_ptr<http::ByteStream> s, Executor strand, const Context& ctx)
      : link(std::move(s)),
        watchdog(
            strand, [l = link] { l->Close(); }, ctx) {}
  ~Exchange() {
    watchdog.Disarm();
    link->Close();
  }
  std::shared_ptr<http::ByteStream> link;  // The stream of the node's tunnel.
  http::Watchdog watchdog;                 // Ends the stream when the node falls silent.
  beast::flat_buffer buffer = http::MakeReadBuffer();
  std::optional<bhttp::response_parser<bhttp::buffer_body>> parser;
  // Set for an answer of declared length: read around the parser, straight into the caller's
  // buffer.
  std::optional<http::detail::FixedBodyReader> fixed;
  std::vector<char> first;  // The first piece, read ahead.
  std::size_t first_at = 0;
  bool ended = false;  // The node's end of the stream was awaited.
};

// The node's answer body as a source for the asker's connection.
class AnswerBody final : public http::BodySource {
 public:
  AnswerBody(std::shared_ptr<Exchange> exchange, Duration timeout,
             std::optional<std::uint64_t> size)
      : x_(std::move(exchange)), timeout_(timeout), size_(size) {}

  std::optional<std::uint64_t> Size() const override { return size_; }

  Task<Result<std::size_t>> Read(std::span<char> out) override {
    if (x_->first_at < x_->first.size()) {
      std::size_t n = std::min(out.size(), x_->first.size() - x_->first_at);
      std::memcpy(out.data(), x_->first.data() + x_->first_at, n);
      x_->first_at += n;
      co_return n;
    }
    co_return co_await ReadFromNode(*x_, out, timeout_);
  }

  // Reads the next piece of the answer body from the node into out; 0 at its end.
  static Task<Result<std::size_t>> ReadFromNode(Exchange& x, std::span<char> out,
                                                Duration timeout) {
    if (out.empty()) co_return 0;
    x.watchdog.ArmAfter(timeout);
    if (x.fixed) {
      if (x.fixed->left() == 0) co_return co_await End(x);
      auto got = co_await x.fixed->Read(out);
      if (got.ec) co_return Fail(Broken(x, got.ec));
      // The last byte of an answer of declared length: the asker's connection reads no further
      // (it stops at the length), so the node's end of the stream is awaited here, before the
      // last piece goes out.
      if (x.fixed->left() == 0) co_await End(x);
      co_return got.n;
    }
    auto& parser = *x.parser;
    for (;;) {
      if (parser.is_done()) co_return co_await End(x);
      auto& body = parser.get().body();
      body.data = out.data();
      body.size = out.size();
      body.more = true;
      auto [ec, n] = co_await bhttp::async_read_some(*x.link, x.buffer, parser,
                                                     net::as_tuple(net::use_awaitable));
      std::size_t got = out.size() - parser.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) co_return Fail(Broken(x, ec));
      if (got > 0 || parser.is_done()) co_return got;
    }
  }

  // After the answer's last byte: the node ends its stream, and its service slot is free only
  // then. The asker's exchange completes after that, so the next request it sends finds the slot
  // free rather than racing the node's clean-up (a node at its limit closes a new stream without
  // an answer). A node that keeps the stream open is not waited for long.
  static Task<Result<std::size_t>> End(Exchange& x) {
    if (!x.ended) {
      x.ended = true;
      x.watchdog.ArmAfter(kEndWait);
      char spare[512];
      for (;;) {
        auto [ec, n] =
            co_await x.link->async_read_some(net::buffer(spare), net::as_tuple(net::use_awaitable));
        if (ec) break;
      }
      x.watchdog.Disarm();
    }
    co_return 0;
  }

 private:
  // A body cut short fails the transfer: the asker's connection closes before the answer's end,
  // and the asker sees an error, never a shorter answer.
  static Error Broken(Exchange& x, error_code ec) {
    x.link->Close();
    if (x.watchdog.reason() == http::Watchdog::Reason::kDeadline) {
      return Error::Of(Code::kDeadline, "peer stopped answering");
    }
    return Error::Of(Code::kUnavailable, "peer's answer broke off: " + ec.message());
  }

  std::shared_ptr<Exchange> x_;
  const Duration timeout_;
  const std::optional<std::uint64_t> size_;
};

}  // namespace

Task<http::Response> RelayServer::Impl::Forward(http::Request req, std::string network,
                                                std::string peer, std::string target) {
  std::shared_ptr<meshnet::mux::Session> session = FindTunnel(network, peer);
  Result<meshnet::mux::Stream> opened = Fail("peer is not connected to this relay");
  if (session) opened = co_await session->Open();
  if (!opened) co_return http::Response::Detail(502, "peer is not connected to this relay");
  auto x = std::make_shared<Exchange>(meshnet::MakeMuxByteStream(std::move(*opened)),
                                      co_await net::this_coro::executor, req.ctx);
  x->watchdog.ArmAfter(options.exchange_timeout);

  // The head as the asker sent it, at the route's target; the body keeps its framing.
  const bool chunked = req.headers.Has("Transfer-Encoding");
  const std::optional<std::uint64_t> size =
      req.body_source ? req.body_source->Size() : std::nullopt;
  const bool has_body = chunked || size.has_value();
  bhttp::request<bhttp::empty_body> head;
  head.version(11);
  head.method_string(req.method);
  head.target(target);
  for (const auto& [name, value] : req.headers.fields()) {
    if (http::EqualFold(name, "Content-Length") || http::EqualFold(name, "Transfer-Encoding")) {
      continue;
    }
    head.insert(name, value);
  }
  if (chunked) {
    head.chunked(true);
  } else if (size) {
    head.content_length(*size);
  }
  const bool is_head = req.method == "HEAD";

  // The request goes out while the answer is awaited: a node may answer before it has read the
  // whole body (it refuses a route without reading it) and then closes the stream, which ends a
  // write still waiting for the node's window.
  struct Sent {
    bool ok = true;
    std::optional<Error> asker_failed;  // The asker's body broke off or went over the limit.
  };
  auto send = [&]() -> Task<Sent> {
    Sent out;
    bhttp::request_serializer<bhttp::empty_body> serializer(head);
    auto [ec, n] =
        co_await bhttp::async_write_header(*x->link, serializer, net::as_tuple(net::use_awaitable));
    if (ec) {
      out.ok = false;
      co_return out;
    }
    if (!has_body) co_return out;
    http::detail::Sent sent = co_await http::detail::SendBody(*x->link, *req.body_source, chunked);
    if (sent.error) {
      out.ok = false;
      if (!sent.stream_failed) {
        out.asker_failed = sent.error;
        x->link->Close();  // The node sees a broken request, never a shorter one.
      }
    }
    co_return out;
  };
  auto receive = [&]() -> Task<error_code> {
    error_code ec;
    for (int interim = 0;; ++interim) {
      x->parser.emplace();
      x->parser->header_limit(static_cast<std::uint32_t>(http::kHeaderLimitMax));
      x->parser->body_limit(kMaxResponseBody);
      x->parser->skip(is_head);  // The answer to HEAD has no body.
      std::size_t n = 0;
      std::tie(ec, n) = co_await bhttp::async_read_header(*x->link, x->buffer, *x->parser,
                                                          net::as_tuple(net::use_awaitable));
      if (ec) co_return ec;
      const unsigned status = x->parser->get().result_int();
      if (status >= 200 || status == 101 || status < 100) co_return ec;
      if (interim >= kMaxInterimAnswers) co_return bhttp::error::bad_status;
    }
  };
  auto [sent, received] = co_await (send() && receive());
  if (sent.asker_failed) co_return http::Response::FromError(*sent.asker_failed);
  auto tell = [&](std::string_view why) {
    x->link->Close();
    if (x->watchdog.reason() == http::Watchdog::Reason::kDeadline) {
      return http::Response::Detail(504, "peer did not answer in time");
    }
    return http::Response::Detail(502, why);
  };
  if (received) co_return tell("peer closed the stream without an answer");

  auto& parser = *x->parser;
  const auto& message = parser.get();
  http::Response res;
  res.status = static_cast<int>(message.result_int());
  for (const auto& f : message) {
    res.headers.Add(std::string(f.name_string()), std::string(f.value()));
  }
  if (parser.is_done()) {  // No body: HEAD, 204, 304 or an empty one.
    co_await AnswerBody::End(*x);
    co_return res;
  }
  std::optional<std::uint64_t> length;
  if (!parser.chunked() && parser.content_length()) {
    length = *parser.content_length();
    x->fixed.emplace(*x->link, x->buffer, *length);
  }
  // The first piece, so that an answer broken from its start still gets the relay's own answer.
  // Sized to the answer when it is shorter: a small answer costs no 64 KiB buffer.
  x->first.resize(length ? static_cast<std::size_t>(std::min<std::uint64_t>(kFirstPiece, *length))
                         : kFirstPiece);
  auto first = co_await AnswerBody::ReadFromNode(*x, x->first, options.exchange_timeout);
  if (!first) co_return tell("peer sent a broken answer");
  x->first.resize(*first);
  res.source = std::make_shared<AnswerBody>(x, options.exchange_timeout, length);
  co_return res;
}

}  // namespace qtb::relayserver
