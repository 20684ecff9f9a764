#pragma once

// The coordinator's HTTP face: the two routes under "/api/mesh/v3/fs/" ("rpc" for every
// operation but staging, "stage" for one ciphertext chunk with its sealed request), their
// transport checks, and the node-signed reply.
//
// Before a request is opened, refusals are plain statuses with {"detail"}: 405 for a method other
// than POST, 404 for another path, 401 for an rpc body that is too large or does not open, 400 for
// a stage body that is not a multipart form, whose first part is not the sealed request, or whose
// request does not open as a "stage". Once opened, every outcome is status 200 with a reply signed
// by this node, its failures carrying a code and a detail. The texts of a failed opening never
// reach the caller.
//
// Thread safety: Route may be called on any connection's strand at once; the handlers run on
// their connections' tasks. Blocking: never.

#include <chrono>
#include <cstddef>
#include <memory>

#include "base/error.h"
#include "base/json.h"
#include "http/message.h"
#include "http/router.h"
#include "mesh/authority/coordinator.h"
#include "mesh/record/filesystem_types.h"

namespace qtb::authority {

inline constexpr std::string_view kRpcPath = "/api/mesh/v3/fs/rpc";
inline constexpr std::string_view kStagePath = "/api/mesh/v3/fs/stage";
// The route labels the envelope is sealed to.
inline constexpr std::string_view kRpcRoute = "/rpc";
inline constexpr std::string_view kStageRoute = "/stage";
// Body bounds: an rpc envelope with room for its JSON; a stage body holds the sealed request and
// one chunk of at most 1 MiB + 28 with the multipart framing.
inline constexpr std::size_t kMaxRpcBody = 8'454'144;
inline constexpr std::size_t kMaxStageBody = 9'453'568;

// The signed reply to an opened request: the outcome's result, or its error's wire code and
// detail (an error wins over a result), signed with the node's identity seed.
record::FilesystemReply MakeReply(const record::FilesystemRequest& request,
                                  const std::string& node_id, const crypto::Key32& seed,
                                  const Result<json::Raw>& outcome);

class Endpoint {
 public:
  // The coordinator outlives the endpoint. Each operation runs under the coordinator's
  // operation deadline (OperationContext).
  explicit Endpoint(FilesystemCoordinator& coordinator);
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // The route of a request under "/api/mesh/v3/fs/" whose head has been read.
  http::Route Route(const http::Request& head) const;

 private:
  Task<http::Response> ServeRpc(http::Request request);
  Task<http::Response> ServeStage(http::Request request);
  http::Response Reply(const record::FilesystemRequest& request,
                       const Result<json::Raw>& outcome) const;

  FilesystemCoordinator& coordinator_;
  http::Route method_not_allowed_, not_found_, rpc_, stage_;
};

}  // namespace qtb::authority
