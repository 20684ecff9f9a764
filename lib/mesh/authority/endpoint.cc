/*
 * Serves signed filesystem requests over HTTP on two routes, one for plain operations and one for
 * ciphertext uploads. Both handlers first open the sealed request with the host's id and seed;
 * until that succeeds, a failure is answered with a plain HTTP error. Afterwards the coordinator's
 * result, good or bad, goes back as a reply signed by the host. The upload route reads its
 * multipart body in sequence, so the signed request has to come before the payload it describes.
 */
#include "mesh/authority/endpoint.h"

#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "crypto/crypto.h"
#include "http/disposition.h"
#include "http/multipart.h"
#include "mesh/authority/operations.h"
#include "mesh/peer/http/response.h"
#include "mesh/record/filesystem_transport.h"

namespace qtb::authority {

namespace {

using record::FilesystemRequest;

constexpr std::string_view kInvalidRequest = "invalid signed filesystem request";
constexpr std::string_view kInvalidStage = "invalid ciphertext stage";
constexpr std::string_view kRequestFirst = "signed request must precede ciphertext";
constexpr std::string_view kInvalidStageRequest = "invalid signed ciphertext stage";

// The name of a form-data part; "" for a part of any other disposition.
std::string FormName(const http::Part& part) {
  auto disposition = http::ParseDisposition(part.headers.Get("Content-Disposition"));
  // A header that does not parse also gives "", which matches neither "request" nor "payload", so
  // the handlers refuse such a part.
  if (!disposition || disposition->type != "form-data") return "";
  return disposition->name;
}

// Cancels the operation's context when the handler returns, whatever way it returns.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context ctx) : ctx_(std::move(ctx)) {}
  // A copy would cancel the operation as soon as it was destroyed, while the handler is still at
  // work.
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;
  ~CancelOnExit() { ctx_.Cancel(); }

 private:
  Context ctx_;
};

}  // namespace

record::FilesystemReply MakeReply(const FilesystemRequest& request, const std::string& node_id,
                                  const crypto::Key32& seed, const Result<json::Raw>& outcome) {
  record::FilesystemReply reply;
  reply.id = request.id;
  // Ties the reply to the content of the request, which the id alone would not do.
  reply.request_hash = RequestHash(request);
  reply.node_id = node_id;
  if (!outcome) {
    reply.code = std::string(record::filesystemErrorCode(outcome.error()));
    reply.detail = outcome.error().message;
  } else if (outcome->empty() || !json::ValidText(*outcome)) {
    // A result the exact writer would have to alter is not signed as if it were the result.
    reply.code = std::string(CodeName(Code::kInvalid));
    reply.detail = "filesystem result cannot be encoded";
  } else {
    reply.result = *outcome;
  }
  // Signing comes last, since a field set afterwards would not be covered by the signature.
  reply.signature = crypto::sign(ByteView(seed), reply);
  return reply;
}

Endpoint::Endpoint(FilesystemCoordinator& coordinator)
    : coordinator_(coordinator),
      method_not_allowed_(peer::Fixed(peer::DetailAnswer(405, "signed filesystem POST required"))),
      not_found_(peer::Fixed(peer::DetailAnswer(404, "unknown filesystem operation"))) {
  // Both handlers capture this, so the endpoint has to stay at its address for as long as a route
  // it handed out may still be called.
  rpc_.handler = std::make_shared<const http::Handler>(
      [this](http::Request request) { return ServeRpc(std::move(request)); });
  rpc_.body_limit = kMaxRpcBody;
  // An oversized body gets the same status and text as a request that does not open.
  rpc_.too_large = std::make_shared<const http::Response>(peer::DetailAnswer(401, kInvalidRequest));
  stage_.handler = std::make_shared<const http::Handler>(
      [this](http::Request request) { return ServeStage(std::move(request)); });
  stage_.body_limit = kMaxStageBody;
  // Lets the handler read the upload piece by piece, so the request can be judged before the
  // ciphertext is taken in.
  stage_.streamed = true;
  stage_.too_large = std::make_shared<const http::Response>(peer::DetailAnswer(400, kInvalidStage));
}

http::Route Endpoint::Route(const http::Request& head) const {
  // The method is checked before the path, so a GET to an unknown path answers 405 and not 404.
  if (head.method != "POST") return method_not_allowed_;
  if (head.decoded_path == kRpcPath) return rpc_;
  if (head.decoded_path == kStagePath) return stage_;
  return not_found_;
}

http::Response Endpoint::Reply(const FilesystemRequest& request,
                               const Result<json::Raw>& outcome) const {
  const Host& host = coordinator_.host();
  // The status is 200 for failures too; the caller has to look at the code in the signed reply to
  // tell them apart.
  return peer::Answer(200, MakeReply(request, host.id, host.seed, outcome));
}

Task<http::Response> Endpoint::ServeRpc(http::Request request) {
  const Context op = coordinator_.OperationContext(request.ctx);
  const CancelOnExit cancel(op);
  const Host& host = coordinator_.host();
  auto opened =
      record::filesystemOpenRequest(request.body, kRpcRoute, host.id, ByteView(host.seed));
  if (!opened) co_return peer::DetailAnswer(401, kInvalidRequest);
  // Passed as a copy, because Execute takes the request by value and may move it away while Reply
  // still needs it for the id and hash.
  auto outcome = co_await coordinator_.Execute(op, *opened);
  co_return Reply(*opened, outcome);
}

Task<http::Response> Endpoint::ServeStage(http::Request request) {
  const Context op = coordinator_.OperationContext(request.ctx);
  const CancelOnExit cancel(op);
  auto boundary = http::MultipartBoundary(request.headers.Get("Content-Type"));
  if (!boundary) co_return peer::DetailAnswer(400, kInvalidStage);
  // A private network's membership check reads the body whole before the handler runs; the
  // route then hands it over in memory.
  std::shared_ptr<http::BodySource> body =
      request.body_source ? request.body_source : http::StringSource(std::move(request.body));
  http::MultipartReader reader(std::move(body), std::move(*boundary));

  auto first = co_await reader.Next();
  // Covers a read error, a body without parts and a first part of another name alike.
  if (!first || !*first || FormName(**first) != "request") {
    co_return peer::DetailAnswer(400, kRequestFirst);
  }
  // An envelope over the bound does not open; reading stops there.
  auto envelope = co_await http::ReadAll(*(*first)->body, record::kMaxFilesystemEnvelope);
  if (!envelope) co_return peer::DetailAnswer(400, kInvalidStageRequest);
  const Host& host = coordinator_.host();
  auto opened = record::filesystemOpenRequest(*envelope, kStageRoute, host.id, ByteView(host.seed));
  // Execute has no branch for staging and this route accepts nothing else, so each operation can
  // be reached by one route only.
  if (!opened || opened->operation != kOpStage) {
    co_return peer::DetailAnswer(400, kInvalidStageRequest);
  }

  // Opened: from here on every outcome is a signed reply.
  auto second = co_await reader.Next();
  if (!second || !*second || FormName(**second) != "payload") {
    co_return Reply(
        *opened, Fail(record::FilesystemError(Code::kInvalid, "one ciphertext payload required")));
  }
  // Held here and passed on as a copy, since the payload is still needed for draining after
  // ExecuteStage returns.
  std::shared_ptr<http::BodySource> payload = (*second)->body;
  auto outcome = co_await coordinator_.ExecuteStage(op, *opened, payload);
  // What staging left unread is read and dropped, so the answer follows the whole request.
  auto rest = co_await http::Discard(*payload);
  (void)rest;
  // A failed drain does not change the answer, as the outcome was settled before it.
  co_return Reply(*opened, outcome);
}

}  // namespace qtb::authority
