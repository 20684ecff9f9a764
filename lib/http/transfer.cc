#include "http/transfer.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <vector>

namespace qtb::http::detail {

namespace net = boost::asio;

namespace {
// One piece read from the source and written to the stream: large enough that per-piece costs
// (a pool hop for file reads, a syscall) stay small beside the copying.
constexpr std::size_t kPiece = 256 << 10;
}  // namespace

Task<Sent> SendBody(ByteStream& stream, BodySource& source, bool chunked) {
  Sent sent;
  const std::optional<std::uint64_t> size = chunked ? std::nullopt : source.Size();
  std::vector<char> piece(kPiece);
  for (;;) {
    std::size_t want = piece.size();
    if (size) {
      std::uint64_t left = *size - sent.bytes;
      if (left == 0) break;
      if (left < want) want = static_cast<std::size_t>(left);
    }
    auto n = co_await source.Read(std::span<char>(piece.data(), want));
    if (!n) {
      sent.error = n.error().Wrap("body source");
      co_return sent;
    }
    if (*n == 0) {
      if (size) {
        sent.error = Error::Of(Code::kFailed, "body source ended before its size");
        co_return sent;
      }
      break;
    }
    boost::system::error_code ec;
    if (chunked) {
      char line[24];
      int len = std::snprintf(line, sizeof line, "%zx\r\n", *n);
      std::array<net::const_buffer, 3> bufs{net::buffer(line, static_cast<std::size_t>(len)),
                                            net::buffer(piece.data(), *n), net::buffer("\r\n", 2)};
      auto [wec, w] = co_await net::async_write(stream, bufs, net::as_tuple(net::use_awaitable));
      ec = wec;
      if (!ec) sent.bytes += *n;
    } else {
      auto [wec, w] = co_await net::async_write(stream, net::buffer(piece.data(), *n),
                                                net::as_tuple(net::use_awaitable));
      ec = wec;
      sent.bytes += w;
    }
    if (ec) {
      sent.error = Error::Of(Code::kUnavailable, "write body: " + ec.message());
      sent.stream_failed = true;
      co_return sent;
    }
  }
  if (chunked) {
    auto [ec, w] = co_await net::async_write(stream, net::buffer("0\r\n\r\n", 5),
                                             net::as_tuple(net::use_awaitable));
    if (ec) {
      sent.error = Error::Of(Code::kUnavailable, "write body: " + ec.message());
      sent.stream_failed = true;
    }
  }
  co_return sent;
}

}  // namespace qtb::http::detail
