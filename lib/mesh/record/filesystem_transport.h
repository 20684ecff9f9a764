#pragma once

// The sealed envelope a filesystem request travels in to the one coordinator that is to execute
// it. The request is encrypted under a fresh payload key, and the payload key is sealed to the
// coordinator's box key; both carry the additional data
//   "filesystem-request-v3:" + coordinator node ID + ":" + route + ":" + request ID
// so an envelope opens only at that coordinator, on that route ("/rpc" or "/stage"), for that
// request ID.
//
// Thread safety: pure functions (plus the secure random source).

#include <cstddef>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"
#include "mesh/record/filesystem_types.h"

namespace qtb::record {

// The largest raw envelope a coordinator reads, and the largest request it decrypts (the 4 MiB
// of arguments plus room for the other members).
inline constexpr std::size_t kMaxFilesystemEnvelope = 8'388'608;
inline constexpr std::size_t kMaxFilesystemRequestText = 4'259'840;

// The envelope on the wire (filesystemEnvelope).
struct FilesystemEnvelope {
  std::string id;       // The request's ID.
  std::string key;      // The payload key sealed to the coordinator (sealKey), 123 characters.
  std::string payload;  // base64url of the request's JSON encrypted under the payload key.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("key", self.key);
    v("payload", self.payload);
  }
};

// The additional data binding an envelope to one coordinator, route and request.
std::string filesystemRequestAAD(std::string_view node_id, std::string_view route,
                                 std::string_view request_id);

// Seals the signed request to node (its id and box) for route; the envelope's JSON text. Fails
// only for an unusable box key.
Result<std::string> filesystemSealRequest(const FilesystemNode& node, std::string_view route,
                                          const FilesystemRequest& request);

// Opens an envelope that arrived on route at the coordinator whose peer ID is node_id and whose
// seed is seed, and validates the request inside. Failures, in the order checked:
//   "encrypted filesystem proposal required"          too large, not an envelope, bad id;
//   "filesystem proposal encryption identity failed"  not sealed to this node, route and id;
//   the base64url decoder's error                     for a payload that is not base64url;
//   "filesystem proposal integrity failed"            payload not authentic;
//   "invalid signed filesystem proposal"              too large, unreadable, another id inside,
//                                                     or Validate of the request fails.
Result<FilesystemRequest> filesystemOpenRequest(ByteView raw, std::string_view route,
                                                std::string_view node_id, ByteView seed);
inline Result<FilesystemRequest> filesystemOpenRequest(std::string_view raw, std::string_view route,
                                                       std::string_view node_id, ByteView seed) {
  return filesystemOpenRequest(AsBytes(raw), route, node_id, seed);
}

}  // namespace qtb::record
