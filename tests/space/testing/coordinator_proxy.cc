/*
 * Relays requests to a target server and disturbs chosen ones on the way. Handle takes each
 * request, derives its route and envelope ID, and picks one mode under mu_; later setter calls
 * therefore do not change the mode of a request already past that point. Modes that never forward
 * answer at once or wait, while the others go through Forward and may then replace or delay the
 * answer. Held requests share one released_ flag, which they poll in WaitRelease. The atomic
 * counters let a test see how far requests have got without taking the lock.
 */
#include "tests/space/testing/coordinator_proxy.h"

#include <utility>

#include "base/json.h"
#include "http/body.h"
#include "http/router.h"

namespace qtb::space::testing {

namespace {

// A body that promises size bytes and fails on the first read: the answer's head goes out, then
// the connection is cut.
class CutBody final : public http::BodySource {
 public:
  std::optional<std::uint64_t> Size() const override { return 1 << 20; }
  Task<Result<std::size_t>> Read(std::span<char>) override {
    co_return Fail("connection cut by the test proxy");
  }
};

// The status and headers look like a normal JSON success; the failure shows only when the body is
// read.
http::Response Cut() {
  http::Response r;
  r.status = 200;
  r.headers.Set("Content-Type", "application/json");
  r.source = std::make_shared<CutBody>();
  return r;
}

// The "id" of a sealed envelope; "" when the body is not one.
struct EnvelopeID {
  std::string id;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
  }
};

constexpr std::size_t kOversized = 67'108'865;

}  // namespace

// If Listen fails, server_ stays null and ok() returns false. Check that before url(), which
// dereferences server_.
CoordinatorProxy::CoordinatorProxy(Executor ex, std::string target) : target_(std::move(target)) {
  http::ClientSettings settings;
  settings.timeout = std::chrono::seconds(120);
  settings.max_response_body = 128u << 20;
  client_ = http::Client::Make(ex, settings).value();
  http::Router router;
  http::RouteOptions options;
  options.body_limit = 16u << 20;
  router.HandlePrefix(
      "", "/", [this](http::Request request) { return Handle(std::move(request)); }, options);
  http::ServerSettings server;
  server.header_limit = 65'536;
  auto listening = http::Server::Listen(
      ex, "127.0.0.1", 0, server,
      http::Router::Dispatcher(std::make_shared<const http::Router>(std::move(router))));
  if (listening) server_ = std::move(*listening);
}

// Held handlers are released first so they can finish while the server closes. The wait matters
// because handlers use this object through the captured pointer.
CoordinatorProxy::~CoordinatorProxy() {
  Release();
  if (server_) server_->CloseAndWait();
}

std::string CoordinatorProxy::url() const { return "http://" + server_->address(); }

void CoordinatorProxy::SetRouteMode(const std::string& route, Mode mode) {
  MutexLock lock(&mu_);
  routes_[route] = mode;
}

void CoordinatorProxy::SetEnvelopeMode(const std::string& id, Mode mode) {
  MutexLock lock(&mu_);
  envelopes_[id] = mode;
}

void CoordinatorProxy::SetRedirect(std::string location) {
  MutexLock lock(&mu_);
  redirect_ = std::move(location);
}

// With passes = 2, two requests count the entry down to 0 and the third is refused. The entry then
// stays at 0, so refusal lasts until Reset or another call for this route.
void CoordinatorProxy::RefuseRouteAfter(const std::string& route, std::size_t passes) {
  MutexLock lock(&mu_);
  passes_[route] = passes;
}

// Clearing the modes does not reach requests already waiting, hence released_ is set too. Counts,
// seen envelope IDs and the redirect location are kept.
void CoordinatorProxy::Reset() {
  MutexLock lock(&mu_);
  routes_.clear();
  passes_.clear();
  envelopes_.clear();
  released_ = true;
}

void CoordinatorProxy::Release() {
  MutexLock lock(&mu_);
  released_ = true;
}

std::size_t CoordinatorProxy::Count(const std::string& route) const {
  MutexLock lock(&mu_);
  auto it = counts_.find(route);
  return it == counts_.end() ? 0 : it->second;
}

std::vector<std::string> CoordinatorProxy::Envelopes() const {
  MutexLock lock(&mu_);
  return seen_;
}

// Returns false when the request's context ends the sleep before a release. The lock's scope
// closes before co_await, so mu_ is not held while the task is suspended.
Task<bool> CoordinatorProxy::WaitRelease(const Context& ctx) {
  for (;;) {
    {
      MutexLock lock(&mu_);
      if (released_) co_return true;
    }
    if (!co_await Sleep(ctx, RealClock(), std::chrono::milliseconds(5))) co_return false;
  }
}

Task<Result<http::ClientResponse>> CoordinatorProxy::Forward(const http::Request& request) {
  http::ClientRequest out;
  out.method = request.method;
  out.url = target_ + request.target;
  // Every field but those of the hop (signed private-network headers included).
  for (const auto& field : request.headers.fields()) {
    bool hop = false;
    for (const char* name : {"Host", "Content-Length", "Connection", "Transfer-Encoding"}) {
      hop = hop || http::EqualFold(field.first, name);
    }
    if (!hop) out.headers.Add(field.first, field.second);
  }
  out.body = request.body;
  auto answer = co_await client_->Do(request.ctx, std::move(out));
  // Failed exchanges count as well, since the increment does not look at the answer.
  forwarded_.fetch_add(1);
  co_return answer;
}

Task<http::Response> CoordinatorProxy::Handle(http::Request request) {
  const std::string prefix = "/api/mesh/v3/fs";
  // "/api/mesh/v3/fs/rpc" becomes "/rpc"; a path without the prefix is its own route.
  const std::string route =
      request.path.starts_with(prefix) ? request.path.substr(prefix.size()) : request.path;
  std::string id;
  if (route == "/rpc") {
    if (auto envelope = json::Read<EnvelopeID>(request.body)) id = envelope->id;
  }
  Mode mode = Mode::kPass;
  std::string redirect;
  {
    MutexLock lock(&mu_);
    // Counted before the mode acts, so refused and hanging requests are included.
    ++counts_[route];
    if (!id.empty()) seen_.push_back(id);
    if (auto it = routes_.find(route); it != routes_.end()) mode = it->second;
    if (auto it = passes_.find(route); it != passes_.end()) {
      if (it->second == 0) {
        mode = Mode::kRefuse;
      } else {
        --it->second;
      }
    }
    // Looked up last, so an envelope's mode overrides even a used-up pass count, though its
    // request has still used one pass.
    if (auto it = envelopes_.find(id); !id.empty() && it != envelopes_.end()) mode = it->second;
    if (mode == Mode::kHoldBefore || mode == Mode::kHoldAfter) released_ = false;
    redirect = redirect_;
  }
  switch (mode) {
    case Mode::kRefuse:
      co_return Cut();
    case Mode::kHang: {
      waiting_.fetch_add(1);
      while (co_await Sleep(request.ctx, RealClock(), std::chrono::milliseconds(50))) {
      }
      waiting_.fetch_sub(1);
      co_return Cut();
    }
    case Mode::k503:
      co_return http::Response::Detail(503, "test proxy unavailable");
    case Mode::k307: {
      http::Response r;
      r.status = 307;
      r.headers.Set("Location", redirect);
      co_return r;
    }
    case Mode::kHoldBefore: {
      waiting_.fetch_add(1);
      const bool released = co_await WaitRelease(request.ctx);
      waiting_.fetch_sub(1);
      if (!released) co_return Cut();
      break;
    }
    default:
      break;
  }
  auto answer = co_await Forward(request);
  // A failed forward yields 502 in every forwarding mode, before kDrop, kOversized or kHoldAfter
  // take effect.
  if (!answer) co_return http::Response::Detail(502, "test proxy: " + answer.error().message);
  if (mode == Mode::kDrop) co_return Cut();
  if (mode == Mode::kOversized) co_return http::Response::Json(200, std::string(kOversized, ' '));
  if (mode == Mode::kHoldAfter) {
    waiting_.fetch_add(1);
    const bool released = co_await WaitRelease(request.ctx);
    waiting_.fetch_sub(1);
    if (!released) co_return Cut();
  }
  http::Response r;
  r.status = answer->status;
  r.body = std::move(answer->body);
  // The body is already complete here, so the coordinator's framing headers are left out and this
  // server frames the answer itself.
  for (const auto& field : answer->headers.fields()) {
    bool hop = false;
    for (const char* name : {"Content-Length", "Connection", "Transfer-Encoding"}) {
      hop = hop || http::EqualFold(field.first, name);
    }
    if (!hop) r.headers.Add(field.first, field.second);
  }
  co_return r;
}

}  // namespace qtb::space::testing
