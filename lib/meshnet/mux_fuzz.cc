// Fuzzes the multiplexer's reading of frames. The first byte picks how the reads split the rest
// (1 to 255 bytes per read, 0: as much as is asked for), the second the role and small limits
// (accept backlog, stream cap, session buffer); the rest is what the far end sends before the
// connection ends. Every accepted stream answers, reads to its end and closes. Whatever the bytes,
// the session ends without an exception or an assertion, and keeps no stream once it has.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "meshnet/mux.h"

namespace {

namespace net = boost::asio;
namespace mux = qtb::meshnet::mux;

// The far end as bytes in memory: reads hand them out in slices, then the end of the stream;
// writes are dropped.
class MemoryTransport final : public mux::Transport {
 public:
  MemoryTransport(std::string_view input, std::size_t slice) : input_(input), slice_(slice) {}
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buffer) override {
    if (closed_) co_return IoResult{net::error::operation_aborted, 0};
    if (input_.empty()) co_return IoResult{net::error::eof, 0};
    std::size_t n = std::min(input_.size(), buffer.size());
    if (slice_ != 0) n = std::min(n, slice_);
    std::memcpy(buffer.data(), input_.data(), n);
    input_.remove_prefix(n);
    co_return IoResult{{}, n};
  }
  net::awaitable<boost::system::error_code> WriteFrame(net::const_buffer,
                                                       net::const_buffer) override {
    co_return closed_ ? boost::system::error_code(net::error::operation_aborted)
                      : boost::system::error_code();
  }
  void Close() override { closed_ = true; }

 private:
  std::string_view input_;
  std::size_t slice_;
  bool closed_ = false;
};

net::awaitable<void> Serve(mux::Stream stream) {
  static constexpr std::string_view kAnswer = "answer";
  co_await net::async_write(stream, net::buffer(kAnswer), net::as_tuple(net::use_awaitable));
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) break;
  }
  stream.Close();
}

net::awaitable<void> AcceptAll(std::shared_ptr<mux::Session> session) {
  auto ex = co_await net::this_coro::executor;
  for (;;) {
    auto stream = co_await session->Accept();
    if (!stream) co_return;
    net::co_spawn(ex, Serve(std::move(*stream)), net::detached);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  mux::Settings settings;
  settings.keepalive_interval = std::chrono::hours(1);
  settings.keepalive_timeout = std::chrono::hours(2);
  settings.accept_backlog = data[1] & 3;
  settings.max_streams = 1 + ((data[1] >> 2) & 7);
  if (data[1] & 0x20) settings.session_receive_buffer = 4096;
  mux::Role role = (data[1] & 0x40) ? mux::Role::kServer : mux::Role::kClient;
  std::string_view input(reinterpret_cast<const char*>(data + 2), size - 2);

  net::io_context io;
  auto session = std::make_shared<mux::Session>(mux::Session::Start(
      io.get_executor(), std::make_unique<MemoryTransport>(input, data[0]), role, settings));
  net::co_spawn(io, AcceptAll(session), [](std::exception_ptr e) {
    if (e) std::abort();  // The multiplexer keeps every failure to itself.
  });
  io.run();
  if (session->StreamCount() != 0) std::abort();
  return 0;
}
