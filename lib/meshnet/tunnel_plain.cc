// The relay tunnel over plain TCP (one instantiation of tunnel_template.h).
#include "meshnet/tunnel_template.h"

namespace qtb::meshnet::detail {

Task<Error> RunPlainTunnel(Context ctx, TunnelEndpoint endpoint, Executor pool, Executor strand,
                           crypto::SigningKey identity, http::Dispatch dispatch, Policy policy,
                           std::function<void(bool)> ready, TunnelSettings settings) {
  // The first strand goes to the resolver and the second is forwarded to the TCP stream, so both
  // complete their work there.
  auto conn = std::make_shared<Connection<beast::tcp_stream>>(strand, strand);
  // Tunnel runs on the strand while the caller awaits its result; pool is passed separately for
  // the session's streams.
  co_return co_await net::co_spawn(
      strand,
      Tunnel<beast::tcp_stream>(std::move(ctx), std::move(endpoint), std::move(conn), pool, strand,
                                std::move(identity), std::move(dispatch), std::move(policy),
                                std::move(ready), std::move(settings)),
      UnboundAwaitable());
}

}  // namespace qtb::meshnet::detail
