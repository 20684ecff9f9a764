#include "mesh/peer/net/network.h"

#include <string_view>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/relay_url.h"
#include "base/url.h"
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
// the route without the relay's prefix. The body is read where it lies.
Result<> SignFor(http::ClientRequest& request, const Url& url, const RelayRoute& route,
                 const meshnet::RequestSigner& signer, std::string_view member) {
  return meshnet::SignClientRequest(request, signer, member, SigningURL(url, route),
                                    AsBytes(request.body));
}

// The caller's request addressed to the same route behind relay_url (a relay peer URL).
http::ClientRequest ThroughRelay(http::ClientRequest request, const Url& url,
                                 const std::string& relay_url) {
  request.url = relay_url + url.RequestTarget();
  return request;
}

class NetworkTransport final : public PeerTransport {
 public:
  NetworkTransport(Network& network, std::unique_ptr<PeerTransport> plain)
      : network_(network), plain_(std::move(plain)) {}

  Task<Result<http::ClientResponse>> RoundTrip(Context ctx, http::ClientRequest request,
                                               RoundTripOptions options) override {
    std::shared_ptr<NetworkLayer> layer = network_.layer();
    if (!layer || layer->disabled()) {
      co_return co_await plain_->RoundTrip(std::move(ctx), std::move(request), std::move(options));
    }
    co_return co_await network_.RoundTrip(std::move(ctx), std::move(layer), std::move(request),
                                          std::move(options));
  }

 private:
  Network& network_;
  const std::unique_ptr<PeerTransport> plain_;
};

}  // namespace

Task<Result<http::ClientResponse>> Network::RoundTrip(Context ctx,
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
    if (target.empty()) target = env_.known_id(origin);
  }

  // The request as sent now. Its body is copied only when a relay may have to carry the same
  // request afterwards (a direct attempt that fails or answers 503); else it is moved.
  std::string body = std::move(request.body);
  http::ClientRequest work = request;
  request.body.clear();
  // In a private network the destination's ID is known after its proof, so a fall-back is
  // possible whatever the caller named.
  const bool may_fall_back = !route.ok && (IsHex32(target) || layer->private_network()) &&
                             !layer->policy().RelayList().empty();
  if (may_fall_back) {
    work.body = body;
    request.body = std::move(body);
  } else {
    work.body = std::move(body);
  }
  if (layer->private_network()) {
    Result<std::string> member = co_await VerifyMember(ctx, layer, origin, target);
    if (!member) {
      if (!route.ok && IsHex32(target)) {
        std::string relayed = layer->RelayURLFor(target);
        if (!relayed.empty()) {
          http::ClientRequest retry = ThroughRelay(std::move(request), *url, relayed);
          co_return co_await RoundTrip(std::move(ctx), std::move(layer), std::move(retry),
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
  co_return co_await RoundTrip(std::move(ctx), std::move(layer), std::move(retry),
                               std::move(options));
}

Task<Result<std::string>> Network::VerifyMember(Context ctx, std::shared_ptr<NetworkLayer> layer,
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
                      AcceptInfo(origin, announced) &&
                      (expected.empty() || announced.id == expected);
  if (!proved) co_return Fail(Code::kPermission, std::string(kNotMember));
  layer->RememberMember(origin, announced.id);
  co_return std::move(announced.id);
}

// ---- The component ------------------------------------------------------------------------------

namespace {

std::string TrimTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

Network::Network(NetworkEnv env, std::string url)
    : env_(std::move(env)),
      own_id_(env_.identity.PublicHex()),
      url_(TrimTrailingSlashes(std::move(url))),
      transport_(std::make_unique<NetworkTransport>(*this, MakeDirectTransport(env_.executor))) {}

Network::~Network() { CloseBlocking(); }

std::string Network::url() const {
  ReaderLock lock(&mu_);
  return url_;
}

void Network::SetURL(std::string url) {
  WriterLock lock(&mu_);
  url_ = std::move(url);
}

std::shared_ptr<NetworkLayer> Network::layer() const {
  ReaderLock lock(&mu_);
  return layer_;
}

std::pair<std::string, std::shared_ptr<NetworkLayer>> Network::Current() const {
  ReaderLock lock(&mu_);
  return {url_, layer_};
}

std::optional<meshnet::Policy> Network::Policy() const {
  auto current = layer();
  if (!current) return std::nullopt;
  return current->policy();
}

std::shared_ptr<NetworkLayer> Network::Make(meshnet::Policy normalized) const {
  NetworkLayer::Env env;
  env.executor = env_.executor;
  env.clock = env_.clock;
  return NetworkLayer::Make(std::move(normalized), env_.identity, std::move(env), env_.routes,
                            env_.hooks);
}

std::pair<std::shared_ptr<NetworkLayer>, bool> Network::Swap(std::shared_ptr<NetworkLayer> layer) {
  WriterLock lock(&mu_);
  // A closed network keeps the layer it closed: a later one would never run, and requests still
  // arriving are answered under the policy the node closed with.
  if (closed_) return {nullptr, true};
  // A peer advertised through a relay keeps being reachable there: its URL follows the new
  // policy's first relay and network.
  PeerURL advertised = ParsePeerURL(url_);
  const auto& relays = layer->policy().RelayList();
  if (advertised.ok && advertised.peer == own_id_ && !layer->disabled() && !relays.empty()) {
    url_ = RelayPeerURL(relays.front(), layer->network_id(), own_id_);
  }
  std::shared_ptr<NetworkLayer> old = std::exchange(layer_, std::move(layer));
  return {std::move(old), closed_};
}

Result<> Network::Install(const meshnet::Policy& policy) {
  if (auto ok = policy.Validate(); !ok) return ok;
  meshnet::Policy normalized = policy.Normalized();
  if (!env_.policy_path.empty()) {
    if (auto ok =
            store::atomicFile(*env_.disk, env_.policy_path, meshnet::PolicyFileText(normalized));
        !ok) {
      return ok;
    }
  }
  auto layer = Make(std::move(normalized));
  auto [old, closed] = Swap(layer);
  (void)old;  // Opening: there is none.
  if (closed) return Fail(Code::kUnavailable, "peer is closed");
  layer->Start();
  return {};
}

Task<Result<>> Network::Configure(meshnet::Policy policy) {
  // Held until the new loops run: overlapping calls would otherwise install one policy and leave
  // another in the file, and a restart would bring back the wrong network or key.
  Result<AsyncMutex::Guard> guard = co_await configure_mu_.Lock(Context());
  if (!guard) co_return Fail(std::move(guard.error()));
  if (auto ok = policy.Validate(); !ok) co_return ok;
  meshnet::Policy normalized = policy.Normalized();
  if (!env_.policy_path.empty()) {
    const std::string text = meshnet::PolicyFileText(normalized);
    auto write = [this, &text] { return store::atomicFile(*env_.disk, env_.policy_path, text); };
    Result<> written = co_await RunBlocking(*env_.blocking, write);
    if (!written) co_return written;
  }
  auto layer = Make(std::move(normalized));
  auto [old, closed] = Swap(layer);
  if (old) co_await old->Close();
  if (closed) {
    co_await layer->Close();
    co_return Fail(Code::kUnavailable, "peer is closed");
  }
  layer->Start();
  co_return Result<>{};
}

Task<void> Network::Close() {
  std::shared_ptr<NetworkLayer> current;
  {
    WriterLock lock(&mu_);
    closed_ = true;
    current = layer_;
  }
  if (current) co_await current->Close();
}

void Network::CloseBlocking() {
  if (auto current = layer()) current->CloseBlocking();
}

NetworkReport Network::Status() const {
  auto current = layer();
  NetworkReport report;
  report.default_relay = std::string(meshnet::DefaultRelay());
  report.connected_relays.emplace();
  if (!current) {
    report.mode = std::string(meshnet::kModeDisabled);
    report.relays.emplace();
    return report;
  }
  const meshnet::Policy& policy = current->policy();
  report.mode = policy.mode;
  report.network_id = current->network_id();
  if (!policy.RelayList().empty()) report.relays = policy.RelayList();
  NetworkLayer::Status status = current->status();
  report.connected_relays = std::move(status.connected);
  report.discovered_peers = status.discovered;
  report.error.text = json::Write(status.last_error);
  return report;
}

bool Network::AcceptInfo(std::string_view address, const PeerInfo& info) const {
  PeerURL relayed = ParsePeerURL(address);
  if (relayed.ok && relayed.peer != info.id) return false;
  auto current = layer();
  if (current && current->private_network()) {
    return info.network == current->network_id() &&
           meshnet::VerifyMember(info.network, info.id, info.membership);
  }
  return info.network.empty();
}

}  // namespace qtb::peer
