#pragma once

// A stream multiplexer over one ordered byte stream: the frame format spoken inside relay tunnels.
//
// Every frame is an 8-byte header (version 2, command, payload length and stream ID, both
// little-endian) and its payload. Both ends may open streams; each stream is a byte stream in
// either direction with its own flow control: a sender keeps at most the receiver's advertised
// window in flight, counted modulo 2^32 against the receiver's reported consumed bytes.
//
// A `Stream` is an Asio AsyncReadStream and AsyncWriteStream, so code written for any Asio
// stream (an HTTP server, async_read, async_write) runs on it unchanged.
//
// Thread safety: every member of Session and Stream may be called from any thread. The frame
// state lives on the session's strand, which only moves frames; each stream has a strand of its
// own (its executor), so work done on one stream never holds up the others. Completions run on
// each handler's associated executor, by default the stream's strand.

#include <algorithm>
#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runtime/handler_executor.h"

namespace qtb::meshnet::mux {

inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::size_t kHeaderSize = 8;
inline constexpr std::size_t kUpdatePayloadSize = 8;

enum class Command : std::uint8_t { kSyn = 0, kFin = 1, kPsh = 2, kNop = 3, kUpd = 4 };

struct Header {
  std::uint8_t version = kVersion;
  std::uint8_t command = 0;  // Raw, so that an unknown command can be reported.
  std::uint16_t length = 0;
  std::uint32_t stream = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

std::array<std::uint8_t, kHeaderSize> EncodeHeader(Command command, std::uint16_t length,
                                                   std::uint32_t stream);
Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes);
// The payload of an UPD frame: consumed, then window.
std::array<std::uint8_t, kUpdatePayloadSize> EncodeUpdate(std::uint32_t consumed,
                                                          std::uint32_t window);

// Bytes written but not yet reported consumed, both counters running modulo 2^32.
inline std::uint32_t InFlight(std::uint32_t written, std::uint32_t consumed) {
  return written - consumed;
}

struct Settings {
  // A NOP goes out this often.
  std::chrono::steady_clock::duration keepalive_interval = std::chrono::seconds(10);
  // Checked this often: a period without any frame received ends the session, unless the
  // session stopped reading because its receive buffer is full.
  std::chrono::steady_clock::duration keepalive_timeout = std::chrono::seconds(30);
  // Largest payload this end puts in one PSH frame.
  std::uint32_t max_frame_payload = 32768;
  // Received stream data not yet read, over all streams, at which reading the transport pauses.
  std::size_t session_receive_buffer = 2097152;
  // The window this end advertises for each stream. A far end that sends past it ends the
  // session: until this end's first update the far end may send initial_peer_window bytes (both
  // ends assume the same), after it the last reported consumed count plus this window.
  std::uint32_t stream_window = 65536;
  // The far end's window assumed until its first update arrives.
  std::uint32_t initial_peer_window = 262144;
  // An update goes out after the first read of a stream and whenever this many more were read.
  std::uint32_t update_threshold = 32768;
  // Streams opened by the far end waiting to be accepted; more are refused with a FIN.
  std::size_t accept_backlog = 1024;
  // Streams open at once, whichever end opened them and whether accepted or not. A SYN beyond it
  // is refused with a FIN; Open() fails.
  std::size_t max_streams = 4096;
};

// Which end of the session this is; it picks the parity of the IDs of streams this end opens.
enum class Role { kClient, kServer };

enum class Errc {
  kSessionClosed = 1,
  kProtocol,
  kKeepAliveTimeout,
  kStreamClosed,
  kFlowControl,
  kWindowExceeded,
  kTooManyStreams,
};
const boost::system::error_category& Category();
boost::system::error_code MakeError(Errc errc);

// The byte stream under a session. Frames are written whole, one call each, so a message-based
// transport (a WebSocket) can send one frame per message; reads may return any slice of the
// byte stream. The session calls ReadSome and WriteFrame from its strand, at most one of each
// at a time, and Close from its strand.
class Transport {
 public:
  struct IoResult {
    boost::system::error_code error;
    std::size_t bytes = 0;
  };
  virtual ~Transport() = default;
  virtual boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> WriteFrame(
      boost::asio::const_buffer header, boost::asio::const_buffer payload) = 0;
  // Ends the transport at once; pending reads and writes fail.
  virtual void Close() = 0;
};

namespace detail {
class SessionCore;
class StreamCore;
using IoHandler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
struct ReadBuffers {
  std::array<boost::asio::mutable_buffer, 16> items;
  std::size_t count = 0;
  std::size_t total = 0;
};
// ex: where the handler runs (its associated executor), or empty when unknown; the completion is
// posted there, or through the stream's strand to the handler's own executor.
void StartRead(const std::shared_ptr<StreamCore>& core, ReadBuffers buffers,
               boost::asio::any_io_executor ex, IoHandler handler);
void StartWrite(const std::shared_ptr<StreamCore>& core, std::vector<std::uint8_t> data,
                boost::asio::any_io_executor ex, IoHandler handler);
std::size_t MaxWrite(const StreamCore& core);
// A buffer for a frame's payload of at least `size` bytes, empty: large ones are reused (see
// mux.cc), small ones are new.
std::vector<std::uint8_t> PayloadBuffer(const StreamCore& core, std::size_t size);
boost::asio::any_io_executor StreamExecutor(const StreamCore& core);
}  // namespace detail

// One multiplexed stream. Move-only; destroying an open stream closes it.
class Stream {
 public:
  using executor_type = boost::asio::any_io_executor;

  Stream() = default;
  explicit Stream(std::shared_ptr<detail::StreamCore> core) : core_(std::move(core)) {}
  Stream(Stream&&) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream();

  bool valid() const { return core_ != nullptr; }
  std::uint32_t id() const;
  executor_type get_executor() const { return detail::StreamExecutor(*core_); }

  // Completes with buffered data as soon as there is any, with eof once the far end sent FIN and
  // everything before it was read, or with the session's error.
  template <class MutableBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token = {}) {
    detail::ReadBuffers list;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && list.count < list.items.size(); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() == 0) continue;
      list.items[list.count++] = b;
      list.total += b.size();
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamCore> c, detail::ReadBuffers b) {
          auto ex = HandlerExecutor(handler);
          detail::StartRead(c, b, std::move(ex), detail::IoHandler(std::move(handler)));
        },
        token, core_, list);
  }

  // Sends at most a few frames' worth of the buffers (as much as the far end's window takes),
  // waiting while that window is full.
  template <class ConstBufferSequence,
            class Token = boost::asio::default_completion_token_t<executor_type>>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token = {}) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, std::shared_ptr<detail::StreamCore> c, std::vector<std::uint8_t> d) {
          auto ex = HandlerExecutor(handler);
          detail::StartWrite(c, std::move(d), std::move(ex), detail::IoHandler(std::move(handler)));
        },
        token, core_, Gather(buffers));
  }

  // The same for callers that hold the handler type-erased: ex is where it runs (empty: unknown).
  void AsyncReadSomeOn(boost::asio::mutable_buffer buffer, boost::asio::any_io_executor ex,
                       detail::IoHandler handler);
  template <class ConstBufferSequence>
  void AsyncWriteSomeOn(const ConstBufferSequence& buffers, boost::asio::any_io_executor ex,
                        detail::IoHandler handler) {
    detail::StartWrite(core_, Gather(buffers), std::move(ex), std::move(handler));
  }

  // Sends FIN: this end writes no more; reading goes on.
  void CloseWrite();
  // Sends FIN if not yet sent, drops unread data and fails pending operations with
  // operation_aborted.
  void Close();

 private:
  // The start of buffers that one write takes, copied.
  template <class ConstBufferSequence>
  std::vector<std::uint8_t> Gather(const ConstBufferSequence& buffers) const {
    const std::size_t room = core_ ? detail::MaxWrite(*core_) : 0;
    const std::size_t want = std::min(room, boost::asio::buffer_size(buffers));
    std::vector<std::uint8_t> data;
    if (core_) data = detail::PayloadBuffer(*core_, want);
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && data.size() < room; ++it) {
      boost::asio::const_buffer b(*it);
      std::size_t take = std::min(room - data.size(), b.size());
      auto* p = static_cast<const std::uint8_t*>(b.data());
      data.insert(data.end(), p, p + take);
    }
    return data;
  }

  std::shared_ptr<detail::StreamCore> core_;
};

// One multiplexer session over a transport. Destroying the last handle closes the session.
class Session {
 public:
  using executor_type = boost::asio::any_io_executor;

  // Starts reading, writing and keep-alive on a new strand of executor. Each stream gets a new
  // strand of stream_executor (default: executor); when executor is itself a strand (the
  // transport's), pass the executor under it here, or every stream would queue behind it.
  static Session Start(boost::asio::any_io_executor executor, std::unique_ptr<Transport> transport,
                       Role role, Settings settings = {},
                       boost::asio::any_io_executor stream_executor = {});

  Session() = default;
  Session(Session&&) noexcept = default;
  Session& operator=(Session&& other) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  executor_type get_executor() const;

  // The next stream opened by the far end. Fails once the session has ended.
  boost::asio::awaitable<Result<Stream>> Accept();
  // Opens a stream (sends SYN). Fails once the session has ended.
  boost::asio::awaitable<Result<Stream>> Open();
  // Ends the session: the transport is closed and every pending operation fails.
  void Close();
  // Completes once the session has ended and its reading, writing and keep-alive tasks are over;
  // returns why it ended.
  boost::asio::awaitable<Error> Wait();
  // Streams the session keeps now (open, queued for accepting, or closing), for status and tests.
  std::size_t StreamCount() const;

 private:
  explicit Session(std::shared_ptr<detail::SessionCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::SessionCore> core_;
};

// A transport over a connected Asio socket (local or TCP): frames go out as plain bytes.
template <class Socket>
class SocketTransport : public Transport {
 public:
  explicit SocketTransport(Socket socket) : socket_(std::move(socket)) {}
  boost::asio::awaitable<IoResult> ReadSome(boost::asio::mutable_buffer buffer) override {
    boost::system::error_code ec;
    std::size_t n = co_await socket_.async_read_some(
        buffer, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return IoResult{ec, n};
  }
  boost::asio::awaitable<boost::system::error_code> WriteFrame(
      boost::asio::const_buffer header, boost::asio::const_buffer payload) override {
    boost::system::error_code ec;
    std::array<boost::asio::const_buffer, 2> parts{header, payload};
    co_await boost::asio::async_write(socket_, parts,
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return ec;
  }
  void Close() override {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  Socket socket_;
};

}  // namespace qtb::meshnet::mux
