#pragma once

// Addresses of peers reachable through a discovery server (relay peer URLs), the request-target
// split every peer route is matched on, and the routes a relayed request may reach.
//
// A relay peer URL is a relay base (see ValidRelay), "/p/", a network ID, "/" and a peer ID; the
// routes of the peer are appended to it ("<relay peer URL>/api/mesh/v2/info").
//
// Thread safety: every function is pure.

#include <string>
#include <string_view>

#include "base/error.h"

namespace qtb::meshnet {

// The parts of a relay peer URL. The parts are filled whenever the path has the right shape; ok
// says whether the relay base is an acceptable relay (ValidRelay), and callers use the parts only
// when it is.
struct PeerURL {
  std::string relay;    // the relay base: scheme, host[:port] and the path "/quintarbloom"
  std::string network;  // the network ID as it stood in the path
  std::string peer;     // the peer ID as it stood in the path
  bool ok = false;
};

// Splits a relay peer URL. A URL that does not parse, carries user information, a non-empty
// query or fragment, or whose path (leading and trailing "/" ignored) is not exactly
// "quintarbloom", "p", a valid network ID and a 64-hex peer ID gives empty parts and ok false.
PeerURL ParsePeerURL(std::string_view raw);

// The relay peer URL of a peer behind a relay: the relay base without trailing "/", "/p/",
// network ID, "/", peer ID.
std::string RelayPeerURL(std::string_view relay_base, std::string_view network_id,
                         std::string_view peer_id);

// A request-target as the server received it (or the client will send it), split once so that
// signing, the relay allow-list and the peer's router all look at the same path.
struct RequestTarget {
  std::string escaped_path;  // the path exactly as in the request line
  std::string raw_query;     // the text after the first "?", "" when there is none
  std::string path;          // escaped_path percent-decoded; what routes are matched on
};

// Splits an origin-form ("/path?query") or absolute-form ("http://host/path?query") target.
// Fails with "malformed request target" for anything else, including invalid percent escapes.
Result<RequestTarget> ParseRequestTarget(std::string_view target);

// The percent-decoding of an escaped path; fails on a "%" not followed by two hex digits.
Result<std::string> DecodePath(std::string_view escaped_path);

// True when a request that arrived through the relay tunnel may reach this route. The path is the
// decoded path without query (RequestTarget::path); method and path compare exactly.
bool PeerPathAllowed(std::string_view method, std::string_view path);

}  // namespace qtb::meshnet
