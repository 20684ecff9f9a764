// The peer transport under a network layer: which way a request goes (direct or through a
// relay), the destination's proof of membership before anything is sent in a private network,
// the request's signature for that destination, and the relay fall-back.
//
// Every caller's body is in memory (ClientRequest::body), so a request can always be sent again
// through a relay; only a streamed body (body_source) cannot, and then the retry is refused.

#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/relay_url.h"
#include "base/url.h"
#include "mesh/peer/network.h"
#include "mesh/peer/peer.h"
#include "meshnet/http_auth.h"

namespace qtb::peer {

namespace {

constexpr std::string_view kRelayRoutePrefix = "/quintarbloom/p/";

// The relay parts of a request URL whose path is a relay peer URL's path followed by a route.
struct RelayRoute {
  bool ok = false;
  std::string relay;       // the relay base
  std::string network;     // as in the path
  std::string peer;        // as in the path
  std::size_t prefix = 0;  // length of "/quintarbloom/p/<network>/<peer>" in the path
};

RelayRoute RelayRequest(const Url& url) {
  RelayRoute route;
  std::string_view path = url.path;
  if (!path.starts_with(kRelayRoutePrefix)) return route;
  std::string_view rest = path.substr(kRelayRoutePrefix.size());
  const std::size_t first = rest.find('/');
  if (first == std::string_view::npos) return route;
  const std::size_t second = rest.find('/', first + 1);
  if (second == std::string_view::npos) return route;
  const std::string network(rest.substr(0, first));
  const std::string peer(rest.substr(first + 1, second - first - 1));
  PeerURL parsed = ParsePeerURL(url.scheme + "://" + url.Authority() +
                                std::string(kRelayRoutePrefix) + network + "/" + peer);
  if (!parsed.ok) return route;
  route.ok = true;
  route.relay = std::move(parsed.relay);
  route.network = std::move(parsed.network);
  route.peer = std::move(parsed.peer);
  route.prefix = kRelayRoutePrefix.size() + second;
  return route;
}

std::string DirectOrigin(const Url& url) { return url.scheme + "://" + url.Authority(); }

// What the destination sees behind a relay: the route alone (query kept). Direct: the URL as is.
std::string SigningURL(const Url& url, const RelayRoute& route) {
  if (!route.ok) return url.String();
  std::string out = DirectOrigin(url) + url.path.substr(route.prefix);
  if (url.has_query) out += "?" + url.query;
  return out;
}

// Signs request for member as the destination will see it: behind a relay the signature covers
// the route without the relay's prefix.
Result<> SignFor(http::ClientRequest& request, const Url& url, const RelayRoute& route,
                 const meshnet::RequestSigner& signer, std::string_view member) {
  http::ClientRequest signing = request;
  signing.url = SigningURL(url, route);
  if (auto ok = meshnet::SignClientRequest(signing, signer, member); !ok) return ok;
  request.headers = std::move(signing.headers);
  return {};
}

// The caller's request addressed to the same route behind relay_url (a relay peer URL).
http::ClientRequest ThroughRelay(http::ClientRequest request, const Url& url,
                                 const std::string& relay_url) {
  request.url = relay_url + url.RequestTarget();
  return request;
}

class NetworkTransport final : public PeerTransport {
 public:
  NetworkTransport(Peer& peer, std::unique_ptr<PeerTransport> plain)
      : peer_(peer), plain_(std::move(plain)) {}

  Task<Result<http::ClientResponse>> RoundTrip(Context ctx, http::ClientRequest request,
                                               RoundTripOptions options) override {
    std::shared_ptr<NetworkLayer> layer = peer_.network();
    if (!layer || layer->disabled()) {
      co_return co_await plain_->RoundTrip(std::move(ctx), std::move(request), std::move(options));
    }
    co_return co_await peer_.NetworkRoundTrip(std::move(ctx), std::move(layer), std::move(request),
                                              std::move(options));
  }

 private:
  Peer& peer_;
  const std::unique_ptr<PeerTransport> plain_;
};

}  // namespace

std::unique_ptr<PeerTransport> MakeNetworkTransport(Peer& peer,
                                                    std::unique_ptr<PeerTransport> plain) {
  return std::make_unique<NetworkTransport>(peer, std::move(plain));
}

Task<Result<http::ClientResponse>> Peer::NetworkRoundTrip(Context ctx,
                                                          std::shared_ptr<NetworkLayer> layer,
                                                          http::ClientRequest request,
                                                          RoundTripOptions options) {
  if (!layer->direct()) co_return Fail(layer->client_error());
  if (options.max_response_body && !request.max_response_body) {
    request.max_response_body = options.max_response_body;
  }
  Result<Url> url = ParseUrl(request.url);
  if (!url) co_return Fail(std::move(url.error()));
  const RelayRoute route = RelayRequest(*url);
  std::string target = options.peer_id;
  std::string origin;
  if (route.ok) {
    // Refused before any connection: a relay would carry it to a peer of another network.
    if (route.network != layer->network_id()) {
      co_return Fail(Code::kPermission, "peer belongs to a different network");
    }
    target = route.peer;
    origin = RelayPeerURL(route.relay, route.network, route.peer);
  } else {
    origin = DirectOrigin(*url);
    if (target.empty()) {
      ReaderLock lock(&mu_);
      auto known = known_.find(origin);
      if (known != known_.end()) target = known->second.id;
    }
  }

  http::ClientRequest work = request;
  if (layer->private_network()) {
    Result<std::string> member = co_await VerifyMember(ctx, layer, origin, target);
    if (!member) {
      if (!route.ok && IsHex32(target)) {
        std::string relayed = layer->RelayURLFor(target);
        if (!relayed.empty()) {
          http::ClientRequest retry = ThroughRelay(std::move(request), *url, relayed);
          co_return co_await NetworkRoundTrip(std::move(ctx), std::move(layer), std::move(retry),
                                              std::move(options));
        }
      }
      co_return Fail(std::move(member.error()));
    }
    if (auto ok = SignFor(work, *url, route, layer->signer(), *member); !ok) {
      co_return Fail(std::move(ok.error()));
    }
    target = *member;
  }

  if (route.ok) co_return co_await layer->relay()->Do(std::move(ctx), std::move(work));

  Result<http::ClientResponse> direct = co_await layer->direct()->Do(ctx, std::move(work));
  if (direct && direct->status != 503) co_return direct;
  if (!IsHex32(target)) co_return direct;
  std::string relayed = layer->RelayURLFor(target);
  if (relayed.empty()) co_return direct;
  if (request.body_source) {
    co_return Fail(Code::kUnavailable,
                   "peer request cannot be retried safely: " +
                       (direct ? std::string("HTTP 503") : direct.error().message));
  }
  // Sent afresh: verified and signed for the relay route with a new nonce.
  http::ClientRequest retry = ThroughRelay(std::move(request), *url, relayed);
  co_return co_await NetworkRoundTrip(std::move(ctx), std::move(layer), std::move(retry),
                                      std::move(options));
}

Task<Result<std::string>> Peer::VerifyMember(Context ctx, std::shared_ptr<NetworkLayer> layer,
                                             std::string origin, std::string expected) {
  if (auto cached = layer->CachedMember(origin, expected)) co_return std::move(*cached);
  const bool via_relay = ParsePeerURL(origin).ok;
  http::ClientRequest info;
  info.method = "GET";
  info.url = origin + std::string(meshnet::kInfoPath);
  // An over-long answer is judged here, as a failed proof, not as the client's limit error.
  info.max_response_body = kMaxMemberInfo;
  info.keep_oversized_status = true;
  {
    Result<Url> url = ParseUrl(info.url);
    if (!url) co_return Fail(std::move(url.error()));
    // The one request allowed before the destination is known.
    if (auto ok = SignFor(info, *url, RelayRequest(*url), layer->signer(), "*"); !ok) {
      co_return Fail(std::move(ok.error()));
    }
  }
  http::Client* client = via_relay ? layer->relay() : layer->direct();
  Context call = ctx.WithTimeout(kVerifyTimeout);
  Result<http::ClientResponse> reply = co_await client->Do(call, std::move(info));
  call.Cancel();
  if (!reply) co_return Fail(std::move(reply.error()));
  PeerInfo announced;
  const bool proved = reply->status == 200 && !reply->body_over_limit &&
                      json::ReadInto(reply->body, announced) && Valid(announced) &&
                      AcceptNetworkInfo(origin, announced) &&
                      (expected.empty() || announced.id == expected);
  if (!proved) co_return Fail(Code::kPermission, std::string(kNotMember));
  layer->RememberMember(origin, announced.id);
  co_return std::move(announced.id);
}

}  // namespace qtb::peer
