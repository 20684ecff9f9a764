#pragma once

// A type-erased byte stream: the one stream type the HTTP server and client run on, so the same
// code serves TCP connections, TLS connections and relay multiplexer streams.
//
// To serve another stream kind, either derive from ByteStream, or wrap any Asio
// AsyncReadStream/AsyncWriteStream with AsioByteStream<S> and a close function.
//
// Contract for implementations:
// - get_executor() is the executor (a strand) on which every operation is started and Close()
//   is called; the stream need not be thread-safe beyond that.
// - At most one read and one write are outstanding at a time.
// - Close() makes outstanding operations complete soon with an error; later ones fail at once.
//   Time-outs are built on it: a watchdog closes the stream when a deadline passes, so the stream
//   needs no support for per-operation cancellation.

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

#include "runtime/handler_executor.h"
#include "runtime/runtime.h"

namespace qtb::http {

class ByteStream {
 public:
  using executor_type = Executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  // Up to kMaxBuffers buffers per write; unused entries are empty.
  // Enough for an HTTP head of a dozen fields and its body in one write.
  static constexpr std::size_t kMaxBuffers = 16;
  using ConstBuffers = std::array<boost::asio::const_buffer, kMaxBuffers>;

  ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;
  virtual ~ByteStream() = default;

  virtual executor_type get_executor() = 0;
  // Reads some bytes into buffer (at least one unless it is empty), or fails (eof at the end).
  virtual void AsyncReadSome(boost::asio::mutable_buffer buffer, Handler handler) = 0;
  // Writes some bytes from buffers, or fails.
  virtual void AsyncWriteSome(const ConstBuffers& buffers, Handler handler) = 0;
  // The same, told where the handler runs (ex: its associated executor; empty when unknown), for
  // streams that complete on another thread and would otherwise pass through their own executor
  // on the way there. Default: the calls above.
  virtual void AsyncReadSomeOn(boost::asio::mutable_buffer buffer, Executor ex, Handler handler) {
    (void)ex;
    AsyncReadSome(buffer, std::move(handler));
  }
  virtual void AsyncWriteSomeOn(const ConstBuffers& buffers, Executor ex, Handler handler) {
    (void)ex;
    AsyncWriteSome(buffers, std::move(handler));
  }
  // Sends no more (a TCP half-close); reading stays possible. Default: nothing.
  virtual void ShutdownSend() {}
  // Ends the stream; see the contract above. Idempotent.
  virtual void Close() = 0;

  // Asio's AsyncReadStream / AsyncWriteStream requirements, so Beast can use the stream.
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    boost::asio::mutable_buffer first;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b(*it);
      if (b.size() > 0) {
        first = b;
        break;
      }
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) {
          Executor ex = HandlerExecutor(handler);
          AsyncReadSomeOn(b, std::move(ex), Handler(std::move(handler)));
        },
        token, first);
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    ConstBuffers gathered{};
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < kMaxBuffers; ++it) {
      boost::asio::const_buffer b(*it);
      if (b.size() > 0) gathered[n++] = b;
    }
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& b) {
          Executor ex = HandlerExecutor(handler);
          AsyncWriteSomeOn(b, std::move(ex), Handler(std::move(handler)));
        },
        token, gathered);
  }
};

// Wraps an Asio stream S. close(S&) ends it (for a socket: shut down and close; for an
// ssl::stream: close its lowest layer); shutdown_send(S&) half-closes it (may be empty).
template <class S>
class AsioByteStream final : public ByteStream {
 public:
  AsioByteStream(S stream, std::function<void(S&)> close,
                 std::function<void(S&)> shutdown_send = nullptr)
      : stream_(std::move(stream)),
        close_(std::move(close)),
        shutdown_send_(std::move(shutdown_send)) {}

  executor_type get_executor() override { return stream_.get_executor(); }
  void AsyncReadSome(boost::asio::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void AsyncWriteSome(const ConstBuffers& buffers, Handler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void ShutdownSend() override {
    if (shutdown_send_) shutdown_send_(stream_);
  }
  void Close() override {
    if (!closed_) {
      closed_ = true;
      close_(stream_);
    }
  }
  S& stream() { return stream_; }

 private:
  S stream_;
  std::function<void(S&)> close_;
  std::function<void(S&)> shutdown_send_;
  bool closed_ = false;
};

// A ByteStream over a connected TCP socket (the socket's executor should be a strand).
std::unique_ptr<ByteStream> MakeTcpStream(boost::asio::ip::tcp::socket socket);

// "ip:port" ("[v6]:port") of the socket's far end, "" when unknown.
std::string RemoteAddressOf(const boost::asio::ip::tcp::socket& socket);

}  // namespace qtb::http
