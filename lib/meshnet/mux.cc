#include "meshnet/mux.h"

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "base/sync.h"

namespace net = boost::asio;
using boost::system::error_code;

namespace qtb::meshnet::mux {

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class MuxCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "mux"; }
  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::kSessionClosed:
        return "multiplexer session closed";
      case Errc::kProtocol:
        return "multiplexer protocol error";
      case Errc::kKeepAliveTimeout:
        return "multiplexer keep-alive timeout";
      case Errc::kStreamClosed:
        return "multiplexer stream closed";
      case Errc::kFlowControl:
        return "multiplexer peer reported more consumed bytes than were written";
      case Errc::kWindowExceeded:
        return "multiplexer peer sent past the advertised window";
      case Errc::kTooManyStreams:
        return "multiplexer stream limit reached";
    }
    return "multiplexer error";
  }
};
#pragma GCC diagnostic pop

std::atomic<std::uint64_t> g_next_op{1};

}  // namespace

const boost::system::error_category& Category() {
  static const MuxCategory category;
  return category;
}

error_code MakeError(Errc errc) { return error_code(static_cast<int>(errc), Category()); }

std::array<std::uint8_t, kHeaderSize> EncodeHeader(Command command, std::uint16_t length,
                                                   std::uint32_t stream) {
  return {kVersion,
          static_cast<std::uint8_t>(command),
          static_cast<std::uint8_t>(length & 0xff),
          static_cast<std::uint8_t>(length >> 8),
          static_cast<std::uint8_t>(stream & 0xff),
          static_cast<std::uint8_t>((stream >> 8) & 0xff),
          static_cast<std::uint8_t>((stream >> 16) & 0xff),
          static_cast<std::uint8_t>(stream >> 24)};
}

namespace {
std::uint32_t Le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}
}  // namespace

Header DecodeHeader(std::span<const std::uint8_t, kHeaderSize> bytes) {
  Header h;
  h.version = bytes[0];
  h.command = bytes[1];
  h.length = static_cast<std::uint16_t>(bytes[2] | (bytes[3] << 8));
  h.stream = Le32(bytes.data() + 4);
  return h;
}

std::array<std::uint8_t, kUpdatePayloadSize> EncodeUpdate(std::uint32_t consumed,
                                                          std::uint32_t window) {
  std::array<std::uint8_t, kUpdatePayloadSize> out{};
  for (int i = 0; i < 4; ++i) {
    out[i] = static_cast<std::uint8_t>(consumed >> (8 * i));
    out[4 + i] = static_cast<std::uint8_t>(window >> (8 * i));
  }
  return out;
}

namespace detail {

using Strand = net::strand<net::any_io_executor>;
using AcceptHandler = net::any_completion_handler<void(error_code, std::shared_ptr<StreamCore>)>;
using WaitHandler = net::any_completion_handler<void(error_code)>;

namespace {

// Runs a stored handler on its own executor, never inline: posted to `via` (so the session's
// strand is not held up), then dispatched to the handler's associated executor after detaching
// our cancellation handler from its slot (there, where the slot's owner emits).
template <class Handler, class... Args>
void Complete(Handler handler, const Strand& via, Args... args) {
  net::post(via, [handler = std::move(handler), via, args...]() mutable {
    auto ex = net::get_associated_executor(handler, via);
    net::dispatch(ex, [handler = std::move(handler), args...]() mutable {
      auto slot = net::get_associated_cancellation_slot(handler);
      if (slot.is_connected()) slot.clear();
      std::move(handler)(args...);
    });
  });
}

// A completion posted straight to the executor the caller's handler runs on (taken when the
// operation started): one trip instead of two through `via`. Reads and writes complete once per
// frame or write, and every relayed request opens and accepts a stream, so the trip counts. With
// no executor known, it goes the general way through `via`.
template <class Handler, class... Args>
void CompleteOn(Handler handler, const net::any_io_executor& ex, const Strand& via, Args... args) {
  if (!ex) return Complete(std::move(handler), via, args...);
  net::post(ex, [handler = std::move(handler), args...]() mutable {
    auto slot = net::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(args...);
  });
}

// Control frames (everything but data) queued for writing at which the session stops reading:
// each one answers a frame received, so a far end that sends without reading cannot make the
// queue grow without end. Data frames are bounded by the far end's windows instead.
constexpr std::size_t kControlBacklog = 65536;

// Large payload buffers (a write's bytes, a received frame's) are kept for the next ones, up to
// kPooledBuffers per session: vectors of 64 KiB and more allocated and freed per frame make the
// allocator hand the memory back and fault it in again, which cost more than the copy into
// them. Small payloads are allocated as they come, so a queue of small frames never pins large
// buffers.
constexpr std::size_t kPooledPayload = 16u << 10;

// Bytes one write takes at most (whole frames, at least one). Each write is a trip to the
// session's strand and a completion back, so a write of several small frames (a node's 32 KiB)
// costs the trips of one.
constexpr std::size_t kWriteBytes = 64u << 10;
constexpr std::size_t kPooledBuffers = 16;

// A timer used as a wake-up signal by one waiter on the strand.
net::awaitable<void> WaitSignal(net::steady_timer& timer) {
  timer.expires_at(net::steady_timer::time_point::max());
  co_await timer.async_wait(net::as_tuple(net::use_awaitable));
}

struct Frame {
  std::array<std::uint8_t, kHeaderSize> header;
  std::vector<std::uint8_t> payload;  // Control frames' own payload.
  // A data frame's payload: [offset, offset + length) of one write's bytes, which the frames cut
  // from that write share.
  std::shared_ptr<std::vector<std::uint8_t>> data = nullptr;
  std::size_t offset = 0;
  std::size_t length = 0;
};

}  // namespace

class SessionCore : public std::enable_shared_from_this<SessionCore> {
 public:
  SessionCore(net::any_io_executor executor, std::unique_ptr<Transport> transport, Role role,
              Settings settings, net::any_io_executor stream_executor)
      : strand_(net::make_strand(executor)),
        stream_executor_(stream_executor ? std::move(stream_executor) : std::move(executor)),
        transport_(std::move(transport)),
        settings_(settings),
        out_signal_(strand_),
        buffer_signal_(strand_),
        keepalive_timer_(strand_),
        next_id_(role == Role::kClient ? 1 : 2) {}

  void Begin();
  void CloseWith(error_code error);
  void Enqueue(Frame frame) {
    if (closed_) return;
    if (frame.header[1] != static_cast<std::uint8_t>(Command::kPsh)) ++control_queued_;
    out_.push_back(std::move(frame));
    out_signal_.cancel();
  }
  void ReleaseBuffered(std::size_t n) {
    buffered_ -= n;
    buffer_signal_.cancel();
  }
  void Forget(std::uint32_t id, const StreamCore* core) {
    auto it = streams_.find(id);
    if (it != streams_.end() && it->second.get() == core) streams_.erase(it);
    stream_count_.store(streams_.size(), std::memory_order_relaxed);
  }
  void Accept(AcceptHandler handler, net::any_io_executor ex, std::uint64_t op);
  void CancelAccept(std::uint64_t op);
  void Open(AcceptHandler handler, net::any_io_executor ex);
  void WaitDone(WaitHandler handler);

  std::vector<std::uint8_t> TakeBuffer(std::size_t size) EXCLUDES(pool_mu_) {
    std::vector<std::uint8_t> out;
    if (size >= kPooledPayload) {
      MutexLock lock(&pool_mu_);
      if (!pool_.empty()) {
        out = std::move(pool_.back());
        pool_.pop_back();
      }
    }
    out.clear();
    // Pooled buffers all hold a whole write, so a received frame's buffer serves a write next.
    out.reserve(size >= kPooledPayload ? std::max(size, kWriteBytes) : size);
    return out;
  }
  void GiveBuffer(std::vector<std::uint8_t> buffer) EXCLUDES(pool_mu_) {
    if (buffer.capacity() < kPooledPayload) return;
    MutexLock lock(&pool_mu_);
    if (pool_.size() < kPooledBuffers) pool_.push_back(std::move(buffer));
  }

  const Strand& strand() const { return strand_; }
  const net::any_io_executor& stream_executor() const { return stream_executor_; }
  const Settings& settings() const { return settings_; }
  std::size_t stream_count() const { return stream_count_.load(std::memory_order_relaxed); }
  bool closed() const { return closed_; }
  error_code error() const { return error_; }

 private:
  struct ReadState {
    std::vector<std::uint8_t> data = std::vector<std::uint8_t>(1 << 18);
    std::size_t begin = 0;
    std::size_t end = 0;
  };
  struct PendingAccept {
    AcceptHandler handler;
    net::any_io_executor ex;  // Where the handler runs.
    std::uint64_t op;
  };

  net::awaitable<void> ReadLoop([[maybe_unused]] std::shared_ptr<SessionCore> self);
  net::awaitable<void> WriteLoop([[maybe_unused]] std::shared_ptr<SessionCore> self);
  net::awaitable<void> KeepAliveLoop([[maybe_unused]] std::shared_ptr<SessionCore> self);
  net::awaitable<bool> Fill(ReadState& rs, std::size_t need);
  void HandleFrame(const Header& h, std::span<const std::uint8_t> payload);
  void OnSyn(std::uint32_t id);
  void TaskEnded();
  bool ReadPaused() const {
    return buffered_ >= settings_.session_receive_buffer || control_queued_ >= kControlBacklog;
  }

  Strand strand_;
  const net::any_io_executor stream_executor_;  // Streams' strands are made on it.
  std::unique_ptr<Transport> transport_;
  const Settings settings_;
  // Everything below is touched only on strand_.
  std::map<std::uint32_t, std::shared_ptr<StreamCore>> streams_;
  std::deque<std::shared_ptr<StreamCore>> accept_queue_;
  std::optional<PendingAccept> accept_;
  std::deque<Frame> out_;
  net::steady_timer out_signal_;       // Wakes the writer.
  net::steady_timer buffer_signal_;    // Wakes the reader paused on a full receive buffer.
  net::steady_timer keepalive_timer_;  // The keep-alive task's clock.
  std::vector<WaitHandler> waiters_;   // Completed once every task has ended.
  std::size_t buffered_ = 0;           // Received stream bytes not yet read.
  std::size_t control_queued_ = 0;     // Control frames in out_.
  bool read_paused_ = false;           // The reader waits for buffer_signal_.
  bool activity_ = false;              // A frame arrived since the last keep-alive check.
  bool closed_ = false;
  error_code error_;
  int tasks_ = 0;
  std::uint32_t next_id_;
  std::atomic<std::size_t> stream_count_{0};  // streams_.size(), readable from any thread.
  Mutex pool_mu_;                             // Taken from any thread, never across a wait.
  std::vector<std::vector<std::uint8_t>> pool_ GUARDED_BY(pool_mu_);

  friend class StreamCore;
};

class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  StreamCore(std::shared_ptr<SessionCore> session, std::uint32_t id)
      : session_(std::move(session)),
        own_strand_(net::make_strand(session_->stream_executor())),
        id_(id),
        peer_window_(session_->settings().initial_peer_window) {}

  std::uint32_t id() const { return id_; }
  SessionCore& session() const { return *session_; }
  const Strand& own_strand() const { return own_strand_; }

  void Push(std::span<const std::uint8_t> payload) {
    // The far end may have in flight what this end allowed it: the initial window until the
    // first update, then the last reported consumption plus the advertised window.
    received_ += payload.size();
    const Settings& s = session_->settings();
    std::uint64_t allowed = s.initial_peer_window;
    if (reported_once_) allowed = std::max(allowed, reported64_ + s.stream_window);
    if (received_ > allowed) return session_->CloseWith(MakeError(Errc::kWindowExceeded));
    if (closed_ || remote_fin_ || payload.empty()) return;
    if (read_ && buffered_ == 0) {
      // A reader is waiting: what fits goes straight into its buffers, saving a copy and an
      // allocation per frame while the reader keeps up.
      std::size_t n = CopyFrom(read_->buffers, payload);
      payload = payload.subspan(n);
      FinishRead(error_code(), n);
      AfterRead(n);
      if (payload.empty()) return;
    }
    std::vector<std::uint8_t> chunk = session_->TakeBuffer(payload.size());
    chunk.assign(payload.begin(), payload.end());
    chunks_.push_back(std::move(chunk));
    buffered_ += payload.size();
    session_->buffered_ += payload.size();
    TryRead();
  }
  void RemoteFin() {
    remote_fin_ = true;
    TryRead();
    if (closed_) session_->Forget(id_, this);
  }
  void Update(std::uint32_t consumed, std::uint32_t window) {
    std::uint32_t reported = consumed - peer_consumed_;
    std::uint32_t outstanding = InFlight(written_, peer_consumed_);
    if (reported > outstanding) {
      write_failed_ = true;
    } else {
      peer_consumed_ = consumed;
      peer_window_ = window;
    }
    TryWrite();
  }
  // The session ended: pending operations finish with what is buffered or the session's error.
  void SessionEnded() {
    TryRead();
    TryWrite();
  }
  void Read(ReadBuffers buffers, IoHandler handler, net::any_io_executor ex, std::uint64_t op) {
    if (read_)
      return CompleteOn(std::move(handler), ex, own_strand_,
                        error_code(net::error::already_started), std::size_t{0});
    if (closed_)
      return CompleteOn(std::move(handler), ex, own_strand_,
                        error_code(net::error::operation_aborted), std::size_t{0});
    if (buffers.total == 0)
      return CompleteOn(std::move(handler), ex, own_strand_, error_code(), std::size_t{0});
    read_.emplace(PendingRead{buffers, std::move(handler), std::move(ex), op});
    TryRead();
  }
  void Write(std::vector<std::uint8_t> data, IoHandler handler, net::any_io_executor ex,
             std::uint64_t op) {
    if (write_)
      return CompleteOn(std::move(handler), ex, own_strand_,
                        error_code(net::error::already_started), std::size_t{0});
    if (data.empty() && !closed_ && !local_fin_)
      return CompleteOn(std::move(handler), ex, own_strand_, error_code(), std::size_t{0});
    write_.emplace(PendingWrite{std::move(data), std::move(handler), std::move(ex), op});
    TryWrite();
  }
  void CancelRead(std::uint64_t op) {
    if (read_ && read_->op == op) FinishRead(net::error::operation_aborted, 0);
  }
  void CancelWrite(std::uint64_t op) {
    if (write_ && write_->op == op) FinishWrite(net::error::operation_aborted, 0);
  }
  void CloseWrite() {
    if (closed_ || local_fin_) return;
    local_fin_ = true;
    session_->Enqueue(Frame{EncodeHeader(Command::kFin, 0, id_), {}});
    TryWrite();
  }
  void Close() {
    if (closed_) return;
    CloseWrite();
    closed_ = true;
    chunks_.clear();
    front_ = 0;
    session_->ReleaseBuffered(buffered_);
    buffered_ = 0;
    if (read_) FinishRead(net::error::operation_aborted, 0);
    if (write_) FinishWrite(net::error::operation_aborted, 0);
    // Nothing more is owed to the far end: what it still sends on this ID is dropped as unknown.
    session_->Forget(id_, this);
  }

 private:
  struct PendingRead {
    ReadBuffers buffers;
    IoHandler handler;
    net::any_io_executor ex;  // Where the handler runs.
    std::uint64_t op;
  };
  struct PendingWrite {
    std::vector<std::uint8_t> data;
    IoHandler handler;
    net::any_io_executor ex;
    std::uint64_t op;
  };

  void FinishRead(error_code ec, std::size_t n) {
    IoHandler h = std::move(read_->handler);
    net::any_io_executor ex = std::move(read_->ex);
    read_.reset();
    CompleteOn(std::move(h), ex, own_strand_, ec, n);
  }
  void FinishWrite(error_code ec, std::size_t n) {
    IoHandler h = std::move(write_->handler);
    net::any_io_executor ex = std::move(write_->ex);
    write_.reset();
    CompleteOn(std::move(h), ex, own_strand_, ec, n);
  }

  void TryRead() {
    if (!read_) return;
    if (buffered_ > 0) {
      std::size_t n = CopyOut(read_->buffers);
      FinishRead(error_code(), n);
      AfterRead(n);
      return;
    }
    if (remote_fin_) return FinishRead(net::error::eof, 0);
    if (session_->closed()) return FinishRead(session_->error(), 0);
  }

  // Copies the start of payload into buffers; returns how much.
  static std::size_t CopyFrom(const ReadBuffers& buffers, std::span<const std::uint8_t> payload) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < buffers.count && total < payload.size(); ++i) {
      std::size_t take = std::min(buffers.items[i].size(), payload.size() - total);
      std::memcpy(buffers.items[i].data(), payload.data() + total, take);
      total += take;
    }
    return total;
  }

  std::size_t CopyOut(const ReadBuffers& buffers) {
    std::size_t total = 0;
    for (std::size_t i = 0; i < buffers.count && !chunks_.empty(); ++i) {
      auto* out = static_cast<std::uint8_t*>(buffers.items[i].data());
      std::size_t room = buffers.items[i].size();
      while (room > 0 && !chunks_.empty()) {
        const auto& chunk = chunks_.front();
        std::size_t take = std::min(room, chunk.size() - front_);
        std::memcpy(out, chunk.data() + front_, take);
        out += take;
        room -= take;
        total += take;
        front_ += take;
        if (front_ == chunk.size()) {
          session_->GiveBuffer(std::move(chunks_.front()));
          chunks_.pop_front();
          front_ = 0;
        }
      }
    }
    buffered_ -= total;
    session_->ReleaseBuffered(total);
    return total;
  }

  // Reports consumption after the first read and then every update_threshold bytes.
  void AfterRead(std::size_t n) {
    read_total_ += static_cast<std::uint32_t>(n);
    read_total64_ += n;
    const Settings& s = session_->settings();
    if (reported_once_ && read_total_ - reported_ < s.update_threshold) return;
    reported_once_ = true;
    reported_ = read_total_;
    reported64_ = read_total64_;
    auto payload = EncodeUpdate(read_total_, s.stream_window);
    session_->Enqueue(Frame{EncodeHeader(Command::kUpd, kUpdatePayloadSize, id_),
                            std::vector<std::uint8_t>(payload.begin(), payload.end())});
  }

  void TryWrite() {
    if (!write_) return;
    if (closed_) return FinishWrite(net::error::operation_aborted, 0);
    if (local_fin_) return FinishWrite(MakeError(Errc::kStreamClosed), 0);
    if (session_->closed()) return FinishWrite(session_->error(), 0);
    if (write_failed_) return FinishWrite(MakeError(Errc::kFlowControl), 0);
    std::uint32_t in_flight = InFlight(written_, peer_consumed_);
    if (in_flight >= peer_window_) return;  // Wait for an update.
    // As much of the write as the window takes goes out now, cut into frames that share its
    // bytes; the caller writes the rest again.
    const std::size_t n = std::min<std::size_t>(peer_window_ - in_flight, write_->data.size());
    const std::size_t frame_max =
        std::min<std::size_t>(session_->settings().max_frame_payload, std::size_t{0xffff});
    auto data = std::make_shared<std::vector<std::uint8_t>>(std::move(write_->data));
    for (std::size_t at = 0; at < n;) {
      const std::size_t len = std::min(frame_max, n - at);
      session_->Enqueue(Frame{
          EncodeHeader(Command::kPsh, static_cast<std::uint16_t>(len), id_), {}, data, at, len});
      at += len;
    }
    written_ += static_cast<std::uint32_t>(n);
    FinishWrite(error_code(), n);
  }

  std::shared_ptr<SessionCore> session_;
  const Strand own_strand_;  // The stream's executor: its users' work runs here.
  const std::uint32_t id_;
  // Everything below is touched only on the session's strand.
  std::deque<std::vector<std::uint8_t>> chunks_;  // Received, unread.
  std::size_t front_ = 0;                         // Bytes of chunks_.front() already read.
  std::size_t buffered_ = 0;
  bool remote_fin_ = false;
  bool local_fin_ = false;
  bool closed_ = false;
  bool write_failed_ = false;
  std::uint32_t read_total_ = 0;  // Modulo 2^32, like every counter on the wire.
  std::uint32_t reported_ = 0;
  bool reported_once_ = false;
  // The window check counts in 64 bits, so that it never wraps.
  std::uint64_t received_ = 0;
  std::uint64_t read_total64_ = 0;
  std::uint64_t reported64_ = 0;
  std::uint32_t written_ = 0;
  std::uint32_t peer_consumed_ = 0;
  std::uint32_t peer_window_;
  std::optional<PendingRead> read_;
  std::optional<PendingWrite> write_;
};

void SessionCore::Begin() {
  auto self = shared_from_this();
  tasks_ = 3;
  auto done = [self](std::exception_ptr e) {
    if (e) self->CloseWith(MakeError(Errc::kSessionClosed));
    self->TaskEnded();
  };
  net::co_spawn(strand_, ReadLoop(self), done);
  net::co_spawn(strand_, WriteLoop(self), done);
  net::co_spawn(strand_, KeepAliveLoop(self), done);
}

void SessionCore::TaskEnded() {
  if (--tasks_ == 0) {
    transport_.reset();
    for (auto& waiter : waiters_) Complete(std::move(waiter), strand_, error_);
    waiters_.clear();
  }
}

void SessionCore::CloseWith(error_code error) {
  if (closed_) return;
  closed_ = true;
  error_ = error;
  if (transport_) transport_->Close();
  out_.clear();
  out_signal_.cancel();
  buffer_signal_.cancel();
  keepalive_timer_.cancel();
  if (accept_) {
    AcceptHandler h = std::move(accept_->handler);
    net::any_io_executor ex = std::move(accept_->ex);
    accept_.reset();
    CompleteOn(std::move(h), ex, strand_, error_, std::shared_ptr<StreamCore>());
  }
  accept_queue_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  stream_count_.store(0, std::memory_order_relaxed);
  for (auto& [id, stream] : streams) stream->SessionEnded();
}

net::awaitable<bool> SessionCore::Fill(ReadState& rs, std::size_t need) {
  while (rs.end - rs.begin < need) {
    if (rs.begin == rs.end) rs.begin = rs.end = 0;
    if (rs.data.size() - rs.begin < need) {
      std::memmove(rs.data.data(), rs.data.data() + rs.begin, rs.end - rs.begin);
      rs.end -= rs.begin;
      rs.begin = 0;
    }
    auto r = co_await transport_->ReadSome(
        net::buffer(rs.data.data() + rs.end, rs.data.size() - rs.end));
    if (closed_) co_return false;
    if (r.error) {
      CloseWith(r.error);
      co_return false;
    }
    rs.end += r.bytes;
  }
  co_return true;
}

net::awaitable<void> SessionCore::ReadLoop([[maybe_unused]] std::shared_ptr<SessionCore> self) {
  ReadState rs;
  while (!closed_) {
    if (!co_await Fill(rs, kHeaderSize)) co_return;
    Header h = DecodeHeader(
        std::span<const std::uint8_t, kHeaderSize>(rs.data.data() + rs.begin, kHeaderSize));
    rs.begin += kHeaderSize;
    activity_ = true;
    bool valid = h.version == kVersion && h.command <= static_cast<std::uint8_t>(Command::kUpd);
    if (valid) {
      switch (static_cast<Command>(h.command)) {
        case Command::kSyn:
        case Command::kFin:
        case Command::kNop:
          valid = h.length == 0;
          break;
        case Command::kUpd:
          valid = h.length == kUpdatePayloadSize;
          break;
        case Command::kPsh:
          break;
      }
    }
    if (!valid) {
      CloseWith(MakeError(Errc::kProtocol));
      co_return;
    }
    if (!co_await Fill(rs, h.length)) co_return;
    std::span<const std::uint8_t> payload(rs.data.data() + rs.begin, h.length);
    rs.begin += h.length;
    HandleFrame(h, payload);
    while (!closed_ && ReadPaused()) {
      read_paused_ = true;
      co_await WaitSignal(buffer_signal_);
    }
    read_paused_ = false;
  }
}

void SessionCore::HandleFrame(const Header& h, std::span<const std::uint8_t> payload) {
  auto command = static_cast<Command>(h.command);
  if (command == Command::kNop) return;
  if (command == Command::kSyn) return OnSyn(h.stream);
  auto it = streams_.find(h.stream);
  if (it == streams_.end()) return;  // Unknown stream: its data is dropped.
  std::shared_ptr<StreamCore> stream = it->second;
  switch (command) {
    case Command::kFin:
      stream->RemoteFin();
      break;
    case Command::kPsh:
      stream->Push(payload);
      break;
    case Command::kUpd:
      stream->Update(Le32(payload.data()), Le32(payload.data() + 4));
      break;
    default:
      break;
  }
}

void SessionCore::OnSyn(std::uint32_t id) {
  if (id == 0 || streams_.contains(id)) return;
  if (streams_.size() >= settings_.max_streams ||
      (!accept_ && accept_queue_.size() >= settings_.accept_backlog)) {
    // Refused: the FIN is all the far end gets, and nothing is kept for the ID.
    Enqueue(Frame{EncodeHeader(Command::kFin, 0, id), {}});
    return;
  }
  auto stream = std::make_shared<StreamCore>(shared_from_this(), id);
  streams_.emplace(id, stream);
  stream_count_.store(streams_.size(), std::memory_order_relaxed);
  if (accept_) {
    AcceptHandler h = std::move(accept_->handler);
    net::any_io_executor ex = std::move(accept_->ex);
    accept_.reset();
    CompleteOn(std::move(h), ex, strand_, error_code(), stream);
  } else {
    accept_queue_.push_back(std::move(stream));
  }
}

net::awaitable<void> SessionCore::WriteLoop([[maybe_unused]] std::shared_ptr<SessionCore> self) {
  for (;;) {
    while (out_.empty() && !closed_) co_await WaitSignal(out_signal_);
    if (closed_) co_return;
    Frame frame = std::move(out_.front());
    out_.pop_front();
    if (frame.header[1] != static_cast<std::uint8_t>(Command::kPsh)) {
      --control_queued_;
      if (read_paused_) buffer_signal_.cancel();
    }
    net::const_buffer payload = frame.data
                                    ? net::buffer(frame.data->data() + frame.offset, frame.length)
                                    : net::buffer(frame.payload);
    error_code ec = co_await transport_->WriteFrame(net::buffer(frame.header), payload);
    if (ec) {
      CloseWith(ec);
      co_return;
    }
    // The write's last frame out gives its buffer back; every holder lives on this strand.
    if (frame.data && frame.data.use_count() == 1) GiveBuffer(std::move(*frame.data));
  }
}

net::awaitable<void> SessionCore::KeepAliveLoop(
    [[maybe_unused]] std::shared_ptr<SessionCore> self) {
  using Clock = std::chrono::steady_clock;
  auto next_nop = Clock::now() + settings_.keepalive_interval;
  auto next_check = Clock::now() + settings_.keepalive_timeout;
  while (!closed_) {
    keepalive_timer_.expires_at(std::min(next_nop, next_check));
    co_await keepalive_timer_.async_wait(net::as_tuple(net::use_awaitable));
    if (closed_) co_return;
    auto now = Clock::now();
    if (now >= next_nop) {
      Enqueue(Frame{EncodeHeader(Command::kNop, 0, 0), {}});
      next_nop = now + settings_.keepalive_interval;
    }
    if (now >= next_check) {
      // A full receive buffer means we stopped reading, not that the far end fell silent.
      // A far end that stopped reading our frames gets no such grace.
      if (!activity_ && buffered_ < settings_.session_receive_buffer) {
        CloseWith(MakeError(Errc::kKeepAliveTimeout));
        co_return;
      }
      activity_ = false;
      next_check = now + settings_.keepalive_timeout;
    }
  }
}

void SessionCore::Accept(AcceptHandler handler, net::any_io_executor ex, std::uint64_t op) {
  if (accept_) {
    return CompleteOn(std::move(handler), ex, strand_, error_code(net::error::already_started),
                      std::shared_ptr<StreamCore>());
  }
  if (!accept_queue_.empty()) {
    auto stream = std::move(accept_queue_.front());
    accept_queue_.pop_front();
    return CompleteOn(std::move(handler), ex, strand_, error_code(), stream);
  }
  if (closed_) {
    return CompleteOn(std::move(handler), ex, strand_, error_, std::shared_ptr<StreamCore>());
  }
  accept_.emplace(PendingAccept{std::move(handler), std::move(ex), op});
}

void SessionCore::CancelAccept(std::uint64_t op) {
  if (!accept_ || accept_->op != op) return;
  AcceptHandler h = std::move(accept_->handler);
  net::any_io_executor ex = std::move(accept_->ex);
  accept_.reset();
  CompleteOn(std::move(h), ex, strand_, error_code(net::error::operation_aborted),
             std::shared_ptr<StreamCore>());
}

void SessionCore::Open(AcceptHandler handler, net::any_io_executor ex) {
  if (closed_) {
    return CompleteOn(std::move(handler), ex, strand_, error_, std::shared_ptr<StreamCore>());
  }
  if (streams_.size() >= settings_.max_streams) {
    return CompleteOn(std::move(handler), ex, strand_, MakeError(Errc::kTooManyStreams),
                      std::shared_ptr<StreamCore>());
  }
  while (next_id_ == 0 || streams_.contains(next_id_)) next_id_ += 2;
  std::uint32_t id = next_id_;
  next_id_ += 2;
  auto stream = std::make_shared<StreamCore>(shared_from_this(), id);
  streams_.emplace(id, stream);
  stream_count_.store(streams_.size(), std::memory_order_relaxed);
  Enqueue(Frame{EncodeHeader(Command::kSyn, 0, id), {}});
  CompleteOn(std::move(handler), ex, strand_, error_code(), stream);
}

void SessionCore::WaitDone(WaitHandler handler) {
  if (tasks_ == 0) return Complete(std::move(handler), strand_, error_);
  waiters_.push_back(std::move(handler));
}

namespace {

// Hooks a pending operation to its handler's cancellation slot, if the handler has one.
template <class Handler, class Cancel>
void HookCancellation(Handler& handler, const Strand& strand, Cancel cancel) {
  auto slot = net::get_associated_cancellation_slot(handler);
  if (!slot.is_connected()) return;
  slot.assign([strand, cancel](net::cancellation_type type) {
    if (type == net::cancellation_type::none) return;
    net::post(strand, cancel);
  });
}

}  // namespace

void StartRead(const std::shared_ptr<StreamCore>& core, ReadBuffers buffers,
               net::any_io_executor ex, IoHandler handler) {
  const Strand& strand = core->session().strand();
  std::uint64_t op = g_next_op.fetch_add(1);
  HookCancellation(handler, strand, [weak = std::weak_ptr<StreamCore>(core), op] {
    if (auto c = weak.lock()) c->CancelRead(op);
  });
  net::dispatch(strand,
                [core, buffers, ex = std::move(ex), handler = std::move(handler), op]() mutable {
                  core->Read(buffers, std::move(handler), std::move(ex), op);
                });
}

void StartWrite(const std::shared_ptr<StreamCore>& core, std::vector<std::uint8_t> data,
                net::any_io_executor ex, IoHandler handler) {
  const Strand& strand = core->session().strand();
  std::uint64_t op = g_next_op.fetch_add(1);
  HookCancellation(handler, strand, [weak = std::weak_ptr<StreamCore>(core), op] {
    if (auto c = weak.lock()) c->CancelWrite(op);
  });
  net::dispatch(strand, [core, data = std::move(data), ex = std::move(ex),
                         handler = std::move(handler), op]() mutable {
    core->Write(std::move(data), std::move(handler), std::move(ex), op);
  });
}

std::size_t MaxWrite(const StreamCore& core) {
  const std::size_t frame =
      std::min<std::size_t>(core.session().settings().max_frame_payload, std::size_t{0xffff});
  return std::max(frame, kWriteBytes / frame * frame);
}

std::vector<std::uint8_t> PayloadBuffer(const StreamCore& core, std::size_t size) {
  return core.session().TakeBuffer(size);
}

net::any_io_executor StreamExecutor(const StreamCore& core) { return core.own_strand(); }

}  // namespace detail

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Stream::~Stream() { Close(); }

void Stream::AsyncReadSomeOn(net::mutable_buffer buffer, net::any_io_executor ex,
                             detail::IoHandler handler) {
  detail::ReadBuffers list;
  if (buffer.size() > 0) {
    list.items[list.count++] = buffer;
    list.total = buffer.size();
  }
  detail::StartRead(core_, list, std::move(ex), std::move(handler));
}

std::uint32_t Stream::id() const { return core_ ? core_->id() : 0; }

void Stream::CloseWrite() {
  if (!core_) return;
  net::dispatch(core_->session().strand(), [core = core_] { core->CloseWrite(); });
}

void Stream::Close() {
  if (!core_) return;
  net::dispatch(core_->session().strand(), [core = core_] { core->Close(); });
}

Session Session::Start(net::any_io_executor executor, std::unique_ptr<Transport> transport,
                       Role role, Settings settings, net::any_io_executor stream_executor) {
  auto core = std::make_shared<detail::SessionCore>(executor, std::move(transport), role, settings,
                                                    std::move(stream_executor));
  net::dispatch(core->strand(), [core] { core->Begin(); });
  return Session(core);
}

Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Close();
    core_ = std::move(other.core_);
  }
  return *this;
}

Session::~Session() { Close(); }

Session::executor_type Session::get_executor() const { return core_->strand(); }

std::size_t Session::StreamCount() const { return core_ ? core_->stream_count() : 0; }

void Session::Close() {
  if (!core_) return;
  net::dispatch(core_->strand(),
                [core = core_] { core->CloseWith(MakeError(Errc::kSessionClosed)); });
}

namespace {

using AcceptResult = std::tuple<error_code, std::shared_ptr<detail::StreamCore>>;

Result<Stream> ToStream(const AcceptResult& r) {
  auto& [ec, core] = r;
  if (ec) return Fail(Error::Plain(ec.message()));
  return Stream(core);
}

}  // namespace

net::awaitable<Result<Stream>> Session::Accept() {
  auto token = net::as_tuple(net::use_awaitable);
  auto r = co_await net::async_initiate<decltype(token),
                                        void(error_code, std::shared_ptr<detail::StreamCore>)>(
      [](auto handler, std::shared_ptr<detail::SessionCore> core) {
        net::any_io_executor ex = HandlerExecutor(handler);
        detail::AcceptHandler h(std::move(handler));
        std::uint64_t op = g_next_op.fetch_add(1);
        detail::HookCancellation(h, core->strand(),
                                 [weak = std::weak_ptr<detail::SessionCore>(core), op] {
                                   if (auto c = weak.lock()) c->CancelAccept(op);
                                 });
        net::dispatch(core->strand(), [core, h = std::move(h), ex = std::move(ex), op]() mutable {
          core->Accept(std::move(h), std::move(ex), op);
        });
      },
      token, core_);
  co_return ToStream(r);
}

net::awaitable<Result<Stream>> Session::Open() {
  auto token = net::as_tuple(net::use_awaitable);
  auto r = co_await net::async_initiate<decltype(token),
                                        void(error_code, std::shared_ptr<detail::StreamCore>)>(
      [](auto handler, std::shared_ptr<detail::SessionCore> core) {
        net::any_io_executor ex = HandlerExecutor(handler);
        detail::AcceptHandler h(std::move(handler));
        net::dispatch(core->strand(), [core, h = std::move(h), ex = std::move(ex)]() mutable {
          core->Open(std::move(h), std::move(ex));
        });
      },
      token, core_);
  co_return ToStream(r);
}

net::awaitable<Error> Session::Wait() {
  auto token = net::as_tuple(net::use_awaitable);
  auto [ec] = co_await net::async_initiate<decltype(token), void(error_code)>(
      [](auto handler, std::shared_ptr<detail::SessionCore> core) {
        net::dispatch(core->strand(),
                      [core, h = detail::WaitHandler(std::move(handler))]() mutable {
                        core->WaitDone(std::move(h));
                      });
      },
      token, core_);
  co_return Error::Plain(ec.message());
}

}  // namespace qtb::meshnet::mux
