// Chunk objects under the quota, their verification stamps, eviction and upload pins.

#include <fcntl.h>

#include <span>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/store/store.h"
#include "mesh/store/store_files.h"

namespace qtb::store {

std::string Store::ObjectPath(std::string_view hash) const {
  return root_ + "/objects/" + std::string(hash);
}

// Expects mu_ to be held. An upload pin always retains the chunk, while an entry in
// filesystem_pins_ retains it only if its value is true.
bool Store::retainedLocked(const std::string& hash) const {
  if (pins_.count(hash) != 0) return true;
  auto it = filesystem_pins_.find(hash);
  return it != filesystem_pins_.end() && it->second;
}

// Runs under the caller's exclusive lock and removes chunks in listing order, not by age, until
// the extra bytes fit. With a quota of 1,000 and needed at 200 it stops once used_ is 800 or less.
// It may run out of candidates first, so the caller has to test the quota again.
void Store::evictFor(const std::string& keep, std::int64_t needed) {
  auto entries = ListDir(root_ + "/objects");
  if (!entries) return;  // Nothing can be evicted from a directory that cannot be listed.
  for (const auto& e : *entries) {
    if (used_ + needed <= quota_) return;
    // Names that are not chunk hashes are left alone, and so are pinned chunks. A chunk being
    // written has its room reserved in used_, so it must stay until putBlob settles its account.
    if (e.dir || !IsHex32(e.name) || e.name == keep || retainedLocked(e.name) ||
        writing_.count(e.name) != 0) {
      continue;
    }
    const std::string path = ObjectPath(e.name);
    auto status = StatPath(path);
    // The accounts change only after the file is really gone; a chunk that cannot be removed stays
    // counted.
    if (!status || !disk_.Remove(path)) continue;
    // Only chunks the store counted are taken off the count, so used_ stays the sum of objects_.
    if (auto it = objects_.find(e.name); it != objects_.end()) {
      used_ -= it->second;
      objects_.erase(it);
    }
    verified_.erase(e.name);
    unflushed_.erase(e.name);
    ++objects_version_;
    ++unclaimed_version_;
    ++object_removals_;
  }
}

// Storing through here moves unclaimed_version_, which tells those who watch it that the objects
// changed without a caller accounting for them.
Result<> Store::PutBlob(std::string_view hash, std::int64_t expected, ByteView data) {
  auto put = putBlob(hash, expected, data, /*claimed=*/false);
  if (!put) return Fail(put.error());
  return {};
}

// Returns true when the chunk was not counted before, so the caller can add it to its own account.
// In that case unclaimed_version_ stays as it is.
Result<bool> Store::PutClaimedBlob(std::string_view hash, std::int64_t expected, ByteView data) {
  return putBlob(hash, expected, data, /*claimed=*/true);
}

// Reserves room under the lock, writes the file without it, then settles the accounts under it
// again, so slow disk work does not block the store. writing_ marks the chunk in between: a second
// call for the same hash waits, and eviction and removal pass it by.
Result<bool> Store::putBlob(std::string_view hash_view, std::int64_t expected, ByteView data,
                            bool claimed) {
  // The hash is checked before it becomes part of a path.
  if (!IsHex32(hash_view) || expected < record::kMinBlobSize || expected > record::kMaxBlobSize) {
    return Fail("invalid chunk");
  }
  const std::string hash(hash_view);
  const std::string path = ObjectPath(hash);
  // A stored chunk is neither hashed nor written again; see storedLocked.
  {
    Reading lock(this);
    if (storedLocked(hash, expected)) return false;
  }
  // Hashing is done without the lock, so several chunks can be digested at once.
  if (static_cast<std::int64_t>(data.size()) != expected || crypto::digest(data) != hash) {
    return Fail("ciphertext hash or length mismatch");
  }

  std::int64_t replaced = 0;
  bool counted = false;  // objects_ held the chunk already (a file to replace).
  {
    Writing lock(this);
    // Waiting releases mu_ and takes it again before the check, as the analysis cannot see.
    while (writing_.count(hash) != 0) written_.wait(mu_);
    if (storedLocked(hash, expected)) return false;  // Stored meanwhile by a concurrent call.
    // The chunk is counted, but with another size, a missing file or an unfinished flush. Its old
    // size is taken off the reservation so that it is not counted twice.
    if (auto known = objects_.find(hash); known != objects_.end()) {
      replaced = known->second;
      counted = true;
    }
    // Only the growth has to fit. Replacing 300 counted bytes by 500 asks for 200 more.
    if (used_ - replaced + expected > quota_ && evict_) evictFor(hash, expected - replaced);
    if (used_ - replaced + expected > quota_) {
      return Fail(Code::kQuota, "peer storage quota is full; unsynchronized files are retained");
    }
    // Reserve the room; the chunk is neither evicted nor removed until it is accounted.
    used_ += expected - replaced;
    writing_.insert(hash);
  }

  // atomicFile, with the directory flush shared among the chunks stored at the same time.
  auto written = atomicFileData(disk_, path, data);
  // Kept apart from the flush result, because a renamed file occupies space even if the flush
  // after it fails.
  const bool in_place = static_cast<bool>(written);
  if (written) written = objects_sync_.Sync();
  auto status = in_place ? StatPath(path) : Result<FileStatus>(Fail("not written"));

  Writing lock(this);
  writing_.erase(hash);
  // Waiters are woken on failure too; each then checks for itself whether the chunk is stored or
  // has to be written.
  written_.notify_all();
  if (!in_place) {
    // Gives back the reservation. An older entry in objects_ was not touched and remains counted.
    used_ -= expected - replaced;
    return Fail(written.error());
  }
  // Renamed into place: counted even when the directory flush failed, so that the accounts
  // keep matching the files present; the flush's failure is still returned, and until a later
  // store of the chunk flushes, it does not count as stored.
  objects_[hash] = expected;
  if (status) {
    // The data was hashed before it was written, so the new file's modification time can serve as
    // its verification stamp.
    verified_[hash] = status->mtime_ns;
  } else {
    verified_.erase(hash);
  }
  if (written) {
    unflushed_.erase(hash);
  } else {
    unflushed_.insert(hash);
  }
  ++objects_version_;
  // A failed flush leaves the chunk counted here while the caller sees a failure: its account
  // must be computed afresh.
  if (!claimed || counted || !written) ++unclaimed_version_;
  if (!written) return Fail(written.error());
  // False for a replaced file, which was already part of the accounts.
  return !counted;
}

// Expects mu_ to be held. Besides the accounts it looks at the file itself, so a chunk deleted or
// cut short on disk is written again. Contents are not hashed here.
bool Store::storedLocked(const std::string& hash, std::int64_t expected) const {
  auto known = objects_.find(hash);
  if (known == objects_.end() || known->second != expected || unflushed_.count(hash) != 0) {
    return false;
  }
  auto status = StatPath(ObjectPath(hash));
  return status && status->size == expected;
}

// Reads and hashes the whole file on every call, whatever stamp it has. The lock is taken only to
// record a new stamp.
Result<Bytes> Store::Blob(std::string_view hash_view) {
  if (!IsHex32(hash_view)) return Fail("invalid chunk hash");
  const std::string hash(hash_view);
  const std::string path = ObjectPath(hash);
  auto before = StatPath(path);
  auto text = disk_.ReadFile(path);
  if (!text) return Fail(text.error());
  if (crypto::digest(*text) != hash) return Fail("ciphertext integrity failure");
  // The stamp is recorded only when the file did not change while it was read.
  auto after = StatPath(path);
  if (before && after && before->mtime_ns == after->mtime_ns && before->size == after->size) {
    Writing lock(this);
    // A chunk that was removed during the read, or was never counted, gets no stamp, so verified_
    // does not gain entries without a counterpart in objects_.
    if (objects_.count(hash) != 0) verified_[hash] = after->mtime_ns;
  }
  const ByteView bytes = AsBytes(*text);
  return Bytes(bytes.begin(), bytes.end());
}

// A matching stamp answers without reading the file. If the modification time differs or no stamp
// exists, the chunk is read and hashed once, and Blob records a new stamp where it can.
bool Store::HasBlob(std::string_view hash, std::int64_t size) {
  if (!IsHex32(hash)) return false;
  auto status = StatPath(ObjectPath(hash));
  if (!status || status->size != size) return false;
  {
    Reading lock(this);
    auto stamp = verified_.find(std::string(hash));
    if (stamp != verified_.end() && stamp->second == status->mtime_ns) return true;
  }
  // The shared lock has to be released by now, because Blob takes the exclusive one.
  auto bytes = Blob(hash);
  return bytes && static_cast<std::int64_t>(bytes->size()) == size;
}

Result<Bytes> Store::BlobRange(std::string_view hash, std::int64_t size, std::int64_t offset,
                               std::int64_t length) {
  // Comparing length with size - offset avoids adding two large numbers, which could overflow. For
  // size 100 and offset 90 a length of 20 is refused, since only 10 bytes remain; offset 100 with
  // length 0 is a valid empty range.
  if (offset < 0 || length < 0 || offset > size || length > size - offset) {
    return Fail(Code::kInvalid, "chunk range out of bounds");
  }
  if (!HasBlob(hash, size)) return Fail(Code::kNotFound, "chunk is not held");
  auto fd = disk_.Open(ObjectPath(hash), O_RDONLY, 0);
  if (!fd) return Fail(fd.error());
  Bytes out(static_cast<std::size_t>(length));
  std::size_t done = 0;
  Result<> read;
  // A read may return fewer bytes than asked for, so the loop goes on from where the last one
  // ended.
  while (done < out.size()) {
    auto n = disk_.ReadAt(*fd, std::span<std::uint8_t>(out).subspan(done),
                          offset + static_cast<std::int64_t>(done));
    if (!n) {
      read = Fail(n.error());
      break;
    }
    // Shorter than its verified size: replaced or cut since it was checked.
    if (*n == 0) {
      read = Fail(Code::kNotFound, "chunk is not held");
      break;
    }
    done += *n;
  }
  (void)disk_.Close(*fd);
  if (!read) return Fail(read.error());
  return out;
}

// Checks the length but not the digest, so a caller that depends on the contents has to hash them
// itself.
Result<Bytes> Store::UncheckedChunk(std::string_view hash, std::int64_t size) {
  if (!IsHex32(hash) || size < 0 || size > record::kMaxBlobSize) {
    return Fail(Code::kNotFound, "chunk is not held");
  }
  auto fd = disk_.Open(ObjectPath(hash), O_RDONLY, 0);
  if (!fd) return Fail(Code::kNotFound, "chunk is not held");
  Bytes out(static_cast<std::size_t>(size) + 1);  // One byte more: a longer file is not the chunk.
  std::size_t done = 0;
  Result<> read;
  while (done < out.size()) {
    auto n = disk_.ReadAt(*fd, std::span<std::uint8_t>(out).subspan(done),
                          static_cast<std::int64_t>(done));
    if (!n) {
      read = Fail(n.error());
      break;
    }
    if (*n == 0) break;
    done += *n;
  }
  (void)disk_.Close(*fd);
  if (!read) return Fail(read.error());
  // For size 100 the buffer holds 101 bytes: a file of 99 ends with done at 99, a longer one with
  // 101, and both are refused.
  if (done != static_cast<std::size_t>(size)) return Fail(Code::kNotFound, "chunk is not held");
  out.resize(done);
  return out;
}

// Takes the size from the accounts and lets HasBlob verify the file against it. The result is a
// path, not an open file, so the chunk may still be evicted before the caller opens it unless
// something retains it.
std::optional<Store::ChunkFile> Store::VerifiedChunkFile(std::string_view hash) {
  if (!IsHex32(hash)) return std::nullopt;
  std::int64_t size = 0;
  {
    Reading lock(this);
    auto it = objects_.find(std::string(hash));
    if (it == objects_.end()) return std::nullopt;
    size = it->second;
  }
  if (!HasBlob(hash, size)) return std::nullopt;
  return ChunkFile{ObjectPath(hash), size};
}

// Gives the size the record lists for the chunk. It is empty when the record is not stored or does
// not name the chunk, and says nothing about whether the chunk itself is held.
std::optional<std::int64_t> Store::BlobPermission(std::string_view record_hash,
                                                  std::string_view hash) const {
  RecordRef ref = FindRecord(record_hash);
  if (!ref) return std::nullopt;
  for (const auto& blob : ref->record.blobs) {
    if (blob.hash == hash) return blob.size;
  }
  return std::nullopt;
}

Result<> Store::Pin(const std::vector<record::Blob>& blobs, bool enabled) {
  std::uint64_t version = 0;
  {
    Writing lock(this);
    for (const auto& blob : blobs) {
      if (enabled) {
        pins_.insert(blob.hash);
      } else {
        pins_.erase(blob.hash);
      }
    }
    // Numbers this change while the lock is held, so SavePins can tell whether a file written by
    // another call already includes it.
    version = ++pins_version_;
  }
  return SavePins(version);
}

// Must be called without mu_, since it takes pins_file_mu_ first and mu_ inside it. If changes 5
// and 6 arrive together and the save for 6 runs first, its file holds both and the save for 5
// returns at once.
Result<> Store::SavePins(std::uint64_t version) {
  MutexLock file(&pins_file_mu_);
  if (pins_saved_ >= version) return {};
  std::string text;
  std::uint64_t covered = 0;
  {
    Reading lock(this);
    text = PinsJSON();
    // Read under the same lock as the text, so the number matches the pins written. It may be
    // higher than the version asked for.
    covered = pins_version_;
  }
  auto written = atomicFile(disk_, Path("pins.json"), text);
  // Left unchanged on failure, so the next save writes the file again.
  if (written) pins_saved_ = covered;
  return written;
}

bool Store::Pinned(const std::vector<record::Blob>& blobs) const {
  Reading lock(this);
  for (const auto& blob : blobs) {
    if (pins_.count(blob.hash) != 0) return true;
  }
  return false;
}

bool Store::hasUploadPins() const {
  Reading lock(this);
  return !pins_.empty();
}

// Finds pinned chunks that no stored record names, by copying the pins and striking out each chunk
// a record lists. The walk stops as soon as none are left.
std::vector<record::Blob> Store::UnlistedUploadPins() const {
  Reading lock(this);
  std::set<std::string> unlisted = pins_;
  for (const auto& [hash, stored] : records_) {
    for (const record::Blob& blob : stored->record.blobs) unlisted.erase(blob.hash);
    if (unlisted.empty()) break;
  }
  std::vector<record::Blob> out;
  // Pins keep only the hash, so the size is given as 0 and must not be taken for the chunk's
  // length.
  for (const std::string& hash : unlisted) out.push_back(record::Blob{hash, 0});
  return out;
}

bool Store::retained(std::string_view hash) const {
  Reading lock(this);
  return retainedLocked(std::string(hash));
}

// Removes one chunk on request, with the same protection and the same accounting as evictFor. A
// file that is missing or cannot be removed is an error and leaves the accounts unchanged.
Result<> Store::removeBlob(std::string_view hash_view) {
  const std::string hash(hash_view);
  Writing lock(this);
  if (retainedLocked(hash) || writing_.count(hash) != 0) return Fail("pending upload retained");
  const std::string path = ObjectPath(hash);
  auto status = StatPath(path);
  if (!status) return Fail(status.error());
  if (auto removed = disk_.Remove(path); !removed) return removed;
  if (auto it = objects_.find(hash); it != objects_.end()) {
    used_ -= it->second;
    objects_.erase(it);
  }
  verified_.erase(hash);
  unflushed_.erase(hash);
  ++objects_version_;
  ++unclaimed_version_;
  ++object_removals_;
  return {};
}

// Answers from the accounts alone, without looking at the disk or at unflushed_.
bool Store::hasObject(std::string_view hash, std::int64_t size) const {
  Reading lock(this);
  auto it = objects_.find(std::string(hash));
  return it != objects_.end() && it->second == size;
}

std::int64_t Store::Quota() const {
  Reading lock(this);
  return quota_;
}

// Room reserved by writes still in progress counts as used. The result is negative when used_
// exceeds the quota.
std::int64_t Store::Free() const {
  Reading lock(this);
  return quota_ - used_;
}

std::int64_t Store::ObjectCount() const {
  Reading lock(this);
  return static_cast<std::int64_t>(objects_.size());
}

std::vector<std::string> Store::objectHashes() const {
  Reading lock(this);
  std::vector<std::string> hashes;
  hashes.reserve(objects_.size());
  for (const auto& [hash, size] : objects_) hashes.push_back(hash);
  return hashes;
}

std::uint64_t Store::ObjectsVersion() const {
  Reading lock(this);
  return objects_version_;
}

// Does not move when PutClaimedBlob stores a new chunk successfully, while ObjectsVersion does.
// Removals move both.
std::uint64_t Store::UnclaimedObjectsVersion() const {
  Reading lock(this);
  return unclaimed_version_;
}

std::uint64_t Store::ObjectRemovals() const {
  Reading lock(this);
  return object_removals_;
}

}  // namespace qtb::store
