/*
 * Sends sealed requests to one coordinator node over HTTP and turns its answers into checked
 * replies. A call seals the request for its route, posts it while blocking the calling thread, and
 * passes the answer with the same request to the acceptance check, which ties the reply to that
 * request and node. The raw posting methods skip both sealing and checking, so tests can send
 * malformed bodies and look at the bare response.
 */
#include "mesh/authority/testing/rpc_client.h"

#include <utility>

#include "http/multipart.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/filesystem_transport.h"
#include "runtime/testing/block_on.h"

namespace qtb::authority::testing {

RpcClient::RpcClient(Executor ex, std::string base_url, record::FilesystemNode node)
    : ex_(std::move(ex)), base_url_(std::move(base_url)), node_(std::move(node)) {
  http::ClientSettings settings;
  settings.timeout = std::chrono::seconds(60);
  // value() is taken without a check: a client that cannot be made is a broken test set-up, not a
  // result to report.
  client_ = http::Client::Make(ex_, settings).value();
}

Result<http::ClientResponse> RpcClient::Post(std::string_view path, std::string body,
                                             std::string content_type) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(path);
  request.headers.Set("Content-Type", std::move(content_type));
  request.body = std::move(body);
  // The context has no deadline of its own; the client's 60-second timeout and the bounded wait
  // limit the call.
  return qtb::testing::BoundedBlockOn(ex_, client_->Do(Context(), std::move(request)));
}

Result<http::ClientResponse> RpcClient::PostSource(std::string_view path,
                                                   std::shared_ptr<http::BodySource> body,
                                                   std::string content_type) {
  http::ClientRequest request;
  request.method = "POST";
  request.url = base_url_ + std::string(path);
  request.headers.Set("Content-Type", std::move(content_type));
  request.body_source = std::move(body);
  return qtb::testing::BoundedBlockOn(ex_, client_->Do(Context(), std::move(request)));
}

Result<record::FilesystemReply> RpcClient::Call(const record::FilesystemRequest& request) {
  // The request is sealed for the short route "/rpc", while the URL below carries the full path.
  // The two have to name the same operation, as in Stage with "/stage".
  auto sealed = record::filesystemSealRequest(node_, "/rpc", request);
  if (!sealed) return Fail(sealed.error());
  auto answer = Post("/api/mesh/v3/fs/rpc", std::move(*sealed));
  if (!answer) return Fail(answer.error());
  return Accept(*answer, request, node_.id);
}

Result<record::FilesystemReply> RpcClient::Stage(const record::FilesystemRequest& request,
                                                 std::optional<std::string> payload) {
  auto sealed = record::filesystemSealRequest(node_, "/stage", request);
  if (!sealed) return Fail(sealed.error());
  http::MultipartWriter form;
  form.AddField("request", std::move(*sealed));
  // Without a payload the form has no such part at all; an empty string still adds a part, with no
  // bytes in it.
  if (payload) {
    form.AddFile("payload", "chunk", "application/octet-stream",
                 http::StringSource(std::move(*payload)));
  }
  auto answer = PostSource("/api/mesh/v3/fs/stage", form.Finish(), form.ContentType());
  if (!answer) return Fail(answer.error());
  return Accept(*answer, request, node_.id);
}

Result<record::FilesystemReply> RpcClient::Accept(const http::ClientResponse& answer,
                                                  const record::FilesystemRequest& request,
                                                  std::string_view node_id) {
  if (answer.status != 200) {
    // The body goes into the message because a refusal at this level is not read as a signed
    // reply, and its text is what tells a test why.
    return Fail("status " + std::to_string(answer.status) + " " + answer.body);
  }
  // The hash is computed from the request as sent, never taken from the node.
  auto reply = record::VerifyReply(answer.body, request, node_id);
  if (!reply) return Fail(reply.error().message + ": " + answer.body);
  return std::move(*reply);
}

std::string Outcome(const Result<record::FilesystemReply>& reply) {
  if (!reply) return "refused: " + reply.error().message;
  // Either field alone marks an error. A reply with code "x" and no detail gives "x: ", one with
  // only the detail "y" gives ": y".
  if (!reply->code.empty() || !reply->detail.empty()) return reply->code + ": " + reply->detail;
  return "ok " + reply->result.text;
}

}  // namespace qtb::authority::testing
