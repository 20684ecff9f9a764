// The client end of the filesystem RPC: authority choice, certificate discovery, signed requests,
// one sealed round trip and the call with failover.

#include <set>
#include <utility>

#include "base/encoding.h"
#include "base/url.h"
#include "mesh/record/filesystem_transport.h"
#include "mesh/space/client.h"
#include "meshnet/policy.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

constexpr std::string_view kNoAuthority =
    "no filesystem authority is reachable with an owner certificate; configure a trusted "
    "authority before creating a space";

Error Unavailable(std::string detail) {
  return FilesystemError(Code::kUnavailable, std::move(detail));
}

// The members of a "spec" answer that discovery reads: the space, absent when unregistered.
struct SpecAnswer {
  std::optional<record::FilesystemSpace> space;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("space", self.space);
  }
};

// The first 12 digits of a node ID, for log lines.
std::string_view Short(std::string_view id) { return id.substr(0, 12); }

}  // namespace

record::FilesystemRequest Client::FilesystemRequest(std::string_view operation,
                                                    json::Raw arguments) const {
  record::FilesystemRequest request;
  request.version = record::kFilesystemVersion;
  const crypto::Key32 nonce = crypto::RandomKey();
  request.id = crypto::digest(ByteView(nonce));
  request.operation = std::string(operation);
  request.capability = key_.capability;
  request.arguments = std::move(arguments);
  // The signature crypto::sign(seed, request) makes, by the key made once.
  request.signature = Base64URLEncode(signer_.Sign(json::Canonical(request)));
  return request;
}

Task<Result<json::Raw>> Client::FilesystemRoundTrip(Context ctx, const record::FilesystemNode& node,
                                                    const record::FilesystemRequest& request,
                                                    std::string_view route,
                                                    std::string_view content_type,
                                                    std::string body) {
  return Exchange(std::move(ctx), node, request, route, content_type, std::move(body), nullptr);
}

Task<Result<json::Raw>> Client::FilesystemStageRoundTrip(Context ctx,
                                                         const record::FilesystemNode& node,
                                                         const record::FilesystemRequest& request,
                                                         std::string content_type,
                                                         std::shared_ptr<http::BodySource> body) {
  std::string none;  // The form is the body (no temporaries inside an awaited call: g++ 12).
  co_return co_await Exchange(std::move(ctx), node, request, record::kRouteStage, content_type,
                              std::move(none), std::move(body));
}

Task<Result<json::Raw>> Client::Exchange(Context ctx, const record::FilesystemNode& node,
                                         const record::FilesystemRequest& request,
                                         std::string_view route, std::string_view content_type,
                                         std::string body,
                                         std::shared_ptr<http::BodySource> source) {
  // 1. The body: sealed afresh for this node and route (unless the caller sealed it for this
  // node already), or the caller's stage form.
  if (route == record::kRouteRPC && body.empty() && source == nullptr) {
    auto sealed = record::filesystemSealRequest(node, route, request);
    if (!sealed) co_return Fail(sealed.error());
    body = std::move(*sealed);
  }
  // 2. The address and the client.
  const std::string address = peer_.FilesystemURL(node.id, node.url);
  http::ClientRequest exchange;
  exchange.method = "POST";
  exchange.url = address + std::string(kFilesystemPath) + std::string(route);
  if (auto url = ParseUrl(exchange.url); !url) co_return Fail(url.error());
  exchange.headers.Set("Content-Type", std::string(content_type));
  exchange.body = std::move(body);
  exchange.body_source = std::move(source);
  exchange.max_response_body = kMaxReplyBody;
  exchange.keep_oversized_status = true;
  if (env_->hooks.before_exchange) env_->hooks.before_exchange(node, route, request.operation);

  // 3. Send, bounded per exchange.
  Context bounded = ctx.WithTimeout(env_->options().exchange_timeout);
  const auto policy = peer_.NetworkPolicy();
  // (No co_await inside a conditional expression: g++ 12 destroys its temporaries twice.)
  Result<http::ClientResponse> answer = Fail("no exchange");
  if (!policy || policy->mode == meshnet::kModeDisabled) {
    answer = co_await env_->http().Do(bounded, std::move(exchange));
  } else {
    peer::RoundTripOptions options;
    options.peer_id = node.id;
    options.max_response_body = kMaxReplyBody;
    answer = co_await peer_.transport().RoundTrip(bounded, std::move(exchange), options);
  }
  bounded.Cancel();
  if (!answer) {
    // A reply over the bound is an untrusted answer like any other: the next node may give one
    // that can be believed, and a commit that one node may have accepted stays journaled.
    if (answer.error().code == Code::kLimit) {
      co_return Fail(Unavailable("filesystem reply exceeds its bounded size"));
    }
    // 4. The exchange itself failed.
    co_return Fail(Unavailable("filesystem coordinator transport is unavailable"));
  }
  // 5. Any status but 200, redirects included.
  if (answer->status != 200) {
    co_return Fail(
        Unavailable("filesystem coordinator returned HTTP " + std::to_string(answer->status)));
  }
  // 6. The bound on the body.
  if (answer->body_over_limit || answer->body.size() > kMaxReplyBody) {
    co_return Fail(Unavailable("filesystem reply exceeds its bounded size"));
  }
  // 7. The reply must name this request and this node, and be signed by the node.
  auto reply = record::VerifyReply(answer->body, request, node.id);
  if (!reply) {
    env_->Log("filesystem coordinator " + std::string(Short(node.id)) +
              " sent an unverifiable reply: " + reply.error().message);
    co_return Fail(Unavailable("filesystem reply failed pinned identity or request verification"));
  }
  // 8. The coordinator's answer.
  if (reply->code.empty()) co_return std::move(reply->result);
  Code code = Code::kInvalid;
  (void)CodeFromName(reply->code, &code);
  co_return Fail(FilesystemError(code, std::move(reply->detail)));
}

Task<Result<json::Raw>> Client::FilesystemCall(Context ctx, record::FilesystemRequest request) {
  return FilesystemCallSealed(std::move(ctx), std::move(request), "", "");
}

Task<Result<json::Raw>> Client::FilesystemCallSealed(Context ctx, record::FilesystemRequest request,
                                                     std::string first_node_id,
                                                     std::string first_sealed) {
  auto descriptor = co_await FilesystemDescriptor(ctx);
  if (!descriptor) co_return Fail(descriptor.error());
  const auto& nodes = descriptor->Nodes();
  if (nodes.empty())
    co_return Fail(Unavailable("filesystem authority has no reachable coordinator"));
  std::optional<Error> last;
  for (const auto& node : nodes) {
    if (auto live = ctx.Check(); !live) co_return Fail(live.error());
    // A seal is used once: a node asked again gets a fresh one.
    std::string body;
    if (!first_sealed.empty() && node.id == first_node_id) body = std::exchange(first_sealed, "");
    auto result = co_await FilesystemRoundTrip(ctx, node, request, record::kRouteRPC,
                                               "application/json", std::move(body));
    if (result) co_return std::move(*result);
    if (record::filesystemErrorCode(result.error()) != "unavailable") {
      co_return Fail(result.error());
    }
    env_->Log("filesystem coordinator " + std::string(Short(node.id)) + " is unavailable for " +
              request.operation + ": " + result.error().message);
    last = result.error();
  }
  co_return Fail(*last);
}

Task<Result<record::FilesystemDescriptor>> Client::FilesystemDescriptor(Context ctx) {
  if (auto spec = Spec()) co_return spec->descriptor;
  // The node's own coordinator first, then what the node trusts; neither is remembered.
  if (auto trusted = peer_.TrustedAuthority()) co_return std::move(*trusted);
  auto found = co_await DiscoverFilesystemCertificate(std::move(ctx));
  if (!found) co_return Fail(found.error());
  if (!*found) co_return Fail(Unavailable(std::string(kNoAuthority)));
  auto spec = std::make_shared<const record::FilesystemSpec>(std::move((*found)->spec));
  SetSpec(spec);
  co_return spec->descriptor;
}

Task<Result<std::optional<json::Raw>>> Client::AskSpec(
    Context ctx, const record::FilesystemDescriptor& descriptor) {
  const record::FilesystemRequest request = FilesystemRequest(record::kOpSpec, json::Raw{"{}"});
  for (const auto& node : descriptor.Nodes()) {
    if (ctx.Done()) break;
    auto answer =
        co_await FilesystemRoundTrip(ctx, node, request, record::kRouteRPC, "application/json", "");
    if (answer) co_return std::optional<json::Raw>(std::move(*answer));
  }
  co_return std::optional<json::Raw>();
}

Task<Result<std::optional<record::FilesystemSpace>>> Client::DiscoverFilesystemCertificate(
    Context ctx) {
  Context bounded = ctx.WithTimeout(env_->options().discovery_timeout);
  const std::vector<peer::PeerInfo> peers = co_await peer_.DiscoverWith(bounded, false);
  std::set<std::string> tried;
  std::optional<record::FilesystemSpace> found;
  for (const auto& info : peers) {
    if (!info.filesystem || !record::Validate(*info.filesystem)) continue;
    if (!tried.insert(crypto::digest(crypto::canonical(*info.filesystem))).second) continue;
    auto answer = co_await AskSpec(bounded, *info.filesystem);
    if (!answer) {
      bounded.Cancel();
      co_return Fail(answer.error());
    }
    if (!*answer) continue;  // Every node failed: the next announcement.
    // The first node that answered decides for its descriptor.
    auto parsed = json::Read<SpecAnswer>((*answer)->text);
    if (!parsed || !parsed->space ||
        !crypto::same(parsed->space->spec.root, key_.capability.root) ||
        !record::Validate(parsed->space->spec)) {
      continue;
    }
    if (found && !crypto::same(found->spec, parsed->space->spec)) {
      bounded.Cancel();
      co_return Fail(FilesystemError(
          Code::kConflict,
          "owner certified multiple authorities; use an authority-bound space key"));
    }
    if (!found) found = std::move(*parsed->space);
  }
  bounded.Cancel();
  co_return found;
}

}  // namespace qtb::space
