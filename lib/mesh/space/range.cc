// Byte-range writes through a handle: one write (a few bytes at an offset, an append, a
// truncation) becomes the file's next revision, in which only the 1 MiB chunks the write touches,
// cuts, resizes or creates are encrypted again; the others are referenced unchanged. When the
// folder's secret changed since the file key was made (a move to another folder, a rotation after
// a revocation), a fresh file key is drawn and every chunk is written again, so that holders of
// the old folder secret cannot read what is written from now on.
//
// Sizes and offsets are signed 64-bit values from outside: every sum is tested against the
// largest value before it is made.

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "base/encoding.h"
#include "mesh/record/key.h"
#include "mesh/space/chunks.h"
#include "mesh/space/client.h"
#include "mesh/space/transaction.h"
#include "mesh/space/write.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
// The most bytes one write carries, and the largest record.
constexpr std::int64_t kMaxWriteData = 1'048'576;
constexpr std::int64_t kMaxRecordBytes = 1'048'576;
// Attempts of a write without an expected revision.
constexpr int kMaxRangeAttempts = 32;

constexpr std::string_view kManifestLimit = "file manifest exceeds the supported record size";

// The result a range write's commit keeps: the inode and the effective start.
struct RangeResult {
  std::string id;
  std::int64_t offset = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("offset", self.offset);
  }
};

}  // namespace

Task<Result<Client::RangeWritten>> Client::WriteAt(Context ctx, CallValues values,
                                                   std::string inode, std::string data,
                                                   std::int64_t offset, bool append,
                                                   std::optional<std::int64_t> truncate,
                                                   std::string expected) {
  // 1. The write lock for the whole call: plan, chunks and commit.
  auto lock = co_await LockWrites(ctx);
  if (!lock) co_return Fail(lock.error());
  // 2. The bounds, each tested before any sum.
  const auto length = static_cast<std::int64_t>(data.size());
  if (length > kMaxWriteData || offset < 0 || offset > kMaxInt64 - length ||
      (truncate && *truncate < 0)) {
    co_return Fail(FilesystemError(Code::kInvalid, "invalid filesystem byte-range operation"));
  }
  for (int attempt = 0;; ++attempt) {
    // 3.
    if (attempt >= kMaxRangeAttempts) {
      co_return Fail(
          FilesystemError(Code::kConflict, "file remains busy after bounded conditional retries"));
    }
    // 4.
    if (auto live = ctx.Check(); !live) co_return Fail(live.error());
    // 5. The namespace, refreshed, and the file (live, or retained through the handle).
    auto snapshot = co_await Namespace(ctx, true);
    if (!snapshot) co_return Fail(snapshot.error());
    const std::shared_ptr<const NamespaceSnapshot> held = *snapshot;
    auto found = co_await RunBlocking(peer_.blocking(),
                                      [&] { return FileForIO(values, held->view, inode); });
    if (!found) co_return Fail(found.error());
    if (env_->hooks.after_view) co_await env_->hooks.after_view();
    Item& file = found->first;
    // 6.
    if (!expected.empty() && file.rec().Hash() != expected) {
      co_return Fail(FilesystemError(Code::kConflict, "file generation changed"));
    }
    // 7. The effective start.
    const std::int64_t current = file.entry().size;
    const std::int64_t start = append ? truncate.value_or(current) : offset;
    if (start > kMaxInt64 - length) {
      co_return Fail(FilesystemError(Code::kInvalid, "file range overflows"));
    }
    // 8. Nothing to change.
    if (length == 0 && (!truncate || *truncate == current)) {
      co_return RangeWritten{std::move(file), start};
    }
    // 9. Plan and commit.
    auto prepared = co_await PrepareRange(ctx, found->second, file, data, start, truncate);
    if (!prepared) co_return Fail(prepared.error());
    std::vector<record::Record> records;
    records.push_back(prepared->rec());
    json::Raw result{json::Write(RangeResult{inode, start})};
    CommitOptions options;
    auto committed =
        co_await CommitFilesystem(ctx, *lock, std::move(records), held->view.generation,
                                  std::move(result), values, std::move(options));
    // 10. Another writer's commit came between: plan again on the new namespace (the chunks of
    // this attempt were released by the commit), unless the caller decides.
    if (!committed && IsFilesystemConflict(committed.error()) && expected.empty()) continue;
    if (!committed) co_return Fail(committed.error());
    co_return RangeWritten{std::move(*prepared), start};
  }
}

Task<Result<Item>> Client::PrepareRange(Context ctx, Item folder, Item file, std::string data,
                                        std::int64_t start, std::optional<std::int64_t> new_size) {
  BlockingPool& pool = peer_.blocking();
  store::Store& store = peer_.store();
  // 1. The right to update.
  auto allowed = co_await RunBlocking(
      pool, [this, &store] { return store.Authorized(key_.capability, "update"); });
  if (!allowed) co_return Fail(allowed.error());
  if (!folder.secret) co_return Fail(FilesystemError(Code::kNotFound, "file inode not found"));
  const crypto::Key32 secret = *folder.secret;

  // 2. The new size: the given one or the current one, raised to the end of the data.
  const auto length = static_cast<std::int64_t>(data.size());
  const std::int64_t current = file.entry().size;
  std::int64_t size = new_size.value_or(current);
  if (length > 0 && start > kMaxInt64 - length) {
    co_return Fail(FilesystemError(Code::kInvalid, "file range overflows"));
  }
  const std::int64_t end = start + length;
  if (length > 0 && end > size) size = end;
  if (size > store.Quota()) {
    co_return Fail(FilesystemError(Code::kQuota, "file exceeds the client allocation"));
  }

  // 3. The next revision of the current record, unlinked when it was (a retained inode).
  const record::Record& before = file.rec();
  record::Record r =
      MakeRecord(record::kKindFile, record::kActionUpdate, record::Elements(before.path), &before);
  r.unlinked = before.unlinked;
  // 4. The entry: new size, no whole-content digest (no longer known), a fresh salt.
  record::Plain plain = *file.plain;
  record::Entry& entry = plain.entry;
  entry.size = size;
  entry.hash.clear();
  entry.salt = Base64URLEncode(ByteView(crypto::RandomKey()));
  // 5. The current file key.
  auto old_key_bytes = Base64URLDecode(entry.file_key);
  if (!old_key_bytes || old_key_bytes->size() != 32) {
    co_return Fail("invalid prior file encryption key");
  }
  crypto::Key32 old_key{};
  std::copy(old_key_bytes->begin(), old_key_bytes->end(), old_key.begin());
  // 6. A new folder secret means a new file key and every chunk written again.
  const std::string epoch = ContentEpoch(secret);
  const bool rotate = epoch != entry.key_epoch;
  const crypto::Key32 key = rotate ? crypto::RandomKey() : old_key;
  entry.file_key = Base64URLEncode(ByteView(key));
  entry.key_epoch = epoch;
  // 7. The chunk count and the manifest estimate.
  const std::int64_t count = size / kPieceSize + (size % kPieceSize != 0 ? 1 : 0);
  const auto key_text = static_cast<std::int64_t>(record::Encode(key_).size());
  if (110 * count + 2 * key_text + 4096 > kMaxRecordBytes) {
    co_return Fail(FilesystemError(Code::kLimit, std::string(kManifestLimit)));
  }

  // 8. Chunk by chunk; the chunks stored here are released when the plan fails.
  std::vector<record::Blob> stored;
  std::optional<Error> failure;
  for (std::int64_t index = 0; index < count && !failure; ++index) {
    if (auto live = ctx.Check(); !live) {
      failure = live.error();
      break;
    }
    const std::int64_t chunk_start = index * kPieceSize;
    const std::int64_t chunk_length = std::min(kPieceSize, size - chunk_start);
    const auto at = static_cast<std::size_t>(index);
    const bool had = at < before.blobs.size();
    const std::int64_t old_length = had ? before.blobs[at].size - kChunkOverhead : 0;
    const bool touched =
        length > 0 && std::max(start, chunk_start) < std::min(chunk_start + chunk_length, end);
    const bool cut = new_size && *new_size < current && *new_size < chunk_start + old_length;
    if (!rotate && !touched && !cut && chunk_length == old_length && had) {
      r.blobs.push_back(before.blobs[at]);
      continue;
    }
    // The old plaintext, as much as fits.
    std::optional<Bytes> old_cipher;
    if (had && old_length > 0) {
      auto read = co_await peer_.ReadBlob(ctx, before.blobs[at]);
      if (!read) {
        failure = read.error();
        break;
      }
      old_cipher = std::move(*read);
    }
    const std::string aad = ChunkAAD(before.id, index);
    auto written = co_await RunBlocking(pool, [&]() -> Result<record::Blob> {
      Bytes block(static_cast<std::size_t>(chunk_length), 0);
      if (old_cipher) {
        auto old_plain = crypto::decrypt(ByteView(old_key), *old_cipher, aad);
        if (!old_plain) return Fail("prior file chunk failed authentication");
        std::memcpy(block.data(), old_plain->data(), std::min(block.size(), old_plain->size()));
      }
      if (cut) {
        // Bytes from the truncation on are gone; the data below may fill some again.
        const std::int64_t from = std::max<std::int64_t>(0, *new_size - chunk_start);
        if (from < chunk_length) {
          std::fill(block.begin() + from, block.end(), std::uint8_t{0});
        }
      }
      if (touched) {
        const std::int64_t lo = std::max(start, chunk_start);
        const std::int64_t hi = std::min(chunk_start + chunk_length, end);
        std::memcpy(block.data() + (lo - chunk_start), data.data() + (lo - start),
                    static_cast<std::size_t>(hi - lo));
      }
      Bytes chunk(block.size() + static_cast<std::size_t>(kChunkOverhead));
      if (auto sealed = crypto::encryptInto(ByteView(key), block, aad, chunk); !sealed) {
        return Fail(sealed.error());
      }
      record::Blob blob{crypto::digest(ByteView(chunk)), static_cast<std::int64_t>(chunk.size())};
      if (auto pinned = store.Pin({blob}, true); !pinned) return Fail(pinned.error());
      stored.push_back(blob);
      if (auto put = store.PutBlob(blob.hash, blob.size, chunk); !put) return Fail(put.error());
      return blob;
    });
    if (!written) {
      failure = written.error();
      break;
    }
    r.blobs.push_back(*written);
  }

  if (!failure) {
    // 9. The metadata under the folder's secret, signed; 10. the record's size.
    failure = [&]() -> std::optional<Error> {
      r.name_tag = record::nameTag(ByteView(secret), entry.name);
      if (auto sealed = record::Encrypt(r, ByteView(secret), plain); !sealed) {
        return sealed.error();
      }
      if (auto signed_ok = SignRecord(r); !signed_ok) return signed_ok.error();
      if (static_cast<std::int64_t>(json::Write(r).size()) > kMaxRecordBytes) {
        return FilesystemError(Code::kLimit, std::string(kManifestLimit));
      }
      return std::nullopt;
    }();
  }
  if (failure) {
    if (!stored.empty()) {
      (void)co_await RunBlocking(pool, [&store, &stored] { return store.Pin(stored, false); });
    }
    co_return Fail(std::move(*failure));
  }
  // 11.
  Item item;
  item.record = store::MakeStored(std::move(r));
  item.plain = std::make_shared<const record::Plain>(std::move(plain));
  item.path = file.path;
  item.parent = file.parent;
  co_return item;
}

}  // namespace qtb::space
