#pragma once

// The multiplexer's transport over a Beast WebSocket stream: every frame goes out as one binary
// message; reads take the bytes of the data messages in order, whatever their boundaries.
// Shared by the node's tunnel and the discovery server.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <memory>
#include <utility>

#include "meshnet/mux.h"

namespace qtb::meshnet {

// Ws is a boost::beast::websocket::stream over a beast::tcp_stream (or a TLS stream over one).
// owner keeps the stream alive; the session calls everything from one strand, which must be the
// stream's own strand or a strand on top of it.
template <class Ws>
class WebSocketTransport final : public mux::Transport {
 public:
  WebSocketTransport(std::shared_ptr<void> owner, Ws* ws) : owner_(std::move(owner)), ws_(ws) {
    ws_->binary(true);
    // One multiplexer frame (at most 8 + 65,535 bytes) goes out as one WebSocket frame.
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(kWriteBuffer);
  }

  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer) override {
    auto [ec, n] =
        co_await ws_->async_read_some(buffer, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return IoResult{ec, n};
  }

  boost::asio::awaitable<boost::system::error_code> WriteFrame(
      boost::asio::const_buffer header, boost::asio::const_buffer payload) override {
    std::array<boost::asio::const_buffer, 2> parts{header, payload};
    auto [ec, n] =
        co_await ws_->async_write(parts, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return ec;
  }

  void Close() override { boost::beast::get_lowest_layer(*ws_).close(); }

 private:
  static constexpr std::size_t kWriteBuffer = 65536 + 16;
  std::shared_ptr<void> owner_;
  Ws* ws_;
};

}  // namespace qtb::meshnet
