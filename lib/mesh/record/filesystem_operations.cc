/*
 * Names requests by hash, works out which chunks a file revision adds, and checks replies against
 * the request they answer. A reply is returned only after its signature has passed, so callers get
 * no fields from a rejected one.
 */
#include "mesh/record/filesystem_operations.h"

#include <set>
#include <utility>

#include "crypto/crypto.h"

namespace qtb::record {

std::string RequestHash(const FilesystemRequest& request) {
  return crypto::digest(crypto::canonical(request));
}

std::vector<Blob> NewChunks(const Record* previous, const Record& record) {
  std::set<std::pair<std::string, std::int64_t>> before;
  if (previous != nullptr) {
    for (const auto& b : previous->blobs) before.emplace(b.hash, b.size);
  }
  std::set<std::string> taken;
  std::vector<Blob> out;
  for (const auto& b : record.blobs) {
    // If the previous revision lists (h, 10) and this one lists (h, 10), (k, 5), (k, 5), the
    // result is a single (k, 5). A known hash with another size counts as new.
    if (before.count({b.hash, b.size}) != 0 || !taken.insert(b.hash).second) continue;
    out.push_back(b);
  }
  return out;
}

Result<FilesystemReply> VerifyReply(std::string_view body, std::string_view request_id,
                                    std::string_view request_hash, std::string_view node_id) {
  auto reply = json::Read<FilesystemReply>(body);
  if (!reply) return Fail("undecodable reply");
  if (reply->version != kFilesystemVersion) return Fail("reply version");
  if (reply->id != request_id) return Fail("reply for another request ID");
  if (reply->node_id != node_id) return Fail("reply from another node");
  if (reply->request_hash != request_hash) return Fail("reply for another request hash");
  if (!crypto::verify(node_id, *reply, reply->signature)) return Fail("reply signature");
  return std::move(*reply);
}

}  // namespace qtb::record
