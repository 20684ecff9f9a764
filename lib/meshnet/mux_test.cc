/*
 * Checks the frame codec against fixed bytes, then drives whole sessions over a local socket pair.
 * In most tests one end is a session and the other a raw socket on which the scenario writes and
 * reads frames by hand, so the exact bytes and their order can be compared. A scenario is a
 * coroutine on the fixture's io_context, which one thread runs; coroutines spawned beside it share
 * its locals by reference without locks, but must be done with them before it returns. SetUp makes
 * the sockets, StartNode uses one up, and Run drives the scenario to its end.
 */
#include "meshnet/mux.h"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "meshnet/tunnel.h"

namespace qtb::meshnet::mux {
namespace {

namespace net = boost::asio;
namespace http = boost::beast::http;
using namespace std::chrono_literals;
using namespace net::experimental::awaitable_operators;
using boost::system::error_code;
using Socket = net::local::stream_protocol::socket;
using Bytes = std::vector<std::uint8_t>;

// The ASSERT macros of GoogleTest use a plain return, which a coroutine may not contain, so this
// records the failure and uses co_return. It fits coroutines without a result value, and it ends
// just the one it stands in: after a failure inside a nested coroutine, the awaiting one goes on.
#define CO_ASSERT(cond)                            \
  do {                                             \
    if (!(cond)) {                                 \
      ADD_FAILURE() << "assertion failed: " #cond; \
      co_return;                                   \
    }                                              \
  } while (0)

// Appends the parts from left to right through a fold over the comma operator, so a header and its
// payload come out as one run of bytes.
template <class... Parts>
Bytes Cat(const Parts&... parts) {
  Bytes out;
  (out.insert(out.end(), std::begin(parts), std::end(parts)), ...);
  return out;
}
// Bytes written as hexadecimal pairs, spaces ignored ("02 00 00 00").
Bytes Hex(std::string_view text) {
  Bytes out;
  // A value of -1 means that no first digit is waiting for its partner. A single digit left over
  // at the end is dropped.
  int high = -1;
  for (char ch : text) {
    if (ch == ' ') continue;
    // Takes lower-case digits only: "7f" becomes 7 * 16 + 15 = 127, while an upper-case letter
    // would give a wrong value.
    int v = (ch >= '0' && ch <= '9') ? ch - '0' : ch - 'a' + 10;
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}
Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }
// The period of 251 does not divide the frame sizes, so a lost, repeated or swapped frame changes
// the bytes: position 32,768 holds 138, not 0. With start set to an offset, the result is that
// slice of the longer pattern, which lets a body be built frame by frame.
Bytes Pattern(std::size_t n, std::size_t start = 0) {
  Bytes out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((start + i) % 251);
  return out;
}

// The tuple form keeps the wait from throwing when the timer is cancelled, as happens when the
// other side of an || finishes first.
net::awaitable<void> Sleep(std::chrono::milliseconds d) {
  net::steady_timer t(co_await net::this_coro::executor, d);
  co_await t.async_wait(net::as_tuple(net::use_awaitable));
}

// A header is 8 bytes: version 2, the command, a 16-bit length and a 32-bit stream id, the last
// two with the low byte first. Both directions are compared with literal bytes, so a mistake made
// alike in encoder and decoder cannot cancel out.
TEST(MuxFrame, GoldenHeaderBytes) {
  struct Case {
    const char* name;
    Command command;
    std::uint16_t length;
    std::uint32_t stream;
    Bytes bytes;
  };
  // Lengths and ids with unequal bytes show the order: 32768 is 0x8000 and goes out as 00 80, and
  // 0x0a0b0c0d as 0d 0c 0b 0a.
  const Case cases[] = {
      {"syn", Command::kSyn, 0, 1, {0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"fin", Command::kFin, 0, 0x0102, {0x02, 0x01, 0x00, 0x00, 0x02, 0x01, 0x00, 0x00}},
      {"psh", Command::kPsh, 32768, 0x0a0b0c0d, {0x02, 0x02, 0x00, 0x80, 0x0d, 0x0c, 0x0b, 0x0a}},
      {"psh odd length",
       Command::kPsh,
       0x1234,
       7,
       {0x02, 0x02, 0x34, 0x12, 0x07, 0x00, 0x00, 0x00}},
      {"nop", Command::kNop, 0, 0, {0x02, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"upd", Command::kUpd, 8, 0xffffffff, {0x02, 0x04, 0x08, 0x00, 0xff, 0xff, 0xff, 0xff}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = EncodeHeader(c.command, c.length, c.stream);
    EXPECT_EQ(Bytes(encoded.begin(), encoded.end()), c.bytes);
    std::array<std::uint8_t, kHeaderSize> raw{};
    std::copy(c.bytes.begin(), c.bytes.end(), raw.begin());
    EXPECT_EQ(DecodeHeader(raw),
              (Header{2, static_cast<std::uint8_t>(c.command), c.length, c.stream}));
  }
  // The consumed count comes first and the window second, both with the low byte first: 65536 is
  // 0x00010000, hence 00 00 01 00.
  auto upd = EncodeUpdate(0x00012345, 65536);
  EXPECT_EQ(Bytes(upd.begin(), upd.end()), (Bytes{0x45, 0x23, 0x01, 0x00, 0x00, 0x00, 0x01, 0x00}));
}

TEST(MuxFrame, InFlightCountsModulo32Bits) {
  EXPECT_EQ(InFlight(100, 40), 60u);
  // 0xfffffff0 lies 16 below 2^32, and 5 more have been written since the wrap, so 16 + 5 = 21.
  EXPECT_EQ(InFlight(5, 0xfffffff0u), 21u);  // Written wrapped past 2^32, consumed not yet.
  EXPECT_EQ(InFlight(0, 0), 0u);
}

// A session under test on one end of a socket pair and a peer that speaks raw bytes on the other.
class MuxSession : public ::testing::Test {
 protected:
  // Can be called again within a test: emplace destroys the previous sockets and puts a fresh,
  // unused pair in their place.
  void SetUp() override {
    Socket a(io_), b(io_);
    net::local::connect_pair(a, b);
    node_socket_.emplace(std::move(a));
    peer_.emplace(std::move(b));
  }

  // Moves the node's socket into the session, so it may be called once after each SetUp.
  Session StartNode(Settings settings = SlowKeepAlive(), Role role = Role::kClient) {
    return Session::Start(io_.get_executor(),
                          std::make_unique<SocketTransport<Socket>>(std::move(*node_socket_)), role,
                          settings);
  }

  // With times of one and two hours, no keep-alive falls due within the 30 seconds a scenario may
  // take, so a NOP cannot slip in between the bytes that a test compares exactly.
  static Settings SlowKeepAlive() {
    Settings s;
    s.keepalive_interval = 1h;
    s.keepalive_timeout = 2h;
    return s;
  }

  // The scenario stays in this parameter until run_for returns, which matters because the
  // coroutine reads its captures from that function object. An exception is rethrown out of
  // run_for into the test.
  void Run(std::function<net::awaitable<void>()> scenario) {
    bool done = false;
    net::co_spawn(io_, scenario(), [&](std::exception_ptr e) {
      done = true;
      if (e) std::rethrow_exception(e);
    });
    // Returns early when no work is left. A scenario that hangs is given up after 30 seconds and
    // shows as done still being false, so the test fails instead of blocking.
    io_.run_for(30s);
    EXPECT_TRUE(done) << "scenario did not finish";
  }

  // Errors are dropped here, so a write to a node that has hung up does not throw; the checks that
  // follow have to notice. The bytes are taken by reference, which holds for a temporary as long
  // as the call is awaited in the same expression.
  net::awaitable<void> Send(const Bytes& bytes) {
    co_await net::async_write(*peer_, net::buffer(bytes), net::as_tuple(net::use_awaitable));
  }

  net::awaitable<Bytes> Receive(std::size_t n) {
    Bytes out(n);
    auto [ec, got] =
        co_await net::async_read(*peer_, net::buffer(out), net::as_tuple(net::use_awaitable));
    // After an error or end of file the result is shorter than asked for, and callers detect that
    // by its size.
    out.resize(got);
    co_return out;
  }

  struct Frame {
    Header header;
    Bytes payload;
    // Stays false unless header and payload both arrived in full, so false is how a test sees that
    // the node hung up.
    bool ok = false;
  };
  // The next frame from the node, skipping keep-alive NOPs unless asked for them.
  net::awaitable<Frame> ReceiveFrame(bool keep_nops = false) {
    for (;;) {
      Frame f;
      Bytes h = co_await Receive(kHeaderSize);
      if (h.size() != kHeaderSize) co_return f;
      std::array<std::uint8_t, kHeaderSize> raw{};
      std::copy(h.begin(), h.end(), raw.begin());
      f.header = DecodeHeader(raw);
      f.payload = co_await Receive(f.header.length);
      f.ok = f.payload.size() == f.header.length;
      // A cut-off frame is returned even if its command is a NOP; skipping it would go on reading
      // from a closed socket.
      if (!keep_nops && f.ok && f.header.command == static_cast<std::uint8_t>(Command::kNop))
        continue;
      co_return f;
    }
  }

  // Declared before the sockets so that it is destroyed after them, since they use it.
  net::io_context io_;
  std::optional<Socket> node_socket_;
  std::optional<Socket> peer_;
};

TEST_F(MuxSession, ServesAStreamOpenedByThePeerWithExactFrames) {
  Run([&]() -> net::awaitable<void> {
    Session node = StartNode();
    // SYN 3, PSH 3 "hello", a duplicate SYN 3 (ignored) and data for unknown stream 99 (dropped).
    co_await Send(Hex("02 00 00 00 03 00 00 00"));
    co_await Send(Cat(Hex("02 02 05 00 03 00 00 00"), Text("hello")));
    co_await Send(Hex("02 00 00 00 03 00 00 00"));
    co_await Send(Cat(Hex("02 02 02 00 63 00 00 00"), Text("zz")));
    auto accepted = co_await node.Accept();
    CO_ASSERT(accepted.has_value());
    Stream stream = std::move(*accepted);
    EXPECT_EQ(stream.id(), 3u);

    std::array<char, 64> buf{};
    auto [ec, n] =
        co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf.data(), n), "hello");
    // The first read is reported at once: consumed 5, window 65536.
    EXPECT_EQ(co_await Receive(16), Hex("02 04 08 00 03 00 00 00 05 00 00 00 00 00 01 00"));

    auto [wec, wn] = co_await net::async_write(stream, net::buffer(std::string_view("world")),
                                               net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(wec);
    EXPECT_EQ(wn, 5u);
    // 8 header bytes and 5 of payload: the write goes out as one data frame.
    EXPECT_EQ(co_await Receive(13), Cat(Hex("02 02 05 00 03 00 00 00"), Text("world")));

    // Data then FIN: the data is read first, then end of file.
    co_await Send(Cat(Hex("02 02 03 00 03 00 00 00"), Text("abc")));
    co_await Send(Hex("02 01 00 00 03 00 00 00"));
    std::string rest;
    for (;;) {
      auto [rec, rn] =
          co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      // Appended before the error is looked at, so bytes delivered together with it would not be
      // lost.
      rest.append(buf.data(), rn);
      if (rec) {
        EXPECT_EQ(rec, net::error::eof);
        break;
      }
    }
    EXPECT_EQ(rest, "abc");

    stream.Close();
    // The node sends its own FIN although the peer's has come. It must also be the next frame: 8
    // bytes are consumed by now and 5 were reported, a difference of 3, too little for another
    // update.
    EXPECT_EQ(co_await Receive(8), Hex("02 01 00 00 03 00 00 00"));
    // No further stream was queued by the duplicate SYN.
    auto second = co_await (node.Accept() || Sleep(100ms));
    // The || gives a variant whose index tells which side finished first; 1 is the Sleep, so
    // Accept was still waiting after 100 ms and was cancelled.
    EXPECT_EQ(second.index(), 1u);
  });
}

TEST_F(MuxSession, ReportsConsumptionAfterTheFirstReadAndEvery32768Bytes) {
  Run([&]() -> net::awaitable<void> {
    Session node = StartNode();
    constexpr std::size_t kTotal = 200000;
    Bytes data = Pattern(kTotal);
    co_await Send(Hex("02 00 00 00 01 00 00 00"));
    // Ten frames of 20,000 bytes may be sent before anything is read, because 200,000 is below the
    // initial window of 262,144.
    for (std::size_t off = 0; off < kTotal; off += 20000) {
      auto h = EncodeHeader(Command::kPsh, 20000, 1);
      co_await Send(
          Cat(Bytes(h.begin(), h.end()), Bytes(data.begin() + off, data.begin() + off + 20000)));
    }
    auto accepted = co_await node.Accept();
    CO_ASSERT(accepted.has_value());
    Stream stream = std::move(*accepted);

    std::vector<std::size_t> reads;
    Bytes got;
    // Reads run beside the scenario, which meanwhile collects the updates they cause.
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          // 7,000 divides neither the frame size nor 32,768, so the threshold is crossed in the
          // middle of a step and the reported totals are not multiples of it.
          Bytes buf(7000);
          while (got.size() < kTotal) {
            auto [ec, n] = co_await stream.async_read_some(net::buffer(buf),
                                                           net::as_tuple(net::use_awaitable));
            if (ec) break;
            reads.push_back(n);
            got.insert(got.end(), buf.begin(), buf.begin() + n);
          }
          // The FIN this sends is what ends the collecting loop below; it goes out after the last
          // read, so no update can follow it.
          stream.Close();
        },
        net::detached);

    std::vector<std::uint32_t> updates;
    for (;;) {
      Frame f = co_await ReceiveFrame();
      CO_ASSERT(f.ok);
      EXPECT_EQ(f.header.stream, 1u);
      if (f.header.command == static_cast<std::uint8_t>(Command::kFin)) break;
      CO_ASSERT(f.header.command == static_cast<std::uint8_t>(Command::kUpd));
      // Puts the count together from its low byte up. The top byte is widened before the shift,
      // because as a plain int a value of 128 or more would be shifted into the sign bit.
      std::uint32_t consumed = f.payload[0] | (f.payload[1] << 8) | (f.payload[2] << 16) |
                               (std::uint32_t{f.payload[3]} << 24);
      std::uint32_t window = f.payload[4] | (f.payload[5] << 8) | (f.payload[6] << 16) |
                             (std::uint32_t{f.payload[7]} << 24);
      EXPECT_EQ(window, 65536u);
      updates.push_back(consumed);
    }
    EXPECT_EQ(got, data);
    // Replay the reporting rule over the reads the node actually made.
    std::vector<std::uint32_t> expected;
    std::uint32_t total = 0;
    for (std::size_t n : reads) {
      total += static_cast<std::uint32_t>(n);
      // The first read is reported whatever its size, later ones when at least 32,768 bytes have
      // gathered since the last report. If reads were all 7,000 long, reports would come at 7,000,
      // 42,000, 77,000, 112,000, 147,000 and 182,000, six in all. The true sizes are used because
      // a read may return less than its buffer holds.
      if (expected.empty() || total - expected.back() >= 32768) expected.push_back(total);
    }
    EXPECT_EQ(updates, expected);
    EXPECT_GE(updates.size(), 6u);
  });
}

TEST_F(MuxSession, WritesStayWithinTheFarEndsWindow) {
  Run([&]() -> net::awaitable<void> {
    Session node = StartNode();
    constexpr std::size_t kTotal = 400000;
    Bytes data = Pattern(kTotal, 7);
    co_await Send(Hex("02 00 00 00 01 00 00 00"));
    auto accepted = co_await node.Accept();
    CO_ASSERT(accepted.has_value());
    Stream stream = std::move(*accepted);
    bool write_done = false;
    // The write needs updates from the scenario before it can finish, so awaiting it in the
    // scenario itself would block for good.
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          auto [ec, n] = co_await net::async_write(stream, net::buffer(data),
                                                   net::as_tuple(net::use_awaitable));
          EXPECT_FALSE(ec);
          EXPECT_EQ(n, kTotal);
          write_done = true;
          stream.Close();
        },
        net::detached);

    Bytes got;
    // Receives PSH frames until `until` bytes have come, then checks that nothing more comes.
    auto take = [&](std::size_t until) -> net::awaitable<void> {
      while (got.size() < until) {
        Frame f = co_await ReceiveFrame();
        CO_ASSERT(f.ok);
        CO_ASSERT(f.header.command == static_cast<std::uint8_t>(Command::kPsh));
        EXPECT_LE(f.payload.size(), 32768u);
        got.insert(got.end(), f.payload.begin(), f.payload.end());
      }
      // Equality also catches a node that overshoots the limit inside its last frame.
      EXPECT_EQ(got.size(), until);
      auto more = co_await (ReceiveFrame() || Sleep(150ms));
      EXPECT_EQ(more.index(), 1u) << "node sent beyond the window";
    };
    auto update = [&](std::uint32_t consumed, std::uint32_t window) {
      auto h = EncodeHeader(Command::kUpd, 8, 1);
      auto p = EncodeUpdate(consumed, window);
      return Cat(Bytes(h.begin(), h.end()), Bytes(p.begin(), p.end()));
    };
    // Before any update the far end's window is taken to be 262,144 bytes.
    co_await take(262144);
    // 137,856 of the 400,000 bytes still wait for room.
    EXPECT_FALSE(write_done);
    // A report of 100,000 consumed with a 64 KiB window still leaves 162,144 in flight.
    co_await Send(update(100000, 65536));
    // Consumed plus window is now 165,536, which lies behind the 262,144 already sent. The room
    // has to count as zero; a plain unsigned subtraction would turn it into a huge number.
    co_await take(262144);
    // Everything sent is now consumed, so exactly one window of 65,536 opens and the total stops
    // at 327,680.
    co_await Send(update(262144, 65536));
    co_await take(262144 + 65536);
    // The window can shrink between updates: this one opens 16,384 bytes, up to 344,064.
    co_await Send(update(262144 + 65536, 16384));
    co_await take(262144 + 65536 + 16384);
    // The 55,936 bytes that remain fit into this window, so the write can complete.
    co_await Send(update(262144 + 65536 + 16384, 200000));
    while (got.size() < kTotal) {
      Frame f = co_await ReceiveFrame();
      CO_ASSERT(f.ok && f.header.command == static_cast<std::uint8_t>(Command::kPsh));
      got.insert(got.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(got, data);
    Frame fin = co_await ReceiveFrame();
    EXPECT_EQ(fin.header.command, static_cast<std::uint8_t>(Command::kFin));
    // The flag is set before Close, so it must be true once the FIN has been seen.
    EXPECT_TRUE(write_done);
  });
}

// A node in a relay tunnel sends data frames of at most 32,768 bytes, what every relay takes
// from a node, while it reads the larger frames a relay may send it.
TEST_F(MuxSession, TunnelNodeSendsFramesOfAtMost32768AndReadsLargerOnes) {
  Run([&]() -> net::awaitable<void> {
    Settings settings = TunnelSettings::TunnelMuxSettings();
    settings.keepalive_interval = 1h;
    settings.keepalive_timeout = 2h;
    Session node = StartNode(settings);
    // 65,535 is the largest payload that the 16-bit length field can state.
    const Bytes in = Pattern(0xffff, 3);
    auto h = EncodeHeader(Command::kPsh, 0xffff, 1);
    co_await Send(Hex("02 00 00 00 01 00 00 00"));
    co_await Send(Cat(Bytes(h.begin(), h.end()), in));
    auto accepted = co_await node.Accept();
    CO_ASSERT(accepted.has_value());
    Stream stream = std::move(*accepted);
    Bytes got(in.size());
    auto [rec, rn] =
        co_await net::async_read(stream, net::buffer(got), net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(rec);
    EXPECT_EQ(got, in);

    constexpr std::size_t kTotal = 200000;
    // Below the initial window of 262,144, so the node can send it without an update from this
    // end.
    const Bytes out = Pattern(kTotal, 5);
    net::co_spawn(
        co_await net::this_coro::executor,
        [&]() -> net::awaitable<void> {
          co_await net::async_write(stream, net::buffer(out), net::as_tuple(net::use_awaitable));
        },
        net::detached);
    Bytes sent;
    std::size_t largest = 0;
    while (sent.size() < kTotal) {
      Frame f = co_await ReceiveFrame();
      CO_ASSERT(f.ok);
      if (f.header.command != static_cast<std::uint8_t>(Command::kPsh)) continue;  // Its UPD.
      largest = std::max(largest, f.payload.size());
      sent.insert(sent.end(), f.payload.begin(), f.payload.end());
    }
    EXPECT_EQ(sent, out);
    // Equality, not just an upper bound: the node must also fill its frames when enough data is
    // waiting.
    EXPECT_EQ(largest, 32768u);
  });
}

TEST_F(MuxSession, ConsumedBeyondWrittenFailsTheStreamsWrites) {
  struct Case {
    const char* name;
    std::uint32_t consumed;
    bool fails;
  };
  // Five bytes have been written when the update arrives. InFlight(5, 6) would be 4,294,967,295
  // and InFlight(5, 0xffffffff) would be 6, both more than was ever sent, so these counts cannot
  // be true. Zero is valid and leaves five in flight.
  const Case cases[] = {
      {"all five consumed", 5, false},
      {"none consumed", 0, false},
      {"one more than written", 6, true},
      {"wrapped below zero", 0xffffffffu, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // GoogleTest calls SetUp once per test, so later cases make their own sockets. The restart is
    // needed as well: an io_context that ran out of work stays stopped, and run_for would return
    // at once without running the scenario.
    SetUp();
    io_.restart();
    Run([&]() -> net::awaitable<void> {
      Session node = StartNode();
      co_await Send(Hex("02 00 00 00 01 00 00 00"));
      auto accepted = co_await node.Accept();
      CO_ASSERT(accepted.has_value());
      Stream stream = std::move(*accepted);
      auto [ec, n] = co_await net::async_write(stream, net::buffer(std::string_view("hello")),
                                               net::as_tuple(net::use_awaitable));
      EXPECT_FALSE(ec);
      // Takes the first data frame off the socket, so that the next frame read below is the one
      // from the second write.
      Frame f = co_await ReceiveFrame();
      EXPECT_EQ(f.payload, Text("hello"));
      auto h = EncodeHeader(Command::kUpd, 8, 1);
      auto p = EncodeUpdate(c.consumed, 65536);
      co_await Send(Cat(Bytes(h.begin(), h.end()), Bytes(p.begin(), p.end())));
      co_await Sleep(50ms);  // Let the update land before the next write.
      auto [ec2, n2] = co_await net::async_write(stream, net::buffer(std::string_view("again")),
                                                 net::as_tuple(net::use_awaitable));
      if (c.fails) {
        EXPECT_EQ(ec2, MakeError(Errc::kFlowControl));
      } else {
        EXPECT_FALSE(ec2);
        Frame g = co_await ReceiveFrame();
        EXPECT_EQ(g.payload, Text("again"));
      }
    });
  }
}

TEST_F(MuxSession, MalformedFramesEndTheSession) {
  struct Case {
    const char* name;
    Bytes frame;
  };
  // Each frame breaks one rule: the version is 2, commands end at 4, SYN, FIN and NOP carry no
  // payload, and an update is exactly 8 bytes long. Payloads are included at their stated length,
  // so the node is not left waiting for missing bytes.
  const Case cases[] = {
      {"version 1", {0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00}},
      {"version 3 nop", {0x03, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
      {"unknown command", {0x02, 0x05, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00}},
      {"syn with payload", {0x02, 0x00, 0x01, 0x00, 0x05, 0x00, 0x00, 0x00, 0x41}},
      {"fin with payload", {0x02, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x41}},
      {"nop with payload", {0x02, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x42}},
      {"short update", {0x02, 0x04, 0x04, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0}},
      {"long update", {0x02, 0x04, 0x09, 0x00, 0x01, 0x00, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    io_.restart();
    Run([&]() -> net::awaitable<void> {
      Session node = StartNode();
      co_await Send(Hex("02 00 00 00 01 00 00 00"));
      // A stream is opened first so that the failure can be seen on three paths: a read on it, the
      // next Accept and Wait.
      auto accepted = co_await node.Accept();
      CO_ASSERT(accepted.has_value());
      Stream stream = std::move(*accepted);
      co_await Send(c.frame);
      std::array<char, 16> buf{};
      auto [ec, n] =
          co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
      EXPECT_EQ(ec, MakeError(Errc::kProtocol));
      auto next = co_await node.Accept();
      EXPECT_FALSE(next.has_value());
      Error why = co_await node.Wait();
      EXPECT_EQ(why.message, "multiplexer protocol error");
      // The node hung up.
      Frame f = co_await ReceiveFrame();
      // The very first thing read must be the hang-up, so the node sends no frame in answer to the
      // bad one.
      EXPECT_FALSE(f.ok);
    });
  }
}

TEST_F(MuxSession, KeepAliveSendsNopsAndDropsASilentPeer) {
  Run([&]() -> net::awaitable<void> {
    Settings s;
    s.keepalive_interval = 30ms;
    s.keepalive_timeout = 120ms;
    Session node = StartNode(s);
    // A peer that sends a NOP every 30 ms keeps the session for many check periods.
    int nops_seen = 0;
    // A round lasts at least 30 ms, so twenty take 600 ms or more, five times the timeout. The
    // peer's NOPs are nominally at most 60 ms apart, half the timeout.
    for (int i = 0; i < 20; ++i) {
      co_await Send(Hex("02 03 00 00 00 00 00 00"));
      // NOPs are asked for here, since they are what is being counted; a round in which the Sleep
      // wins counts none.
      auto r = co_await (ReceiveFrame(true) || Sleep(30ms));
      if (r.index() == 0) {
        Frame f = std::get<0>(r);
        CO_ASSERT(f.ok);
        EXPECT_EQ(f.header, (Header{2, 3, 0, 0}));
        ++nops_seen;
        co_await Sleep(30ms);
      }
    }
    EXPECT_GT(nops_seen, 3);
    // A new stream is still taken, which shows that the session outlived those rounds.
    co_await Send(Hex("02 00 00 00 07 00 00 00"));
    auto accepted = co_await node.Accept();
    EXPECT_TRUE(accepted.has_value());
    // Now silent: the node closes the session within two check periods.
    for (;;) {
      // NOPs the node sent before giving up are read and passed over until the socket closes.
      Frame f = co_await ReceiveFrame(true);
      if (!f.ok) break;
    }
    Error why = co_await node.Wait();
    EXPECT_EQ(why.message, "multiplexer keep-alive timeout");
  });
}

TEST_F(MuxSession, FullReceiveBufferPausesReadingAndIsNotSilence) {
  Run([&]() -> net::awaitable<void> {
    Settings s;
    s.keepalive_interval = 1h;
    s.keepalive_timeout = 150ms;
    // Two frames of 40,000 stay below this limit and the third takes the sum to 120,000, past it.
    // That is still inside the stream's initial window of 262,144, so the session limit is the one
    // put to the test.
    s.session_receive_buffer = 100000;
    Session node = StartNode(s);
    co_await Send(Hex("02 00 00 00 01 00 00 00"));
    auto first = co_await node.Accept();
    CO_ASSERT(first.has_value());
    Stream stream = std::move(*first);
    // The far end may send far more than the advertised 64 KiB before any update.
    Bytes data = Pattern(120000);
    for (std::size_t off = 0; off < data.size(); off += 40000) {
      auto h = EncodeHeader(Command::kPsh, 40000, 1);
      co_await Send(
          Cat(Bytes(h.begin(), h.end()), Bytes(data.begin() + off, data.begin() + off + 40000)));
    }
    co_await Send(Hex("02 00 00 00 03 00 00 00"));
    // The reader stopped after the buffer filled, so the SYN stays unread, and several silent
    // check periods pass without ending the session.
    auto second = co_await (node.Accept() || Sleep(600ms));
    // 600 ms is four times the timeout. Had silence been counted, the session would have ended and
    // Accept would have come back first.
    CO_ASSERT(second.index() == 1);
    Bytes got(data.size());
    auto [ec, n] =
        co_await net::async_read(stream, net::buffer(got), net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(got, data);
    // The SYN has waited in the socket since before the pause; emptying the buffer lets the node
    // read on and find it.
    auto third = co_await node.Accept();
    CO_ASSERT(third.has_value());
    EXPECT_EQ(third->id(), 3u);
    // With the buffer drained, silence counts again.
    Error why = co_await node.Wait();
    EXPECT_EQ(why.message, "multiplexer keep-alive timeout");
  });
}

TEST_F(MuxSession, StreamsBeyondTheAcceptBacklogAreRefused) {
  Run([&]() -> net::awaitable<void> {
    Settings s = SlowKeepAlive();
    s.accept_backlog = 2;
    Session node = StartNode(s);
    co_await Send(Hex("02 00 00 00 01 00 00 00  02 00 00 00 03 00 00 00  02 00 00 00 05 00 00 00"));
    // The backlog of 2 is full with streams 1 and 3, so the third SYN is answered with a FIN for
    // its id before anything is accepted.
    EXPECT_EQ(co_await Receive(8), Hex("02 01 00 00 05 00 00 00"));
    auto a = co_await node.Accept();
    auto b = co_await node.Accept();
    CO_ASSERT(a.has_value() && b.has_value());
    EXPECT_EQ(a->id(), 1u);
    EXPECT_EQ(b->id(), 3u);
  });
}

// A far end that opens streams and never sends FIN: refused streams leave nothing behind,
// closed ones are forgotten, and the session never keeps more than its limits allow.
TEST_F(MuxSession, SynFloodFromAFinLessPeerKeepsOnlyWhatItsLimitsAllow) {
  struct Case {
    const char* name;
    std::size_t accept_backlog;
    std::size_t max_streams;
    std::size_t kept;
  };
  // The smaller of the two limits decides: 16 against 4096 keeps 16 streams, 1024 against 8 keeps
  // 8.
  const Case cases[] = {
      {"accept backlog", 16, 4096, 16},
      {"stream limit", 1024, 8, 8},
  };
  constexpr std::uint32_t kSyns = 20000;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    io_.restart();
    Run([&]() -> net::awaitable<void> {
      Settings s = SlowKeepAlive();
      s.accept_backlog = c.accept_backlog;
      s.max_streams = c.max_streams;
      Session node = StartNode(s);
      // The far end reads whatever the node answers, and counts the FINs.
      std::size_t fins = 0;
      // Has to run while the SYNs are being sent. Almost 160,000 bytes of FIN frames come back,
      // and left unread they could fill the socket and stall the node, and with it the sender.
      net::co_spawn(
          co_await net::this_coro::executor,
          [&]() -> net::awaitable<void> {
            for (;;) {
              Frame f = co_await ReceiveFrame();
              if (!f.ok) co_return;
              if (f.header.command == static_cast<std::uint8_t>(Command::kFin)) ++fins;
            }
          },
          net::detached);
      for (std::uint32_t sent = 0; sent < kSyns;) {
        Bytes batch;
        // Batches of 1,024 headers are 8,192 bytes; 20,000 SYNs make nineteen full batches and one
        // of 544. The ids are odd and distinct, from 1 to 39,999.
        for (int i = 0; i < 1024 && sent < kSyns; ++i, ++sent) {
          auto h = EncodeHeader(Command::kSyn, 0, 2 * sent + 1);
          batch.insert(batch.end(), h.begin(), h.end());
        }
        co_await Send(batch);
      }
      while (fins < kSyns - c.kept) co_await Sleep(5ms);
      // The wait ends at this count or above it, so the check catches a node that refuses too
      // many: 19,984 FINs are due in the first case, 19,992 in the second.
      EXPECT_EQ(fins, kSyns - c.kept);
      EXPECT_EQ(node.StreamCount(), c.kept);

      // Accepted and closed here while the far end never answers with FIN: forgotten at once.
      for (std::size_t i = 0; i < c.kept; ++i) {
        auto accepted = co_await node.Accept();
        CO_ASSERT(accepted.has_value());
        // Closing sends the FINs still owed, which brings the total to 20,000, and no FIN comes
        // back.
        accepted->Close();
      }
      while (fins < kSyns) co_await Sleep(5ms);
      EXPECT_EQ(node.StreamCount(), 0u);
      // Room again: a new stream is taken.
      co_await Send(Hex("02 00 00 00 00 00 10 00"));
      auto fresh = co_await node.Accept();
      CO_ASSERT(fresh.has_value());
      // The id bytes 00 00 10 00 are 0x100000, or 1,048,576, far above the ids used in the flood,
      // so it cannot be taken for an old stream.
      EXPECT_EQ(fresh->id(), 0x100000u);
      EXPECT_EQ(node.StreamCount(), 1u);
      // Hangs up, which gives the FIN-counting coroutine a failed frame and lets it end; otherwise
      // it could keep run_for busy for its full 30 seconds.
      node.Close();
    });
  }
}

// The node keeps the far end to the window it advertised: the initial 256 KiB before its first
// update, then the reported consumption plus 64 KiB. One byte more ends the session.
TEST_F(MuxSession, DataPastTheAdvertisedWindowEndsTheSession) {
  for (bool read_first : {false, true}) {
    SCOPED_TRACE(read_first ? "after updates" : "before any update");
    SetUp();
    io_.restart();
    Run([&]() -> net::awaitable<void> {
      Session node = StartNode();
      // Builds n bytes as data frames of at most 32,768 for stream 1: 262,144 gives eight full
      // frames, 40,000 gives one full frame and one of 7,232.
      auto psh = [](std::size_t n) {
        Bytes out;
        for (std::size_t off = 0; off < n; off += 32768) {
          std::size_t part = std::min<std::size_t>(32768, n - off);
          auto h = EncodeHeader(Command::kPsh, static_cast<std::uint16_t>(part), 1);
          out.insert(out.end(), h.begin(), h.end());
          Bytes data = Pattern(part, off);
          out.insert(out.end(), data.begin(), data.end());
        }
        return out;
      };
      co_await Send(Hex("02 00 00 00 01 00 00 00"));
      auto accepted = co_await node.Accept();
      CO_ASSERT(accepted.has_value());
      Stream stream = std::move(*accepted);
      // Fills the initial window to its last byte, which is still allowed.
      co_await Send(psh(262144));
      std::uint64_t allowed = 262144;
      if (read_first) {
        Bytes got(262144);
        auto [ec, n] =
            co_await net::async_read(stream, net::buffer(got), net::as_tuple(net::use_awaitable));
        CO_ASSERT(!ec);
        // The last consumption the node reported.
        std::uint32_t consumed = 0;
        for (;;) {
          auto r = co_await (ReceiveFrame() || Sleep(200ms));
          // 200 ms without a frame is taken to mean that the last update has come, and the count
          // from the final one stands.
          if (r.index() == 1) break;
          Frame f = std::get<0>(r);
          CO_ASSERT(f.ok && f.header.command == static_cast<std::uint8_t>(Command::kUpd));
          consumed = f.payload[0] | (f.payload[1] << 8) | (f.payload[2] << 16) |
                     (std::uint32_t{f.payload[3]} << 24);
        }
        // A lag of 32,768 or more would have been reported, so the last report must be closer than
        // that to the 262,144 bytes read.
        CO_ASSERT(consumed > 262144 - 32768);
        // With a last report of 240,000 the limit is 305,536, so 43,392 more bytes fill it
        // exactly. The limit follows the reported count, not what was really read, because the far
        // end knows no other.
        allowed = consumed + 65536;
        co_await Send(psh(allowed - 262144));
      }
      // Up to the window the session goes on: a new stream is still taken.
      co_await Send(Hex("02 00 00 00 03 00 00 00"));
      auto next = co_await node.Accept();
      EXPECT_TRUE(next.has_value());
      // The single byte past the limit. The two steps before it proved the session alive, so this
      // byte must be what ends it.
      co_await Send(Cat(Hex("02 02 01 00 01 00 00 00"), Text("x")));
      Error why = co_await node.Wait();
      EXPECT_EQ(why.message, "multiplexer peer sent past the advertised window");
    });
  }
}

TEST_F(MuxSession, CancelledReadLeavesTheStreamUsableAndCloseFailsPendingWork) {
  Run([&]() -> net::awaitable<void> {
    Session node = StartNode();
    co_await Send(Hex("02 00 00 00 01 00 00 00"));
    auto accepted = co_await node.Accept();
    CO_ASSERT(accepted.has_value());
    Stream stream = std::move(*accepted);
    std::array<char, 16> buf{};
    // Plain use_awaitable makes a failed read throw, which || does not count as a win. When the
    // Sleep wins, || cancels the read and waits for it to end, so buf is free to be used again.
    auto raced =
        co_await (stream.async_read_some(net::buffer(buf), net::use_awaitable) || Sleep(30ms));
    EXPECT_EQ(raced.index(), 1u);
    co_await Send(Cat(Hex("02 02 02 00 01 00 00 00"), Text("ok")));
    // The cancelled read must not have taken these bytes with it or left the stream marked as
    // being read.
    auto [ec, n] =
        co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(std::string(buf.data(), n), "ok");

    // Closing the session fails a pending read and a pending accept.
    auto ex = co_await net::this_coro::executor;
    error_code read_error;
    bool accept_failed = false;
    // Counts the two coroutines as they end. The scenario waits for both before it returns, since
    // they write to its locals by reference.
    int finished = 0;
    net::co_spawn(
        ex,
        [&]() -> net::awaitable<void> {
          auto [e, m] =
              co_await stream.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
          read_error = e;
          ++finished;
        },
        net::detached);
    net::co_spawn(
        ex,
        [&]() -> net::awaitable<void> {
          accept_failed = !(co_await node.Accept()).has_value();
          ++finished;
        },
        net::detached);
    // Gives both coroutines time to reach their waits, so that Close meets pending operations and
    // not ones started after it.
    co_await Sleep(20ms);
    node.Close();
    Error why = co_await node.Wait();
    while (finished < 2) co_await Sleep(5ms);
    EXPECT_EQ(read_error, MakeError(Errc::kSessionClosed));
    EXPECT_TRUE(accept_failed);
    EXPECT_EQ(why.message, "multiplexer session closed");
  });
}

// Both roles of our own multiplexer against each other, with HTTP on the streams.
TEST_F(MuxSession, ServerOpensStreamsAndHttpRunsOnThemUnchanged) {
  Run([&]() -> net::awaitable<void> {
    // Uses up both sockets of the fixture, one per session, so Send and Receive cannot be used in
    // this test.
    Session client = StartNode(SlowKeepAlive(), Role::kClient);
    Session server = Session::Start(io_.get_executor(),
                                    std::make_unique<SocketTransport<Socket>>(std::move(*peer_)),
                                    Role::kServer, SlowKeepAlive());
    auto ex = co_await net::this_coro::executor;
    constexpr int kStreams = 6;
    constexpr std::size_t kBody = 700000;  // Several windows in each direction.

    // The client answers each request with its body reversed.
    net::co_spawn(
        ex,
        [&]() -> net::awaitable<void> {
          for (int i = 0; i < kStreams; ++i) {
            auto s = co_await client.Accept();
            if (!s) co_return;
            // One coroutine per stream lets the six exchanges overlap on the one socket. The
            // closure is mutable and owns its stream, which stays in place until the answer has
            // been written.
            net::co_spawn(
                ex,
                [st = std::move(*s)]() mutable -> net::awaitable<void> {
                  boost::beast::flat_buffer buffer;
                  http::request_parser<http::vector_body<std::uint8_t>> parser;
                  parser.body_limit(kBody * 2);
                  auto [ec, n] = co_await http::async_read(st, buffer, parser,
                                                           net::as_tuple(net::use_awaitable));
                  if (ec) co_return;
                  auto req = parser.release();
                  http::response<http::vector_body<std::uint8_t>> res{http::status::ok, 11};
                  // Reversing shows that the body went through the other end in full, and was not
                  // just handed back as it came in.
                  res.body().assign(req.body().rbegin(), req.body().rend());
                  // Carries the request's target back, so the caller can tell that the answer
                  // belongs to its own stream.
                  res.set(http::field::server, req.target());
                  res.keep_alive(false);
                  res.prepare_payload();
                  co_await http::async_write(st, res, net::as_tuple(net::use_awaitable));
                  st.Close();
                },
                net::detached);
          }
        },
        net::detached);

    int ok = 0;
    std::vector<std::function<net::awaitable<void>()>> calls;
    auto call = [&](int i) -> net::awaitable<void> {
      auto opened = co_await server.Open();
      CO_ASSERT(opened.has_value());
      Stream s = std::move(*opened);
      // Streams opened by the server role have even ids.
      EXPECT_EQ(s.id() % 2, 0u);
      http::request<http::vector_body<std::uint8_t>> req{http::verb::post,
                                                         "/echo/" + std::to_string(i), 11};
      // The pattern starts at a different value for each call, so bytes that strayed from another
      // stream would not match.
      req.body() = Pattern(kBody, i);
      req.prepare_payload();
      auto [wec, wn] = co_await http::async_write(s, req, net::as_tuple(net::use_awaitable));
      EXPECT_FALSE(wec);
      boost::beast::flat_buffer buffer;
      http::response_parser<http::vector_body<std::uint8_t>> parser;
      parser.body_limit(kBody * 2);
      auto [rec, rn] =
          co_await http::async_read(s, buffer, parser, net::as_tuple(net::use_awaitable));
      EXPECT_FALSE(rec) << rec.message();
      auto res = parser.release();
      Bytes expected = Pattern(kBody, i);
      std::reverse(expected.begin(), expected.end());
      EXPECT_EQ(res[http::field::server], "/echo/" + std::to_string(i));
      // A call that gives up early does not get here but still counts as finished below. The wait
      // therefore ends either way, and the final comparison with six shows the failure.
      if (res.body() == expected) ++ok;
    };
    int finished = 0;
    for (int i = 0; i < kStreams; ++i) {
      // The index is captured by value because the loop variable changes before the coroutine
      // runs.
      net::co_spawn(
          ex,
          [&, i]() -> net::awaitable<void> {
            co_await call(i);
            ++finished;
          },
          net::detached);
    }
    while (finished < kStreams) co_await Sleep(5ms);
    EXPECT_EQ(ok, kStreams);
    server.Close();
    Error why = co_await client.Wait();
    // Which reason the client sees when the far end closes is left open; there only has to be one.
    EXPECT_FALSE(why.message.empty());
  });
}

}  // namespace
}  // namespace qtb::meshnet::mux
