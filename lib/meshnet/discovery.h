#pragma once

// Discovery requests: a node's signed GET of a discovery route ("peers" or "authority") of its
// network at one discovery server.
//
// Thread safety: may run on any executor, many at once.

#include <chrono>
#include <string>

#include "meshnet/policy.h"
#include "runtime/runtime.h"

namespace qtb::meshnet {

// Replies of this many bytes or more are refused.
inline constexpr std::size_t kDiscoveryReplyLimit = 65537;

struct DiscoverySettings {
  Duration timeout = std::chrono::seconds(5);
  // PEM certificates to trust instead of the system store (tests with a throwaway authority).
  std::string trust_pem;
};

// GETs relay_base + "/" + route + "/" + policy.ID() on a fresh connection, signed in a private
// network with the node's own peer ID as target, within 5 seconds, without following redirects.
// Returns the body of a 200 answer. Fails with "discovery returned HTTP <status>" for any other
// status and "discovery response is too large" for a body of 65,537 bytes or more.
Task<Result<std::string>> DiscoveryRequest(Context ctx, std::string relay_base, std::string route,
                                           crypto::SigningKey identity, Policy policy,
                                           DiscoverySettings settings = {});

}  // namespace qtb::meshnet
