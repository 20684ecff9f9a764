/*
 * Signs outgoing requests and puts a membership check in front of a server's dispatch. The
 * incoming check has two stages: the head is verified when the dispatch picks a route, and the
 * body's digest when that route's handler is called. The result of the first stage travels to the
 * second inside the wrapped handler, while the guard and its ready-made refusal are shared by all
 * requests.
 */
#include "meshnet/http_auth.h"

#include <algorithm>
#include <utility>

#include "base/url.h"

namespace qtb::meshnet {
namespace {

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give an empty view; the view points into headers.
std::string_view FirstValue(const http::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers.fields()) {
    if (http::EqualFold(key, name)) return value;
  }
  return {};
}

http::Response DefaultRefusal() { return http::Response::Detail(403, kMembershipRequired); }

// The guard as the dispatch keeps it: its refusal made once, as a route and as an answer.
struct SharedGuard {
  MembershipGuard guard;
  std::shared_ptr<const http::Response> refusal;
  http::Route refusal_route;
};

// The route's handler behind the body check. Parameters by value: the coroutine outlives the
// dispatch that made it.
Task<http::Response> CheckBodyThenServe(std::shared_ptr<const SharedGuard> shared, CheckedHead head,
                                        std::shared_ptr<const http::Handler> handler,
                                        http::Request request) {
  const MembershipGuard& guard = shared->guard;
  // The digest is taken before the request is moved into the real handler, which therefore never
  // sees a body that failed the check.
  if (auto ok = guard.auth->VerifyBody(head, BodyDigest::Of(AsBytes(request.body))); !ok) {
    if (guard.on_refusal) guard.on_refusal(ok.error());
    co_return *shared->refusal;
  }
  co_return co_await (*handler)(std::move(request));
}

}  // namespace

RequestView ViewOf(const http::Request& request) {
  return RequestView{
      request.method, request.path, request.query,
      [&request](std::string_view name) { return FirstValue(request.headers, name); }};
}

Result<> SignClientRequest(http::ClientRequest& request, const RequestSigner& signer,
                           std::string_view target) {
  return SignClientRequest(request, signer, target, request.url, AsBytes(request.body));
}

Result<> SignClientRequest(http::ClientRequest& request, const RequestSigner& signer,
                           std::string_view target, std::string_view signed_url, ByteView body) {
  auto url = ParseUrl(signed_url);
  if (!url) return Fail(std::move(url.error()));
  // The path and query exactly as the client will put them in the request line.
  std::string path = url->path.empty() ? "/" : url->path;
  RequestView view{request.method, path, url->query,
                   [&request](std::string_view name) { return FirstValue(request.headers, name); }};
  // All headers are produced before the first is set, so a failed signing leaves the request
  // unchanged.
  auto headers = signer.Sign(view, body, target);
  if (!headers) return Fail(std::move(headers.error()));
  for (auto& h : *headers) request.headers.Set(std::move(h.name), std::move(h.value));
  return {};
}

http::Dispatch RequireMembership(MembershipGuard guard, http::Dispatch next) {
  return RequireMembership(std::move(guard), std::move(next), DefaultRefusal());
}

http::Dispatch RequireMembership(MembershipGuard guard, http::Dispatch next,
                                 http::Response refusal) {
  // Filled in through a mutable pointer, then handed out only as const, since concurrent requests
  // read the same object.
  auto made = std::make_shared<SharedGuard>();
  made->refusal = std::make_shared<const http::Response>(std::move(refusal));
  made->guard = std::move(guard);
  // A body limit of zero: a refused request's body is not read.
  made->refusal_route.handler = std::make_shared<const http::Handler>(
      [refusal = made->refusal](http::Request) -> Task<http::Response> { co_return *refusal; });
  made->refusal_route.body_limit = 0;
  // With a limit of zero, a request that carries a body is over the limit, so this answer has to
  // match the one the handler gives.
  made->refusal_route.too_large = made->refusal;
  std::shared_ptr<const SharedGuard> shared = std::move(made);
  return [shared, next = std::move(next)](const http::Request& head) -> http::Route {
    const MembershipGuard& g = shared->guard;
    auto checked = g.auth->VerifyHead(ViewOf(head), g.network_id, g.own_peer_id);
    if (!checked) {
      if (g.on_refusal) g.on_refusal(checked.error());
      return shared->refusal_route;
    }
    // Routing happens only after the head has passed, so a refused sender can't learn which routes
    // exist.
    http::Route route = next(head);
    // A public request has no signed body to check, so the route keeps its own handler and limit.
    if (checked->is_public) return route;
    http::Route guarded;
    // The smaller limit wins and brings its own answer: over the signing cap the sender gets the
    // refusal, over a tighter route limit the route's own too_large.
    if (route.body_limit > kMaxSignedBody) {
      guarded.body_limit = kMaxSignedBody;
      guarded.too_large = shared->refusal;
    } else {
      guarded.body_limit = route.body_limit;
      guarded.too_large = route.too_large;
    }
    // A plain lambda that returns the coroutine's task: shared, head and handler are copied into
    // the coroutine's parameters, so the task doesn't depend on this closure staying alive.
    guarded.handler = std::make_shared<const http::Handler>(
        [shared, head = std::move(*checked), handler = route.handler](http::Request request) {
          return CheckBodyThenServe(shared, head, handler, std::move(request));
        });
    return guarded;
  };
}

}  // namespace qtb::meshnet
