// A file upload up to a signed record with its chunks stored here: the content read once, its
// pieces encrypted on the blocking pool while the next are read, the record signed, then the
// chunks pinned and stored (and, beside the stores, staged to coordinators by the caller).
//
// The record ID is fixed before the first piece: it enters every chunk's additional data. Nothing
// reaches the store before the record is signed, so a refused or failed upload leaves the store
// and its pins as they were; encrypted chunks wait in a staging directory (".upload-" + random
// suffix, under the storage root) that is removed on every way out.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <deque>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/clock.h"
#include "base/encoding.h"
#include "mesh/space/chunks.h"
#include "mesh/space/client.h"
#include "runtime/bounded_tasks.h"
#include "runtime/signal.h"

namespace qtb::space {

namespace net = boost::asio;

namespace {

using SteadyClock = std::chrono::steady_clock;

// One piece on its way to a staged chunk. Written by its jobs before their signals, read after.
struct Piece {
  explicit Piece(std::int64_t i) : index(i) {}
  const std::int64_t index;
  Bytes plain;
  Signal hashed;     // Fed to the content digest.
  Signal encrypted;  // Encrypted and staged (or failed).
  Result<record::Blob> blob = Fail("piece was not encrypted");
};

// The content digest, fed in piece order by jobs of one strand on the pool.
struct ContentDigest {
  explicit ContentDigest(BlockingPool& pool) : strand(net::make_strand(pool.executor())) {}
  net::strand<net::thread_pool::executor_type> strand;
  crypto::Sha256Stream sha;
};

// Writes a staged chunk: mode 0600, not flushed (it is read back at once and dropped after).
Result<> WriteStaged(const std::string& path, ByteView bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::Os("stage chunk", errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return Fail(Error::Os("stage chunk", err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return Fail(Error::Os("stage chunk", errno));
  return {};
}

Result<Bytes> ReadStaged(const std::string& path, std::int64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Os("read staged chunk", errno));
  Bytes out(static_cast<std::size_t>(size));
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return Fail(Error::Os("read staged chunk", err));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return out;
}

// Encrypts one piece into its chunk, names it and stages it. Runs on the pool.
void EncryptPiece(Piece& piece, const crypto::Key32& key, const std::string& record_id,
                  const std::string& staging) {
  Bytes chunk(piece.plain.size() + static_cast<std::size_t>(kChunkOverhead));
  auto sealed = crypto::encryptInto(key, piece.plain, ChunkAAD(record_id, piece.index), chunk);
  if (!sealed) {
    piece.blob = Fail(sealed.error());
    return;
  }
  record::Blob blob{crypto::digest(ByteView(chunk)), static_cast<std::int64_t>(chunk.size())};
  auto written = WriteStaged(staging + "/" + blob.hash, chunk);
  if (!written) {
    piece.blob = Fail(written.error());
    return;
  }
  piece.blob = std::move(blob);
}

// Reads up to one piece from content: full unless the content ends first.
Task<Result<bool>> FillPiece(http::BodySource& content, Bytes& plain) {
  plain.resize(static_cast<std::size_t>(kPieceSize));
  std::size_t got = 0;
  bool ended = false;
  while (got < plain.size()) {
    auto n = co_await content.Read(
        std::span<char>(reinterpret_cast<char*>(plain.data()) + got, plain.size() - got));
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      ended = true;
      break;
    }
    got += *n;
  }
  plain.resize(got);
  co_return ended;
}

}  // namespace

// The piece loop: reads, digests and encrypts the content into staged chunks, in index order.
// Every job it started has ended when it returns, whatever the outcome.
Task<Result<std::vector<record::Blob>>> Client::StagePieces(
    Context ctx, std::shared_ptr<http::BodySource> content, crypto::Key32 file_key,
    std::string record_id, std::string staging, std::shared_ptr<crypto::Key32> content_hash,
    std::int64_t* total) {
  BlockingPool& pool = peer_.blocking();
  const std::int64_t quota = peer_.store().Quota();
  auto digest = std::make_shared<ContentDigest>(pool);
  std::deque<std::shared_ptr<Piece>> open;
  std::vector<record::Blob> blobs;
  std::optional<Error> failure;

  // Takes the oldest piece once both its jobs ended: pieces leave in index order.
  auto settle = [&]() -> Task<void> {
    std::shared_ptr<Piece> piece = std::move(open.front());
    open.pop_front();
    (void)co_await piece->hashed.Wait(Context());
    (void)co_await piece->encrypted.Wait(Context());
    if (!piece->blob) {
      if (!failure) failure = piece->blob.error();
    } else {
      blobs.push_back(*piece->blob);
    }
  };

  for (std::int64_t index = 0;; ++index) {
    if (auto live = ctx.Check(); !live) {
      failure = live.error();
      break;
    }
    auto piece = std::make_shared<Piece>(index);
    auto filled = co_await FillPiece(*content, piece->plain);
    if (!filled) {
      failure = filled.error();
      break;
    }
    if (!piece->plain.empty()) {
      *total += static_cast<std::int64_t>(piece->plain.size());
      if (*total > quota) {
        failure = Error::Plain("upload exceeds this client's storage limit");
        break;
      }
      // The digest is the one serial step: its jobs run in piece order on one strand.
      net::post(digest->strand, [digest, piece] {
        digest->sha.Update(piece->plain);
        piece->hashed.Raise();
      });
      net::post(pool.executor(), [piece, file_key, record_id, staging] {
        EncryptPiece(*piece, file_key, record_id, staging);
        piece->encrypted.Raise();
      });
      open.push_back(std::move(piece));
      while (open.size() >= kEncryptWidth && !failure) co_await settle();
      if (failure) break;
    }
    if (*filled) break;
  }
  while (!open.empty()) co_await settle();
  if (failure) co_return Fail(*failure);
  *content_hash = digest->sha.Finish();
  co_return blobs;
}

Task<Result<Item>> Client::PrepareFile(Context ctx, Item folder, std::optional<Item> previous,
                                       std::string name, std::shared_ptr<http::BodySource> content,
                                       std::string symlink, PrepareOptions options) {
  BlockingPool& pool = peer_.blocking();
  store::Store& store = peer_.store();
  const bool update = previous.has_value();
  const std::string action = update ? "update" : "create";
  auto allowed = co_await RunBlocking(
      pool, [this, &store, &action] { return store.Authorized(key_.capability, action); });
  if (!allowed) co_return Fail(allowed.error());
  if (!folder.secret) co_return Fail("folder not found");
  const crypto::Key32 secret = *folder.secret;

  // The ID is fixed here: every chunk's additional data names it.
  record::Record r =
      MakeRecord(record::kKindFile, action, folder.rec().path.value_or(std::vector<std::string>{}),
                 update ? &previous->rec() : nullptr);
  const crypto::Key32 file_key = crypto::RandomKey();

  std::array<std::uint8_t, 12> suffix{};
  crypto::RandomBytes(suffix);
  const std::string staging =
      peer_.config().root + "/" + std::string(kUploadStagingPrefix) + HexEncode(ByteView(suffix));
  auto made = co_await RunBlocking(pool, [&staging]() -> Result<> {
    if (::mkdir(staging.c_str(), 0700) != 0) return Fail(Error::Os("create upload staging", errno));
    return {};
  });
  if (!made) co_return Fail(made.error());

  auto prepared = co_await PrepareStaged(
      ctx, std::move(folder), std::move(previous), std::move(name), std::move(content),
      std::move(symlink), std::move(options), std::move(r), file_key, secret, staging);
  co_await RunBlocking(pool, [&staging] {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  });
  co_return prepared;
}

Task<Result<Item>> Client::PrepareStaged(Context ctx, Item folder, std::optional<Item> previous,
                                         std::string name,
                                         std::shared_ptr<http::BodySource> content,
                                         std::string symlink, PrepareOptions options,
                                         record::Record r, crypto::Key32 file_key,
                                         crypto::Key32 secret, std::string staging) {
  BlockingPool& pool = peer_.blocking();
  store::Store& store = peer_.store();
  UploadTimings timings;
  auto started = SteadyClock::now();

  auto content_hash = std::make_shared<crypto::Key32>();
  std::int64_t total = 0;
  auto blobs =
      co_await StagePieces(ctx, std::move(content), file_key, r.id, staging, content_hash, &total);
  if (!blobs) co_return Fail(blobs.error());
  timings.read_encrypt = SteadyClock::now() - started;
  started = SteadyClock::now();

  Clock* clock = peer_.clock() != nullptr ? peer_.clock() : RealClock();
  record::Plain plain;
  record::Entry& entry = plain.entry;
  entry.name = name;
  entry.created_at = previous ? previous->entry().created_at : FormatTimestamp(clock->Wall());
  entry.size = total;
  entry.hash = HexEncode(ByteView(*content_hash));
  entry.file_key = Base64URLEncode(ByteView(file_key));
  entry.symlink = std::move(symlink);
  const crypto::Key32 salt = crypto::RandomKey();
  entry.salt = Base64URLEncode(ByteView(salt));
  entry.key_epoch = ContentEpoch(secret);
  r.blobs = std::move(*blobs);
  r.name_tag = record::nameTag(ByteView(secret), name);
  auto sealed = record::Encrypt(r, ByteView(secret), plain);
  if (!sealed) co_return Fail(sealed.error());
  auto signed_record = SignRecord(r);
  if (!signed_record) co_return Fail(signed_record.error());

  Item item;
  item.record = store::MakeStored(std::move(r));
  item.plain = std::make_shared<const record::Plain>(std::move(plain));
  item.parent = folder.path;
  item.path = folder.path.empty() ? name : folder.path + "/" + name;
  timings.sign = SteadyClock::now() - started;
  started = SteadyClock::now();

  // From here on the chunks belong to a signed record: pinned once, then stored at once, and
  // staged by the caller beside the stores.
  const std::vector<record::Blob>& chunks = item.rec().blobs;
  auto pinned = co_await RunBlocking(pool, [&store, &chunks] { return store.Pin(chunks, true); });
  auto release = [&]() -> Task<void> {
    (void)co_await RunBlocking(pool, [&store, &chunks] { return store.Pin(chunks, false); });
  };
  if (!pinned) {
    co_await release();
    co_return Fail(pinned.error());
  }

  auto store_all = [&]() -> Task<Result<>> {
    const auto begun = SteadyClock::now();
    std::vector<std::optional<Error>> errors(chunks.size());
    std::vector<BoundedJob> jobs;
    jobs.reserve(chunks.size());
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      jobs.push_back([&, i]() -> Task<void> {
        if (auto live = ctx.Check(); !live) {
          errors[i] = live.error();
          co_return;
        }
        const record::Blob& chunk = chunks[i];
        auto stored = co_await RunBlocking(pool, [&]() -> Result<> {
          auto bytes = ReadStaged(staging + "/" + chunk.hash, chunk.size);
          if (!bytes) return Fail(bytes.error());
          return store.PutBlob(chunk.hash, chunk.size, *bytes);
        });
        if (!stored) errors[i] = stored.error();
      });
    }
    co_await RunBoundedTasks(std::move(jobs), kStoreWidth);
    timings.store = SteadyClock::now() - begun;
    for (auto& error : errors) {
      if (error) co_return Fail(*error);
    }
    co_return ctx.Check();
  };
  auto stage = [&]() -> Task<Result<>> {
    const auto begun = SteadyClock::now();
    // Made before the await: g++ 12 mishandles temporaries inside an awaited call.
    const PreparedFile prepared{item, staging};
    Result<> out = co_await options.stage(ctx, prepared);
    timings.stage = SteadyClock::now() - begun;
    co_return out;
  };

  Result<> done;
  if (options.stage) {
    using namespace net::experimental::awaitable_operators;
    auto [stored, staged] = co_await (store_all() && stage());
    done = !stored ? stored : staged;
  } else {
    done = co_await store_all();
  }
  if (done) done = ctx.Check();
  if (options.timings != nullptr) *options.timings = timings;
  if (!done) {
    co_await release();
    co_return Fail(done.error());
  }
  co_return item;
}

}  // namespace qtb::space
