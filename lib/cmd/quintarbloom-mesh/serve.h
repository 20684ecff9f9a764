#pragma once

// The serving phase's parts that stand alone: the router in front of the one listener and the
// storage-policy push to a desktop host.
//
// Thread safety: the router is a pure function of the request head and may run on any
// connection's strand; PushPolicy is one task.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "http/client.h"
#include "http/router.h"
#include "runtime/runtime.h"

namespace qtb::node {

// ---- The router -------------------------------------------------------------------------------

// Paths with one of these prefixes belong to the peer protocol; every other path to the local API.
inline constexpr std::string_view kPeerPrefixes[] = {"/api/mesh/v2/", "/api/mesh/v3/fs/"};
bool IsPeerPath(std::string_view decoded_path);

// One dispatch for the one listener: peer paths (on Request::decoded_path) go to peer, every other
// request to local. Without local (a store-only node) the peer answers every path.
http::Dispatch Router(http::Dispatch peer, http::Dispatch local);

// ---- The storage-policy push ------------------------------------------------------------------

inline constexpr std::string_view kPolicyRoute = "/api/mesh/v2/policy";
inline constexpr Duration kPushInterval = std::chrono::seconds(20);
inline constexpr Duration kPushTimeout = std::chrono::seconds(5);

// The address the policy is pushed to for a desktop host URL: every trailing "/" removed, then
// the policy route. The token goes along in clear on every attempt, and a node accepts the push
// from loopback callers only, so the target must be https or on a loopback host; otherwise
// refused with a message naming neither the URL nor the token. A URL that does not parse is
// refused too (no attempt could be built from it).
Result<std::string> PolicyPushURL(std::string_view host_url);

// The push's own HTTP client: a whole exchange within kPushTimeout, and redirects not followed
// (a redirect would carry the token to wherever it points; its answer is ignored like any other).
Result<std::shared_ptr<http::Client>> MakePushClient(Executor ex);

struct PolicyPush {
  std::string url;    // From PolicyPushURL.
  std::string token;  // Sent as X-QTB-Token, even when empty.
  // The peer's current storage policy as JSON, read anew for every attempt.
  std::function<std::string()> policy;
  std::shared_ptr<http::Client> client;
  Clock* clock = nullptr;  // Null: the real clock.
};

// Posts the policy at once, then kPushInterval after each attempt ends, until ctx ends. Every
// outcome of an attempt (failure, time-out, any status) is dropped unread.
Task<void> PushPolicy(Context ctx, PolicyPush push);

}  // namespace qtb::node
