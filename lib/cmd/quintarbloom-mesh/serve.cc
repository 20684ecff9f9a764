/*
 * Splits the one listener's traffic by decoded path and posts the storage policy to a desktop host
 * in an endless loop. PushPolicy uses push.url as it stands, so the rules on scheme and host hold
 * only if PolicyPushURL built it. MakePushClient bounds each exchange, which keeps a silent host
 * from stalling the loop.
 */
#include "cmd/quintarbloom-mesh/serve.h"

#include "base/url.h"

namespace qtb::node {

bool IsPeerPath(std::string_view decoded_path) {
  for (const auto prefix : kPeerPrefixes) {
    if (decoded_path.starts_with(prefix)) return true;
  }
  return false;
}

http::Dispatch Router(http::Dispatch peer, http::Dispatch local) {
  if (!local) return peer;
  return [peer = std::move(peer), local = std::move(local)](const http::Request& head) {
    return IsPeerPath(head.decoded_path) ? peer(head) : local(head);
  };
}

Result<std::string> PolicyPushURL(std::string_view host_url) {
  while (host_url.ends_with('/')) host_url.remove_suffix(1);
  const std::string target = std::string(host_url) + std::string(kPolicyRoute);
  auto url = ParseUrl(target);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->host.empty()) {
    return Fail(Code::kInvalid, "the desktop host URL is not an http or https URL");
  }
  if (url->scheme == "http" && !IsLoopbackHost(url->host)) {
    return Fail(Code::kInvalid,
                "the desktop host URL is neither https nor on loopback: its token would travel in "
                "clear");
  }
  return target;
}

Result<std::shared_ptr<http::Client>> MakePushClient(Executor ex) {
  http::ClientSettings settings;
  settings.timeout = kPushTimeout;
  settings.dial_timeout = kPushTimeout;
  settings.max_redirects = 0;
  settings.max_idle_per_host = 1;
  settings.max_response_body = 64u << 10;
  return http::Client::Make(std::move(ex), settings);
}

Task<void> PushPolicy(Context ctx, PolicyPush push) {
  Clock* clock = push.clock != nullptr ? push.clock : RealClock();
  for (;;) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = push.url;
    request.headers.Set("Content-Type", "application/json");
    request.headers.Set("X-QTB-Token", push.token);
    request.body = push.policy();
    // The answer means nothing to the push: a failure, a refusal and a success all wait alike.
    (void)co_await push.client->Do(ctx, std::move(request));
    // The loop's one exit: Sleep yields false once ctx has ended, even when that happened during
    // the exchange above.
    if (!co_await Sleep(ctx, clock, kPushInterval)) co_return;
  }
}

}  // namespace qtb::node
