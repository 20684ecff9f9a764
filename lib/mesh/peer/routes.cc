// The peer's HTTP face: the route table of ServeHTTP and its handlers.

#include <charconv>
#include <utility>

#include "base/json.h"
#include "base/url.h"
#include "http/body.h"
#include "http/range.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/wire/feed.h"
#include "mesh/peer/wire/query.h"

namespace qtb::peer {
namespace {

constexpr std::string_view kFilesystemPrefix = "/api/mesh/v3/fs/";
constexpr std::string_view kPeerPrefix = "/api/mesh/v2";
constexpr std::string_view kObjectsPrefix = "/objects/";

void AddCors(http::Headers& headers) {
  headers.Set("Access-Control-Allow-Origin", "*");
  headers.Set("Access-Control-Allow-Headers", "Content-Type, X-QTB-Record");
  headers.Set("Access-Control-Allow-Methods", "GET,POST,OPTIONS");
  headers.Set("Cache-Control", "no-store");
}

http::Response WithCors(http::Response response) {
  AddCors(response.headers);
  return response;
}

// The route of a peer path: without the optional "/api/mesh/v2" prefix.
std::string_view RouteOf(std::string_view path) {
  if (path.size() > kPeerPrefix.size() - 1 && path.starts_with(kPeerPrefix)) {
    path.remove_prefix(kPeerPrefix.size());
  }
  return path;
}

bool IsChunkRoute(std::string_view route) {
  return route.starts_with(kObjectsPrefix) && route.size() > kObjectsPrefix.size();
}

http::Response NotFound() { return http::Response::Text(404, "404 page not found\n"); }

// A route whose answers, the over-limit one included, carry the CORS headers.
template <class F>
http::Route CorsRoute(F fn, std::size_t body_limit = 0,
                      http::Response too_large = http::Response::Detail(413, "too large")) {
  http::Route route;
  route.handler = std::make_shared<const http::Handler>(
      [fn = std::move(fn)](http::Request request) -> Task<http::Response> {
        co_return WithCors(co_await fn(std::move(request)));
      });
  route.body_limit = body_limit;
  route.too_large = std::make_shared<const http::Response>(WithCors(std::move(too_large)));
  return route;
}

// The one media type the policy route takes: "application/json", in any letter case, with or
// without parameters.
bool IsJsonMediaType(std::string_view content_type) {
  std::string_view type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  constexpr std::string_view kJson = "application/json";
  if (type.size() != kJson.size()) return false;
  for (std::size_t i = 0; i < type.size(); ++i) {
    char c = type[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kJson[i]) return false;
  }
  return true;
}

}  // namespace

bool IsLocalCaller(std::string_view remote) {
  auto split = SplitHostPort(remote);
  if (!split) return false;
  // Only an address counts: a name is never taken on trust, whatever it resolves to.
  return split->first != "localhost" && IsLoopbackHost(split->first);
}

bool LocalPolicyRequest(const http::Request& head) {
  // A page in a local browser reaches loopback too: a simple cross-origin POST (text/plain needs
  // no preflight) must not rewrite the policy. Browsers always send Origin on such requests (a
  // sandboxed page sends "null"); the node's own tools send JSON without one.
  return head.method == "POST" && IsLocalCaller(head.remote) && !head.headers.Has("Origin") &&
         IsJsonMediaType(head.headers.Get("Content-Type"));
}

struct Peer::Routes {
  http::Route filesystem_unconfigured =
      Fixed(DetailAnswer(503, "filesystem authority is not configured"));
  http::Route options;
  http::Route not_found;
  http::Route info;
  http::Route catalog_unavailable;
  http::Route catalog;
  http::Route announcement;
  http::Route ledger_page;
  http::Route ledger_changes;
  http::Route ledger_delta;
  http::Route records;
  http::Route chunk_upload;
  http::Route chunk;
  http::Route storage;
  http::Route policy;
  http::Route policy_refused;
};

void Peer::BuildRoutes() {
  auto routes = std::make_shared<Routes>();
  http::Response no_content;
  no_content.status = 204;
  routes->options = Fixed(WithCors(std::move(no_content)));
  routes->not_found = Fixed(WithCors(NotFound()));
  routes->catalog_unavailable =
      Fixed(WithCors(DetailAnswer(404, "placement requires an approved coordinator")));
  routes->catalog =
      CorsRoute([this](http::Request request) { return ServePlacement(std::move(request)); });
  routes->info = CorsRoute([this](http::Request) { return ServeInfo(); });
  routes->announcement =
      CorsRoute([this](http::Request request) { return ServeAnnouncement(std::move(request)); },
                kMaxAnnouncementBytes, DetailAnswer(400, "invalid peer announcement"));
  routes->ledger_page =
      CorsRoute([this](http::Request request) { return ServeLedgerPage(std::move(request)); });
  routes->ledger_changes =
      CorsRoute([this](http::Request request) { return ServeLedgerChanges(std::move(request)); });
  routes->ledger_delta =
      CorsRoute([this](http::Request request) { return ServeLedgerDelta(std::move(request)); },
                kMaxDeltaBody, DetailAnswer(400, "invalid metadata inventory"));
  routes->records =
      CorsRoute([this](http::Request request) { return ServeRecords(std::move(request)); },
                kMaxRecordsBody, DetailAnswer(400, "invalid metadata batch"));
  routes->chunk_upload =
      CorsRoute([this](http::Request request) { return ServeChunkUpload(std::move(request)); },
                kMaxChunkUpload, DetailAnswer(507, "ciphertext hash or length mismatch"));
  routes->chunk =
      CorsRoute([this](http::Request request) { return ServeChunk(std::move(request)); });
  routes->storage = CorsRoute([this](http::Request) { return ServeStorage(); });
  // The policy route carries no CORS headers: no browser page is meant to read or send it.
  routes->policy =
      http::MakeRoute([this](http::Request request) { return ServePolicy(std::move(request)); },
                      http::RouteOptions{kMaxPolicyBody, false,
                                         DetailAnswer(400, "invalid storage configuration")});
  routes->policy_refused = Fixed(DetailAnswer(403, "local storage configuration only"));
  routes_ = std::move(routes);
}

http::Route Peer::Route(const http::Request& head) {
  const std::string& path = head.decoded_path;
  if (path.starts_with(kFilesystemPrefix)) {
    if (coordinator_) return coordinator_->FilesystemRoute(head);
    return routes_->filesystem_unconfigured;
  }
  std::string_view route = RouteOf(path);
  // Ahead of the generic preflight answer: no preflight for the policy succeeds.
  if (route == "/policy") {
    return LocalPolicyRequest(head) ? routes_->policy : routes_->policy_refused;
  }
  if (head.method == "OPTIONS") return routes_->options;
  if (route == "/storage" && head.method == "GET") return routes_->storage;
  return PeerRoute(head, route);
}

http::Route Peer::PeerRoute(const http::Request& head, std::string_view route) {
  const std::string& method = head.method;
  if (method == "GET") {
    if (route == "/info") return routes_->info;
    if (route == "/catalog") return coordinator_ ? routes_->catalog : routes_->catalog_unavailable;
    if (route == "/ledger") {
      // "epoch" present, even empty, asks for the change feed instead of a page.
      if (QueryValue(head.query, "epoch")) return routes_->ledger_changes;
      return routes_->ledger_page;
    }
    if (IsChunkRoute(route)) return routes_->chunk;
  } else if (method == "HEAD") {
    if (IsChunkRoute(route)) return routes_->chunk;
  } else if (method == "POST") {
    if (route == "/peers") return routes_->announcement;
    if (route == "/records") return routes_->records;
    if (route == "/ledger") return routes_->ledger_delta;
    if (IsChunkRoute(route)) return routes_->chunk_upload;
  }
  // The catalog answers every other method as a node without a coordinator does.
  if (route == "/catalog") return routes_->catalog_unavailable;
  return routes_->not_found;
}

Task<http::Response> Peer::ServeInfo() {
  co_return co_await RunBlocking(*env_.blocking, [this] { return Answer(200, Info()); });
}

Task<http::Response> Peer::ServeStorage() {
  co_return co_await RunBlocking(*env_.blocking, [this] {
    StorageListing answer;
    answer.offer = Storage();
    // Within the bound readers apply: the own offer first, then learned ones while they fit.
    std::size_t size = json::Write(answer).size() + 1;
    for (auto& [id, offer] : KnownOffers()) {
      const std::size_t more = json::Write(offer).size() + 1;
      if (size + more > kMaxStorageAnswer) continue;
      size += more;
      answer.known.push_back(std::move(offer));
    }
    return Answer(200, answer);
  });
}

Task<http::Response> Peer::ServePolicy(http::Request request) {
  co_return co_await RunBlocking(*env_.blocking, [this, &request] {
    // Onto an empty policy: a body that leaves out "replicas" is refused, not defaulted.
    StoragePolicy policy;
    policy.replicas = 0;
    if (!json::ReadInto(request.body, policy) || !SetPolicy(policy)) {
      return DetailAnswer(400, "invalid storage configuration");
    }
    return JsonAnswer(200, "{\"ok\":true}");
  });
}

Task<http::Response> Peer::ServeAnnouncement(http::Request request) {
  PeerInfo announced;
  if (!json::ReadInto(request.body, announced) || !Valid(announced)) {
    co_return DetailAnswer(400, "invalid peer announcement");
  }
  if (!config_.disable_gossip) {
    if (announced.peers) {
      for (const auto& url : *announced.peers) {
        if (url == announced.url) continue;
        PeerInfo claim;
        claim.url = url;
        VerifyAdvertisement(claim);
      }
    }
    VerifyAdvertisement(announced);
  }
  co_return co_await ServeInfo();
}

Task<http::Response> Peer::ServeLedgerPage(http::Request request) {
  std::int64_t limit = kDefaultLedgerPage;
  if (auto text = QueryValue(request.query, "limit"); text && !text->empty()) {
    auto parsed = ParseDecimal(*text);
    if (!parsed || *parsed < 1 || *parsed > kMaxLedgerPage) {
      co_return DetailAnswer(400, "invalid page size");
    }
    limit = *parsed;
  }
  std::string after = QueryValue(request.query, "after").value_or("");
  co_return co_await RunBlocking(*env_.blocking, [this, &after, limit] {
    return JsonAnswer(200, LedgerPageText(store_->Ledger(after, limit)));
  });
}

Task<http::Response> Peer::ServeRecords(http::Request request) {
  co_return co_await RunBlocking(*env_.blocking, [this, &request] {
    auto batch = json::Read<std::vector<record::Record>>(request.body);
    if (!batch) return DetailAnswer(400, "invalid metadata batch");
    if (auto ok = store_->ApplyBatch(*batch, true); !ok) {
      return DetailAnswer(400, ok.error().message);
    }
    return JsonAnswer(200, "{\"stored\":true}");
  });
}

Task<http::Response> Peer::ServeChunk(http::Request request) {
  std::string hash(RouteOf(request.decoded_path).substr(kObjectsPrefix.size()));
  auto file = co_await RunBlocking(*env_.blocking,
                                   [this, &hash] { return store_->VerifiedChunkFile(hash); });
  if (!file) co_return NotFound();
  auto body = co_await http::OpenFileBody(*env_.blocking, file->path);
  // Removed since it was verified, or replaced by a file of another size.
  if (!body || (*body)->Size() != static_cast<std::uint64_t>(file->size)) co_return NotFound();
  // Served from the open file piece by piece, with ranges; the chunk has no validator, so an
  // "If-Range" never matches and such a request gets the whole chunk.
  http::Response response = http::ServeBody(request, std::move(*body));
  response.headers.Set("X-QTB-SHA256", hash);
  response.on_written = [this](std::uint64_t written) { counters_.Sent(written); };
  co_return response;
}

Task<http::Response> Peer::ServeChunkUpload(http::Request request) {
  std::string hash(RouteOf(request.decoded_path).substr(kObjectsPrefix.size()));
  std::string record_hash = request.headers.Get("X-QTB-Record");
  co_return co_await RunBlocking(*env_.blocking, [this, &request, &hash, &record_hash] {
    auto size = store_->BlobPermission(record_hash, hash);
    store::RecordRef stored = size ? store_->FindRecord(record_hash) : nullptr;
    if (!size || !stored) {
      return DetailAnswer(403, "a signed file revision must authorize this chunk");
    }
    record::Blob chunk;
    chunk.hash = hash;
    chunk.size = *size;
    if (auto ok = StoreReceived(stored->record, chunk, AsBytes(request.body)); !ok) {
      return DetailAnswer(507, ok.error().message);
    }
    return JsonAnswer(200, "{\"stored\":true}");
  });
}

}  // namespace qtb::peer
