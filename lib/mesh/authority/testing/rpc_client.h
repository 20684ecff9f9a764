#pragma once

// A caller of a coordinator's filesystem routes for tests: it seals each request to the node,
// posts it, and accepts a reply only as the space client does: status 200, version 3, the
// request's own ID, the expected node ID, the request hash it computes itself and a valid
// signature by that node. Anything else is refused with the reason. Not part of the library.
//
// Thread safety: one call at a time; calls block on the executor (never call from its threads).

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"
#include "mesh/record/filesystem_types.h"
#include "runtime/runtime.h"

namespace qtb::authority::testing {

class RpcClient {
 public:
  // base_url: "http://127.0.0.1:<port>"; node: the coordinator as the descriptor lists it.
  RpcClient(Executor ex, std::string base_url, record::FilesystemNode node);

  // Posts body to path as it stands (for refusals before opening).
  Result<http::ClientResponse> Post(std::string_view path, std::string body,
                                    std::string content_type = "application/json");
  // Posts a multipart body made by the caller.
  Result<http::ClientResponse> PostSource(std::string_view path,
                                          std::shared_ptr<http::BodySource> body,
                                          std::string content_type);

  // Seals request for the rpc route, posts it and checks the reply.
  Result<record::FilesystemReply> Call(const record::FilesystemRequest& request);
  // Seals request for the stage route and posts it as the form the space client sends: the
  // sealed request part, then (when given) the payload part.
  Result<record::FilesystemReply> Stage(const record::FilesystemRequest& request,
                                        std::optional<std::string> payload);

  // The acceptance check on an answer to request.
  static Result<record::FilesystemReply> Accept(const http::ClientResponse& answer,
                                                const record::FilesystemRequest& request,
                                                std::string_view node_id);

  const record::FilesystemNode& node() const { return node_; }

 private:
  Executor ex_;
  std::string base_url_;
  record::FilesystemNode node_;
  std::shared_ptr<http::Client> client_;
};

// "ok" and the result's JSON, or "<code>: <detail>" for a reply that carries an error, or
// "refused: <reason>" when the reply was not accepted.
std::string Outcome(const Result<record::FilesystemReply>& reply);

}  // namespace qtb::authority::testing
