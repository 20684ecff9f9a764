#pragma once

// Addresses of peers reachable through a discovery server (relay peer URLs) and the routes a
// relayed request may reach.
//
// A relay peer URL is a relay base (see ValidRelay), "/p/", a network ID, "/" and a peer ID; the
// routes of the peer are appended to it ("<relay peer URL>/api/mesh/v2/info").
//
// Thread safety: every function is pure.

#include <string>
#include <string_view>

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

// True when a request that arrived through the relay tunnel may reach this route. The path is the
// request's percent-decoded path without query (http::Request::decoded_path, the very path the
// peer's router then dispatches on); method and path compare exactly.
bool PeerPathAllowed(std::string_view method, std::string_view path);

}  // namespace qtb::meshnet
