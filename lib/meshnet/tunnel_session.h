#pragma once

// The relay tunnel's connection from dial to end over plain TCP or TLS (see tunnel.h), for
// RunConnection. Each runs on strand; pool is the executor under it, for the streams.

#include <boost/asio/ssl/context.hpp>
#include <functional>
#include <memory>
#include <string>

#include "base/url.h"
#include "crypto/crypto.h"
#include "meshnet/tunnel.h"

namespace qtb::meshnet::detail {

struct TunnelEndpoint {
  Url url;
  std::string origin;  // scheme://host[:port]/
  std::string target;  // /quintarbloom/connect
};

Task<Error> RunPlainTunnel(Context ctx, TunnelEndpoint endpoint, Executor pool, Executor strand,
                           crypto::SigningKey identity, http::Dispatch dispatch, Policy policy,
                           std::function<void(bool)> ready, TunnelSettings settings);
Task<Error> RunTlsTunnel(Context ctx, TunnelEndpoint endpoint, Executor pool, Executor strand,
                         std::shared_ptr<boost::asio::ssl::context> tls,
                         crypto::SigningKey identity, http::Dispatch dispatch, Policy policy,
                         std::function<void(bool)> ready, TunnelSettings settings);

}  // namespace qtb::meshnet::detail
