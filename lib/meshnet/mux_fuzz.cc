// Fuzzes the multiplexer's frame reader: the input is what the far end sends, handed out in pieces
// whose size the first byte picks. The session (server role) accepts every stream and reads it,
// answering a little on each, until the bytes run out; whatever the bytes, it must end cleanly.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "meshnet/mux.h"

namespace {

namespace net = boost::asio;
using namespace qtb::meshnet;

// An in-memory far end: reads walk through bytes_ and then report end of file, writes succeed and
// are dropped until Close. Its coroutines do not suspend, so no real input or output is waited
// for.
class ReplayTransport final : public mux::Transport {
 public:
  ReplayTransport(const std::uint8_t* data, std::size_t size, std::size_t piece)
      : bytes_(data, data + size), piece_(piece) {}
  net::awaitable<IoResult> ReadSome(net::mutable_buffer buffer) override {
    if (closed_ || pos_ == bytes_.size()) co_return IoResult{net::error::eof, 0};
    // The smallest of three limits: with 10 bytes left, a piece of 4 and a larger buffer, reads
    // return 4, 4 and 2, then end of file. Small pieces split headers across reads.
    std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - pos_});
    std::memcpy(buffer.data(), bytes_.data() + pos_, n);
    pos_ += n;
    co_return IoResult{{}, n};
  }
  net::awaitable<boost::system::error_code> WriteFrame(net::const_buffer,
                                                       net::const_buffer) override {
    if (closed_) co_return net::error::broken_pipe;
    co_return boost::system::error_code{};
  }
  void Close() override { closed_ = true; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t pos_ = 0;
  const std::size_t piece_;
  bool closed_ = false;
};

// Takes the stream by value, so the detached coroutine's own frame holds it after AcceptAll has
// moved on.
net::awaitable<void> Serve(mux::Stream stream) {
  char buf[4096];
  static const char kReply[] = "ok";
  // Length 2 leaves out the literal's terminating zero.
  co_await net::async_write(stream, net::buffer(kReply, 2), net::as_tuple(net::use_awaitable));
  for (;;) {
    auto [ec, n] =
        co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    if (ec) break;
  }
  stream.Close();
}

net::awaitable<void> AcceptAll(mux::Session& session) {
  for (;;) {
    auto stream = co_await session.Accept();
    if (!stream) break;
    net::co_spawn(co_await net::this_coro::executor, Serve(std::move(*stream)), net::detached);
  }
}

net::awaitable<void> EndWhenDone(mux::Session& session) {
  co_await session.Wait();
  session.Close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  // A first byte of 40 gives pieces of 40 % 32 + 1 = 9 bytes, and the range is 1 to 32; from 128
  // up the piece is 65,536. The bytes after it are replayed, and there may be none.
  std::size_t piece = data[0] % 32 + 1;
  if (data[0] >= 128) piece = 65536;
  net::io_context io;
  mux::Settings settings;
  settings.accept_backlog = 8;
  settings.session_receive_buffer = 1 << 16;
  auto session = mux::Session::Start(io.get_executor(),
                                     std::make_unique<ReplayTransport>(data + 1, size - 1, piece),
                                     mux::Role::kServer, settings);
  net::co_spawn(io, AcceptAll(session), net::detached);
  net::co_spawn(io, EndWhenDone(session), net::detached);
  // Returns once no coroutine has work left. The session is a local of this function because both
  // coroutines above hold it by reference until then.
  io.run();
  return 0;
}
