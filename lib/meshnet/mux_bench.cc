// Throughput of one multiplexed stream over a local socket pair: 64 MiB written by one end and
// read by the other, with the windows the node advertises (64 KiB) and with the relay's (4 MiB).

#include <benchmark/benchmark.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <thread>
#include <vector>

#include "meshnet/mux.h"

namespace qtb::meshnet::mux {
namespace {

namespace net = boost::asio;
using Socket = net::local::stream_protocol::socket;
constexpr std::size_t kBody = 64u << 20;

// The calling thread waits on one future per iteration while two other threads run both sessions
// and their coroutines. The socket pair, the sessions and the data are made once, outside the
// timed loop.
void Run(benchmark::State& state, Settings reader_settings) {
  net::io_context io;
  // Keeps both run() calls from returning while nothing is queued, before the sessions start and
  // between iterations.
  auto work = net::make_work_guard(io);
  std::thread t1([&] { io.run(); });
  std::thread t2([&] { io.run(); });
  Socket a(io), b(io);
  net::local::connect_pair(a, b);
  Session writer =
      Session::Start(io.get_executor(), std::make_unique<SocketTransport<Socket>>(std::move(a)),
                     Role::kServer, Settings{});
  Session reader =
      Session::Start(io.get_executor(), std::make_unique<SocketTransport<Socket>>(std::move(b)),
                     Role::kClient, reader_settings);
  std::vector<std::uint8_t> data(kBody, 0x5a);
  for (auto _ : state) {
    auto done = net::co_spawn(
        io,
        [&]() -> net::awaitable<bool> {
          auto out = co_await writer.Open();
          if (!out) co_return false;
          // Written from a coroutine of its own: 64 MiB is more than either window, so a write
          // awaited here would wait for a reader that had not started.
          net::co_spawn(
              io,
              [&, s = std::make_shared<Stream>(std::move(*out))]() -> net::awaitable<void> {
                co_await net::async_write(*s, net::buffer(data), net::as_tuple(net::use_awaitable));
                // Ends the written direction, which is what makes the read loop below get an error
                // and stop.
                s->CloseWrite();
              },
              net::detached);
          auto in = co_await reader.Accept();
          if (!in) co_return false;
          std::vector<std::uint8_t> buf(1 << 16);
          std::size_t total = 0;
          for (;;) {
            auto [ec, n] =
                co_await in->async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
            // Added before the check, so bytes that come with an error still count towards the
            // 67,108,864 expected.
            total += n;
            if (ec) break;
          }
          co_return total == kBody;
        },
        net::use_future);
    if (!done.get()) state.SkipWithError("transfer failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBody));
  // Closing first lets pending session work finish; run() then returns once the guard is gone, and
  // the joins can complete.
  writer.Close();
  reader.Close();
  work.reset();
  t1.join();
  t2.join();
}

void BM_MuxStreamNodeWindow(benchmark::State& state) { Run(state, Settings{}); }
// Wall time is measured because the work happens on the other two threads while this one blocks in
// get().
BENCHMARK(BM_MuxStreamNodeWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

void BM_MuxStreamRelayWindow(benchmark::State& state) {
  Settings s;
  s.stream_window = 4u << 20;
  s.update_threshold = 256u << 10;
  s.session_receive_buffer = 64u << 20;
  Run(state, s);
}
BENCHMARK(BM_MuxStreamRelayWindow)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace qtb::meshnet::mux

BENCHMARK_MAIN();
