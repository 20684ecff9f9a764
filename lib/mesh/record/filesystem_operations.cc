#include "mesh/record/filesystem_operations.h"

#include <utility>

#include "crypto/crypto.h"

namespace qtb::record {

std::string RequestHash(const FilesystemRequest& request) {
  return crypto::digest(crypto::canonical(request));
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
