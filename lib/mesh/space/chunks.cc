// The chunk format: additional data, the folder's content epoch and the manifest rule.

#include "mesh/space/chunks.h"

#include <ctime>

#include "base/encoding.h"

namespace qtb::space {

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
    if (last ? (size <= kChunkOverhead || size > kFullChunkSize) : size != kFullChunkSize) {
      return Fail(invalid);
    }
    total += size - kChunkOverhead;
  }
  if (total != entry.size) return Fail(invalid);
  crypto::Key32 out{};
  std::copy(key->begin(), key->end(), out.begin());
  return out;
}

std::string FormatUTC(std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  const auto since = time.time_since_epoch();
  auto secs = duration_cast<seconds>(since);
  auto nanos = duration_cast<nanoseconds>(since - secs).count();
  if (nanos < 0) {
    nanos += 1'000'000'000;
    secs -= seconds(1);
  }
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos != 0) {
    char frac[16];
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out.push_back('Z');
  return out;
}

}  // namespace qtb::space
