// The file reader: fixed windows of chunk fetches ahead of one reader, one chunk decrypted at a
// time.

#include "mesh/space/file_reader.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <cstring>
#include <utility>

#include "mesh/space/chunks.h"
#include "mesh/space/client.h"

namespace qtb::space {

namespace net = boost::asio;

// One chunk of the window: written only by its fetch task before the signal, read only after it.
struct FileReader::ChunkFuture {
  Signal done;
  Result<Bytes> raw = Fail("chunk fetch did not run");
  bool local = false;   // The window found the chunk on this node.
  bool logged = false;  // The failure's line was written (once per fetch).
};

namespace {

// The chunk through the peer (or the test's replacement for it).
Task<Result<Bytes>> ReadThroughPeer(peer::Peer* peer, const ClientEnv& env, Context ctx,
                                    record::Blob blob) {
  if (env.hooks.read_blob) co_return co_await env.hooks.read_blob(std::move(ctx), std::move(blob));
  co_return co_await peer->ReadBlob(std::move(ctx), std::move(blob));
}

// The fetch through the peer. The task owns its share of the future; the reader may be gone by
// the time it ends.
Task<void> FetchChunk(peer::Peer* peer, std::shared_ptr<ClientEnv> env,
                      std::shared_ptr<FileReader::ChunkFuture> future, Context ctx,
                      record::Blob blob) {
  future->raw = co_await ReadThroughPeer(peer, *env, std::move(ctx), std::move(blob));
  future->done.Raise();
}

}  // namespace

FileReader::FileReader(Context ctx, const Client& client, Item item, const crypto::Key32& key)
    : ctx_(std::move(ctx)), client_(client), item_(std::move(item)), key_(key) {}

FileReader::~FileReader() { Close(); }

void FileReader::StopAhead() {
  if (window_) {
    window_->Cancel();
    window_.reset();
  }
  futures_.clear();
}

void FileReader::Close() {
  StopAhead();
  closed_ = true;
}

Task<void> FileReader::OpenWindow(std::int64_t index) {
  StopAhead();
  const auto& blobs = item_.rec().blobs;
  peer::Peer& peer = client_.peer();
  const record::Blob first = blobs[static_cast<std::size_t>(index)];
  // A chunk held here is read in place at once and not hashed: its tag and additional data
  // authenticate it, and one that fails them is fetched again through the peer (see Read).
  Result<Bytes> held = co_await RunBlocking(peer.blocking(), [&peer, &first] {
    return peer.store().UncheckedChunk(first.hash, first.size);
  });
  const bool local = held.has_value();
  const std::int64_t length = local ? 1 : read_ahead_;
  const std::int64_t end =
      std::min<std::int64_t>(index + length, static_cast<std::int64_t>(blobs.size()));
  window_ = ctx_.WithCancel();
  window_start_ = index;
  for (std::int64_t i = index; i < end; ++i) {
    auto future = std::make_shared<ChunkFuture>();
    futures_.push_back(future);
    if (local) {
      future->local = true;
      future->raw = std::move(held);
      future->done.Raise();
      continue;
    }
    net::co_spawn(peer.executor(),
                  FetchChunk(&peer, client_.env(), std::move(future), *window_,
                             blobs[static_cast<std::size_t>(i)]),
                  net::detached);
  }
}

Task<Result<std::size_t>> FileReader::Read(std::span<char> buffer) {
  if (closed_) co_return Fail("file reader is closed");
  if (offset_ >= size()) {
    StopAhead();
    co_return std::size_t{0};
  }
  if (buffer.empty()) co_return std::size_t{0};
  const std::int64_t index = offset_ / kPieceSize;
  if (index != index_) {
    const auto count = static_cast<std::int64_t>(futures_.size());
    if (futures_.empty() || index < window_start_ || index >= window_start_ + count) {
      co_await OpenWindow(index);
    }
    std::shared_ptr<ChunkFuture> future = futures_[static_cast<std::size_t>(index - window_start_)];
    auto waited = co_await future->done.Wait(ctx_);
    if (!waited) co_return Fail(waited.error());
    if (!future->raw) {
      if (!future->logged) {
        future->logged = true;
        client_.env()->Log("mesh file chunk read failed: file=" + item_.id() + " chunk=" +
                           std::to_string(index) + " error=" + future->raw.error().message);
      }
      co_return Fail(future->raw.error());
    }
    const std::string aad = ChunkAAD(item_.id(), index);
    const record::Blob& blob = item_.rec().blobs[static_cast<std::size_t>(index)];
    auto open = [&](const Bytes& raw) -> bool {
      if (static_cast<std::int64_t>(raw.size()) < kChunkOverhead) return false;
      scratch_.resize(raw.size() - static_cast<std::size_t>(kChunkOverhead));
      return crypto::decryptInto(key_, raw, aad, scratch_).has_value();
    };
    bool opened = open(*future->raw);
    if (!opened && future->local) {
      // Read in place without hashing: a chunk changed on disk is fetched again through the
      // peer, which checks it against its name.
      auto again = co_await ReadThroughPeer(&client_.peer(), *client_.env(), ctx_, blob);
      if (!again) co_return Fail(again.error());
      opened = open(*again);
    }
    if (!opened) co_return Fail("chunk failed decryption");
    std::swap(block_, scratch_);
    index_ = index;
  }
  const auto at = static_cast<std::size_t>(offset_ % kPieceSize);
  if (at >= block_.size()) co_return Fail("unexpected end of file");
  const std::size_t n = std::min(buffer.size(), block_.size() - at);
  std::memcpy(buffer.data(), block_.data() + at, n);
  offset_ += static_cast<std::int64_t>(n);
  co_return n;
}

Result<std::int64_t> FileReader::Seek(std::int64_t offset, int whence) {
  std::int64_t at = 0;
  switch (whence) {
    case 0:
      at = offset;
      break;
    case 1:
      at = offset_ + offset;
      break;
    case 2:
      at = size() + offset;
      break;
    default:
      return Fail("invalid seek");
  }
  if (at < 0) return Fail("negative seek");
  offset_ = at;
  return at;
}

}  // namespace qtb::space

namespace qtb::space {

Result<std::unique_ptr<FileReader>> Client::NewFileReader(Context ctx, Item item) const {
  auto key = CheckManifest(item.rec(), item.entry());
  if (!key) return Fail(key.error());
  return std::make_unique<FileReader>(std::move(ctx), *this, std::move(item), *key);
}

Task<Result<std::unique_ptr<FileReader>>> Client::OpenFile(Context ctx, std::string id) {
  auto snapshot = co_await Namespace(ctx, false);
  if (!snapshot) co_return Fail(snapshot.error());
  const Item* item = id.empty() ? nullptr : (*snapshot)->view.Find(id);
  if (item == nullptr || item->folder()) co_return Fail("file not found");
  co_return NewFileReader(std::move(ctx), *item);
}

}  // namespace qtb::space
