#include "http/transfer.h"

#include <sys/mman.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "base/sync.h"

namespace qtb::http::detail {

namespace net = boost::asio;

namespace {
// One piece read from the source and written to the stream: large enough that per-piece costs
// (a pool hop for file reads, a syscall) stay small beside the copying.
constexpr std::size_t kPiece = 256 << 10;
}  // namespace

Task<Sent> SendBody(ByteStream& stream, BodySource& source, bool chunked) {
  using namespace net::experimental::awaitable_operators;
  Sent sent;
  const std::optional<std::uint64_t> size = chunked ? std::nullopt : source.Size();
  if (size && *size > 0) {
    // A body held in memory is written from where it lies: one copy fewer than reading it
    // into a piece first, and as few writes as the stream takes.
    std::string_view held = source.Held();
    if (held.size() == *size) {
      auto [ec, w] = co_await net::async_write(stream, net::buffer(held.data(), held.size()),
                                               net::as_tuple(net::use_awaitable));
      source.Skip(w);
      sent.bytes = w;
      if (ec) {
        sent.error = Error::Of(Code::kUnavailable, "write body: " + ec.message());
        sent.stream_failed = true;
      }
      co_return sent;
    }
  }
  std::uint64_t asked = 0;  // Bytes read from the source so far.
  // A body of known size smaller than a piece gets pieces of its size; they are not zeroed
  // first (every byte sent is read into them), so a small answer costs no large allocation.
  const std::size_t piece = size ? static_cast<std::size_t>(std::min<std::uint64_t>(
                                       kPiece, std::max<std::uint64_t>(*size, 1)))
                                 : kPiece;
  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size;
    char* data() const { return bytes.get(); }
  };
  // Reads the next piece into buf: never past a known size; 0 at the end.
  auto next = [&](Piece& buf) -> Task<Result<std::size_t>> {
    std::size_t want = buf.size;
    if (size) {
      std::uint64_t left = *size - asked;
      if (left == 0) co_return 0;
      if (left < want) want = static_cast<std::size_t>(left);
    }
    auto n = co_await source.Read(std::span<char>(buf.data(), want));
    if (!n) co_return Fail(n.error().Wrap("body source"));
    if (*n == 0 && size) co_return Fail(Code::kFailed, "body source ended before its size");
    asked += *n;
    co_return *n;
  };
  // Writes one piece (framed when chunked); returns the stream's error.
  auto write = [&](const Piece& buf, std::size_t n) -> Task<boost::system::error_code> {
    if (!chunked) {
      auto [ec, w] = co_await net::async_write(stream, net::buffer(buf.data(), n),
                                               net::as_tuple(net::use_awaitable));
      co_return ec;
    }
    char line[24];
    int len = std::snprintf(line, sizeof line, "%zx\r\n", n);
    std::array<net::const_buffer, 3> bufs{net::buffer(line, static_cast<std::size_t>(len)),
                                          net::buffer(buf.data(), n), net::buffer("\r\n", 2)};
    auto [ec, w] = co_await net::async_write(stream, bufs, net::as_tuple(net::use_awaitable));
    co_return ec;
  };
  // Two pieces: the next one is read from the source while the last one is being written.
  Piece current{std::make_unique_for_overwrite<char[]>(piece), piece};
  Piece ahead{std::make_unique_for_overwrite<char[]>(piece), piece};
  auto n = co_await next(current);
  while (n && *n > 0) {
    auto [ec, following] = co_await (write(current, *n) && next(ahead));
    if (ec) {
      sent.error = Error::Of(Code::kUnavailable, "write body: " + ec.message());
      sent.stream_failed = true;
      co_return sent;
    }
    sent.bytes += *n;
    n = std::move(following);
    std::swap(current, ahead);
  }
  if (!n) {
    sent.error = n.error();
    co_return sent;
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

Task<FixedBodyReader::Got> FixedBodyReader::Read(std::span<char> out) {
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), left_));
  if (want == 0) co_return Got{};
  if (buffer_.size() > 0) {
    std::size_t n = std::min(want, buffer_.size());
    std::memcpy(out.data(), buffer_.data().data(), n);
    buffer_.consume(n);
    left_ -= n;
    co_return Got{{}, n};
  }
  auto [ec, n] = co_await stream_.async_read_some(net::buffer(out.data(), want),
                                                  net::as_tuple(net::use_awaitable));
  left_ -= n;
  co_return Got{ec, n};
}

namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23  // Linux 5.14; older kernels refuse it and nothing is warmed.
#endif

// Faults in the pages of a large new string on a thread of its own while the socket's bytes are
// copied into it on the I/O thread. A fresh block's pages are cleared by the kernel at their
// first touch, and on the reading thread that clearing took as long as the copy itself (a string
// download ran at a third of a streamed one). Populating writes no data, so racing the reads
// ahead of them changes nothing but where the faults are taken. Destroying the warmer waits for
// the piece under way (at most kPiece bytes), so the thread never touches the block after its
// owner has gone on (and perhaps freed it).
class PageWarmer {
 public:
  static constexpr std::size_t kMinLength = 8u << 20;
  static constexpr std::size_t kPiece = 2u << 20;

  PageWarmer(char* data, std::size_t length) {
    if (length < kMinLength) return;
    state_ = std::make_shared<State>();
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) & ~std::uintptr_t{4095};
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(data) + length;
    try {
      std::thread([state = state_, begin, end] {
        for (std::uintptr_t at = begin; at < end; at += kPiece) {
          MutexLock lock(&state->mu);
          if (state->stop) return;
          const std::size_t n = std::min<std::uintptr_t>(kPiece, end - at);
          if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
        }
      }).detach();
    } catch (const std::system_error&) {
      // No thread to spare: the reads fault the pages in themselves.
    }
  }
  ~PageWarmer() {
    if (!state_) return;
    MutexLock lock(&state_->mu);
    state_->stop = true;
  }
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;

 private:
  struct State {
    Mutex mu;
    bool stop GUARDED_BY(mu) = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace

Task<boost::system::error_code> ReadBodyInto(ByteStream& stream, boost::beast::flat_buffer& buffer,
                                             std::size_t length, std::string& out) {
  constexpr std::uintptr_t kHugePage = 2u << 20;
  out.clear();
  out.reserve(length);
  if (length >= 2 * kHugePage) {
    // Only whole huge pages inside the string's own block; untouched yet, so the first touch
    // below maps them.
    auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    std::uintptr_t first = (begin + kHugePage - 1) & ~(kHugePage - 1);
    std::uintptr_t last = (begin + length) & ~(kHugePage - 1);
    if (last > first) {
      ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
    }
  }
  const PageWarmer warmer(out.data(), length);
  // The string grows a step at a time just ahead of the reads: resizing zero-fills, and a step
  // zero-filled right before the socket's bytes land on it is still in the cache, where zeroing
  // the whole length first would write all of it to memory twice.
  constexpr std::size_t kStep = 256 << 10;
  FixedBodyReader reader(stream, buffer, length);
  while (reader.left() > 0) {
    const std::size_t filled = out.size();
    const std::size_t end = filled + std::min(kStep, length - filled);
    out.resize(end);
    for (std::size_t at = filled; at < end;) {
      auto got = co_await reader.Read(std::span<char>(out.data() + at, end - at));
      if (got.ec) co_return got.ec;
      at += got.n;
    }
  }
  co_return boost::system::error_code();
}

}  // namespace qtb::http::detail
