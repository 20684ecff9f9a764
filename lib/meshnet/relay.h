#pragma once

// Addresses of peers reachable through a discovery server (relay peer URLs) and the routes a
// relayed request may reach.
//
// The relay base and relay peer URL rules themselves live below the records, in base/relay_url.h.
//
// Thread safety: every function is pure.

#include <string>
#include <string_view>

#include "base/relay_url.h"

namespace qtb::meshnet {

// True when a request that arrived through the relay tunnel may reach this route. The path is the
// request's percent-decoded path without query (http::Request::decoded_path, the very path the
// peer's router then dispatches on); method and path compare exactly.
bool PeerPathAllowed(std::string_view method, std::string_view path);

}  // namespace qtb::meshnet
