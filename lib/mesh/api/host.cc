// The desktop host pass-through and the mobile release fetch.

#include <utility>
#include <vector>

#include "base/url.h"
#include "http/client.h"
#include "http/proxy.h"
#include "mesh/api/local_api.h"

namespace qtb::api {

namespace {

bool StartsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && http::EqualFold(text.substr(0, prefix.size()), prefix);
}

// The host's answer fields without its own cross-origin rules: the local API's are the ones the
// console must see.
void DropAccessControl(http::Headers& headers) {
  http::Headers kept;
  for (const auto& [name, value] : headers.fields()) {
    if (!StartsWithFold(name, "access-control-")) kept.Add(name, value);
  }
  headers = std::move(kept);
}

// The name of a query parameter as a server reads it: "+" is a space, %XX escapes decoded. A
// name that does not decode cannot be one of ours.
std::optional<std::string> ParameterName(std::string_view piece) {
  std::string name(piece.substr(0, piece.find('=')));
  for (char& c : name) {
    if (c == '+') c = ' ';
  }
  auto decoded = PercentDecode(name);
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

}  // namespace

std::string WithoutCredentials(std::string_view query) {
  std::string out;
  bool first = true;
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    auto name = ParameterName(piece);
    const bool credential =
        name && (http::EqualFold(*name, "local_key") || http::EqualFold(*name, "x-qtb-token"));
    if (!credential) {
      if (!first) out.push_back('&');
      out.append(piece);
      first = false;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // A query of credentials only, or of nothing, leaves no query at all.
  if (out.find_first_not_of('&') == std::string::npos) return "";
  return out;
}

Task<Result<http::Response>> LocalAPI::HostPassThrough(RouteRequest route) {
  if (!HostOwner(*route.client)) co_return Fail(std::string(kHostNotPermitted));
  auto url = ParseUrl(settings_.host_url);
  if (!url) co_return Fail(url.error());
  // The desktop token goes with every forwarded request: never in clear to a host off this
  // machine. Checked before any name lookup or dial.
  const bool https = url->scheme == "https";
  const bool loopback_http = url->scheme == "http" && IsLoopbackHost(url->host);
  if (!https && !loopback_http) co_return Fail(Code::kInvalid, std::string(kHostInClear));

  http::ProxyOptions options;
  options.head_timeout = settings_.host_head_timeout;
  options.progress_timeout = settings_.host_progress_timeout;
  options.log = settings_.host_log;
  options.rewrite = [token = settings_.host_token](http::ClientRequest& out) {
    out.headers.Remove(kLocalKeyHeader);
    out.headers.Set(std::string(kTokenHeader), token);
  };
  options.filter = DropAccessControl;
  co_return co_await http::Proxy(peer_.executor(), std::move(*url), std::move(route.request),
                                 std::move(options));
}

Task<Result<http::Response>> LocalAPI::Release(RouteRequest route) {
  const http::Request& request = route.request;
  auto peers = co_await peer_.DiscoverWith(request.ctx, false);
  http::ClientSettings settings;
  settings.timeout = settings_.release_timeout;
  settings.max_redirects = 0;
  settings.max_idle_per_host = 0;
  auto client = http::Client::Make(peer_.executor(), settings);
  if (!client) co_return Fail(client.error());
  // The peers are other people's machines, some reached in clear: the caller's credentials stay
  // here.
  const std::string query = WithoutCredentials(request.query);
  const std::string target = request.path + (query.empty() ? "" : "?" + query);
  for (const peer::PeerInfo& info : peers) {
    http::ClientRequest out;
    out.url = info.url + target;
    auto answer = co_await (*client)->Open(request.ctx, std::move(out));
    // A failed exchange, or any status but 200, moves on; the answer's body is dropped unread,
    // which closes its connection.
    if (!answer || answer->status != 200) continue;
    http::Response res;
    res.status = 200;
    res.headers.Set("Content-Type", answer->headers.Get("Content-Type"));
    // The package is not verified: it is offered as a download, never shown on this origin.
    res.headers.Set("Content-Disposition", "attachment");
    res.headers.Set("Content-Security-Policy", "sandbox");
    // The source's size (the peer's Content-Length, when it sent one) frames the answer.
    res.source = std::move(answer->body);
    co_return res;
  }
  co_return Fail(std::string(kReleaseNotFound));
}

}  // namespace qtb::api
