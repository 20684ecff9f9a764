/*
 * Picks one of three prebuilt routes from a request's head and runs the callers that pass the gate
 * through a pipeline of coroutines. Control goes from ServeHTTP to Serve, which tries the
 * gate-only routes and otherwise enters SpaceStage; there the presented key becomes a client, is
 * refreshed and is checked for "read" before the route table is called. The constructor builds the
 * routes, and ServeHTTP then hands them out unchanged, so parallel connections share them without
 * a lock. What does change between requests is the client table and the count of active requests.
 */
#include "mesh/api/local_api.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "base/encoding.h"
#include "base/url.h"
#include "crypto/crypto.h"
#include "mesh/api/failure.h"
#include "mesh/peer/http/response.h"
#include "mesh/record/key.h"

namespace qtb::api {

namespace {

constexpr std::string_view kOperationImport = "/api/mesh/local/import";
constexpr std::string_view kFilesPrefix = "/api/files/";
constexpr std::string_view kDownloadSuffix = "/download";

// GET or HEAD of "/api/files/{id}/download": the media addresses of the console, whose elements
// cannot send headers. Only these take the credentials from the query.
bool MediaAddress(const http::Request& head) {
  if (head.method != "GET" && head.method != "HEAD") return false;
  const std::string_view path = head.decoded_path;
  // The prefix has 11 characters and the suffix 9, so the path needs at least 21. Without the
  // length test "/api/files/download" would match, as its one slash would serve both the prefix
  // and the suffix.
  return path.size() > kFilesPrefix.size() + kDownloadSuffix.size() &&
         path.starts_with(kFilesPrefix) && path.ends_with(kDownloadSuffix);
}

// A credential: the header when it is not empty, else (media addresses only) the first value of
// the query parameter.
std::string Credential(const http::Request& head, std::string_view header,
                       std::string_view parameter) {
  std::string value = head.headers.Get(header);
  if (!value.empty() || !MediaAddress(head)) return value;
  return peer::QueryValue(head.query, parameter).value_or("");
}

// The answer with the seven headers first, then extra, then the answer's own.
http::Response WithHeaders(http::Response response, const http::Headers* extra = nullptr) {
  // A copy, since Headers() returns the shared object. Fields are appended, not replaced, so a
  // route's own "Server-Timing" stands after the one of the space stage.
  http::Headers headers = LocalAPI::Headers();
  if (extra) {
    for (const auto& [name, value] : extra->fields()) headers.Add(name, value);
  }
  for (const auto& [name, value] : response.headers.fields()) headers.Add(name, value);
  response.headers = std::move(headers);
  return response;
}

// A route that answers response to every request and never reads (nor invites) its body.
http::Route Unread(http::Response response) {
  // Held once and copied out for each request. The same answer also serves as too_large, so a
  // request that announces a body over the limit of 0 hears nothing different.
  auto shared = std::make_shared<const http::Response>(std::move(response));
  return http::MakeRoute(
      [shared](http::Request) -> Task<http::Response> { co_return *shared; },
      http::RouteOptions{.body_limit = 0, .streamed = true, .too_large = *shared});
}

// Counts a request in the space stage for as long as it lives.
class ActiveRequest {
 public:
  explicit ActiveRequest(std::atomic<std::int64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~ActiveRequest() { count_.fetch_sub(1); }
  ActiveRequest(const ActiveRequest&) = delete;
  ActiveRequest& operator=(const ActiveRequest&) = delete;

 private:
  std::atomic<std::int64_t>& count_;
};

std::string NewInstance() {
  std::uint8_t bytes[32];
  crypto::RandomBytes(bytes);
  return Base64URLEncode(ByteView(bytes, sizeof bytes));
}

// The upload limit: the store's quota and 1 MiB for the form around the file.
std::uint64_t BodyLimit(peer::Peer& peer) {
  const std::int64_t quota = peer.store().Quota();
  // Without this, a quota of -1 would be cast to 2^64 - 1, and adding 1 MiB would wrap it round to
  // a limit of 1,048,575 bytes.
  if (quota < 0) return 0;
  return static_cast<std::uint64_t>(quota) + (std::uint64_t{1} << 20);
}

}  // namespace

http::Response JsonAnswer(int status, std::string json) {
  return WithHeaders(peer::JsonAnswer(status, std::move(json)));
}

http::Response DetailAnswer(int status, std::string_view detail) {
  return WithHeaders(peer::DetailAnswer(status, detail));
}

const http::Headers& LocalAPI::Headers() {
  // Built at the first call; C++ makes that initialisation happen once even when several threads
  // arrive together.
  static const http::Headers kHeaders = [] {
    http::Headers h;
    h.Add("Access-Control-Allow-Origin", "*");
    h.Add("Access-Control-Allow-Headers",
          "Content-Type, X-QTB-Token, X-QTB-Local-Key, Range, If-None-Match, If-Match, "
          "X-QTB-Request-ID");
    h.Add("Access-Control-Allow-Methods", "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    h.Add("Access-Control-Expose-Headers",
          "Content-Length, Content-Range, Accept-Ranges, Server-Timing, ETag");
    h.Add("Cache-Control", "no-store");
    h.Add("Referrer-Policy", "no-referrer");
    h.Add("X-Content-Type-Options", "nosniff");
    return h;
  }();
  return kHeaders;
}

// Members are initialised in the order of their declaration, so clients_ can read settings_ and
// env_, while the parameters env and settings are already moved from. The default factory holds
// its own reference to the environment.
LocalAPI::LocalAPI(peer::Peer& peer, std::shared_ptr<space::ClientEnv> env,
                   LocalAPISettings settings)
    : peer_(peer),
      env_(std::move(env)),
      settings_(std::move(settings)),
      instance_(NewInstance()),
      clients_(settings_.factory ? settings_.factory
                                 : ClientTable::Factory([&peer, env = env_](std::string text) {
                                     return space::NewClient(peer, std::move(text), env);
                                   }),
               settings_.handles ? settings_.handles
                                 : ClientTable::HandleCount([](const space::Client& client) {
                                     return client.OpenHandleCount();
                                   })) {
  routes_ = settings_.routes ? settings_.routes
                             : Routes([this](RouteRequest r) { return Handle(std::move(r)); });
  http::Response no_content;
  no_content.status = 204;
  options_ = Unread(WithHeaders(std::move(no_content)));
  refused_ = Unread(DetailAnswer(401, kGateRefused));
  // The body limit is computed once, here: a quota that changes later does not move it.
  served_ = http::MakeRoute(
      [this](http::Request request) { return Serve(std::move(request)); },
      http::RouteOptions{
          .body_limit = BodyLimit(peer_),
          .streamed = true,
          .too_large = JsonAnswer(400, R"({"code":"invalid","detail":"request body too large"})"),
      });
}

bool LocalAPI::Gate(const http::Request& head) const {
  if (!peer::IsLocalCaller(head.remote)) return false;
  const std::string& want = settings_.local_key;
  // A missing header also yields "", which would equal an empty capability, so this must come
  // before the comparison.
  if (want.empty()) return false;
  const std::string presented = Credential(head, kLocalKeyHeader, "local_key");
  // CRYPTO_memcmp reads want.size() bytes from both sides, so a shorter value must be turned away
  // first.
  if (presented.size() != want.size()) return false;
  return CRYPTO_memcmp(presented.data(), want.data(), want.size()) == 0;
}

http::Route LocalAPI::ServeHTTP(const http::Request& head) const {
  // Comes before the gate because a browser's preflight request does not carry the value of the
  // capability header.
  if (head.method == "OPTIONS") return options_;
  if (!Gate(head)) return refused_;
  return served_;
}

http::Dispatch LocalAPI::Dispatcher() const {
  return [this](const http::Request& head) { return ServeHTTP(head); };
}

Task<Result<std::shared_ptr<space::Client>>> LocalAPI::Client(Context ctx, std::string key_text) {
  // When the configured key is empty too, the empty text goes on to the table and the lookup
  // fails.
  if (key_text.empty()) key_text = settings_.default_key;
  return clients_.Lookup(std::move(ctx), std::move(key_text));
}

Task<http::Response> LocalAPI::Serve(http::Request request) {
  if (request.decoded_path == kFilesystemOperationPath) {
    // The refresh included: a mount client must hear back within this bound.
    request.ctx = request.ctx.WithTimeout(kFilesystemOperationDeadline);
  }
  // GateOnly takes the request by reference, so when it returns none the request is still whole
  // and can be moved into the space stage.
  if (auto answered = co_await GateOnly(request)) co_return std::move(*answered);
  co_return co_await SpaceStage(std::move(request));
}

Task<http::Response> LocalAPI::SpaceStage(http::Request request) {
  // Lives in the coroutine's frame, so each co_return below, failures included, takes the request
  // off the count.
  ActiveRequest counted(active_);
  std::string key_text = Credential(request, kTokenHeader, "x-qtb-token");
  auto client = co_await Client(request.ctx, std::move(key_text));
  if (!client) co_return DetailAnswer(401, client.error().message);
  // Placed before the refresh, so a key can be imported while the coordinators are unreachable.
  if (request.method == "POST" && request.decoded_path == kOperationImport) {
    co_return co_await Import(*client);
  }

  const auto started = std::chrono::steady_clock::now();
  auto refreshed = co_await (*client)->Refresh(request.ctx);
  if (!refreshed) {
    // A revoked key fails here first (the authority refuses its "sync"): that is a refusal, not
    // an outage.
    const int status = refreshed.error().code == Code::kPermission ? 403 : 503;
    co_return DetailAnswer(status, refreshed.error().message);
  }
  http::Headers stage;
  stage.Add("Server-Timing", TimingEntry("refresh", started));

  // Points into the client, which the local variable client keeps alive while the check runs on
  // the blocking executor.
  const record::Capability* capability = &(*client)->key().capability;
  store::Store* store = &peer_.store();
  auto readable = co_await RunBlocking(
      peer_.blocking(), [store, capability] { return store->Authorized(*capability, "read"); });
  if (!readable) co_return WithHeaders(peer::DetailAnswer(403, readable.error().message), &stage);

  // Named, not a temporary in the awaited call: g++ 12 destroys such a temporary twice.
  RouteRequest route{std::move(request), *client};
  auto answer = co_await routes_(std::move(route));
  if (!answer) co_return WithHeaders(FailureAnswer(answer.error()), &stage);
  co_return WithHeaders(std::move(*answer), &stage);
}

bool LocalAPI::HostOwner(const space::Client& client) const {
  if (settings_.host_url.empty() || settings_.host_token.empty()) return false;
  const record::Capability& capability = client.key().capability;
  if (!capability.Chain().empty()) return false;
  auto configured = record::ParseKey(settings_.default_key);
  if (!configured) return false;
  // Compares space IDs and not key texts, so the client's key need not be the configured one byte
  // for byte.
  return configured->capability.Space() == capability.Space();
}

// Only token comes from key. The space, the permissions and is_default come from the client's own
// capability, and nothing here compares the two, so the caller must pass a key of that client.
Account LocalAPI::AccountOf(const space::Client& client, const record::Key& key) const {
  const record::Capability& capability = client.key().capability;
  Account account;
  account.account_id = capability.Space();
  account.is_default = HostOwner(client);
  account.permissions = capability.Permissions();
  account.space_id = capability.Chain().empty() ? "" : capability.ID();
  account.token = record::Encode(key);
  return account;
}

std::string NewLocalCapability() { return NewInstance(); }

}  // namespace qtb::api
