#pragma once

// Discovery server (relay) bases and relay peer URLs: the address rules that records (space key
// address hints), the network layer and the relay tunnel must all read the same way, kept here
// below all of them and built on the one URL parser (base/url.h).
//
// A relay base is a scheme, a host with an optional port, and the path "/quintarbloom" exactly. A
// relay peer URL is a relay base, "/p/", a network ID, "/" and a peer ID; the routes of the peer
// are appended to it ("<relay peer URL>/api/mesh/v2/info").
//
// Thread safety: every function is pure.

#include <string>
#include <string_view>

namespace qtb {

inline constexpr std::string_view kRelayPath = "/quintarbloom";

// True for "public" or for any text that decodes as hex (either case) to exactly 32 bytes.
bool ValidNetwork(std::string_view id);

// True for a dial address (ParseDialAddress: no user information, no "?" or "#", no escapes in the
// host, a port in range) whose escaped path is "/quintarbloom" exactly and whose scheme is "https",
// or "http" to a loopback host (IsLoopbackHost).
bool ValidRelay(std::string_view base);

// The parts of a relay peer URL. The parts are filled whenever the path has the right shape; ok
// says whether the relay base is an acceptable relay (ValidRelay), and callers use the parts only
// when it is.
struct PeerURL {
  std::string relay;    // the relay base: scheme, host[:port] and the path "/quintarbloom"
  std::string network;  // the network ID as it stood in the path
  std::string peer;     // the peer ID as it stood in the path
  bool ok = false;
};

// Splits a relay peer URL. A text that is not an absolute URL, carries user information, a "?" or
// a "#", or whose escaped path (leading and trailing "/" ignored) is not exactly "quintarbloom",
// "p", a valid network ID and a 64-hex peer ID gives empty parts and ok false.
PeerURL ParsePeerURL(std::string_view raw);

// The relay peer URL of a peer behind a relay: the relay base without trailing "/", "/p/",
// network ID, "/", peer ID.
std::string RelayPeerURL(std::string_view relay_base, std::string_view network_id,
                         std::string_view peer_id);

}  // namespace qtb
