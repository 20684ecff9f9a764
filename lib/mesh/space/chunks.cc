// The chunk format: additional data, the folder's content epoch and the manifest rule.

#include "mesh/space/chunks.h"

#include "base/encoding.h"

namespace qtb::space {

// Binds each chunk to its record and index, derives a name for a folder secret, and yields a file
// key only after the record's chunk sizes agree with its entry.
std::string ChunkAAD(std::string_view record_id, std::int64_t index) {
  std::string aad = "chunk:";
  aad.append(record_id);
  aad.push_back(':');
  aad.append(std::to_string(index));
  return aad;
}

std::string ContentEpoch(const crypto::Key32& folder_secret) {
  const crypto::Key32 epoch = crypto::derive(folder_secret, "content-epoch");
  return crypto::digest(ByteView(epoch));
}

Result<crypto::Key32> CheckManifest(const record::Record& record, const record::Entry& entry) {
  const Error invalid = Error::Plain("invalid encrypted file manifest");
  auto key = Base64URLDecode(entry.file_key);
  if (!key || key->size() != 32) return Fail(invalid);
  std::int64_t total = 0;
  for (std::size_t i = 0; i < record.blobs.size(); ++i) {
    const std::int64_t size = record.blobs[i].size;
    const bool last = i + 1 == record.blobs.size();
    // A last chunk of exactly 28 bytes would hold no plaintext, so it is refused.
    if (last ? (size <= kChunkOverhead || size > kFullChunkSize) : size != kFullChunkSize) {
      return Fail(invalid);
    }
    total += size - kChunkOverhead;
  }
  // Without chunks total stays 0, so only an empty entry passes. For 1,500,000 bytes, chunks of
  // 1,048,604 and 451,452 give 1,048,576 + 451,424.
  if (total != entry.size) return Fail(invalid);
  crypto::Key32 out{};
  // The length check above keeps this copy within the 32-byte array.
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

}  // namespace qtb::space
