// The relay tunnel over TLS (one instantiation of tunnel_template.h).
#include "meshnet/tunnel_template.h"

namespace qtb::meshnet::detail {

// Completes with the tunnel's own Error when the spawned coroutine ends. The stream and the tunnel
// body share `strand`, so the caller may await this from another executor.
Task<Error> RunTlsTunnel(Context ctx, TunnelEndpoint endpoint, Executor pool, Executor strand,
                         std::shared_ptr<ssl::context> tls, crypto::SigningKey identity,
                         http::Dispatch dispatch, Policy policy, std::function<void(bool)> ready,
                         TunnelSettings settings) {
  auto conn = std::shared_ptr<Connection<TlsNext>>(
      new Connection<TlsNext>(strand, beast::tcp_stream(strand), *tls),
      [tls](Connection<TlsNext>* c) { delete c; });  // The TLS context outlives the stream.
  // `conn` is moved into the tunnel's coroutine, which from here on holds this function's only
  // reference to the stream.
  co_return co_await net::co_spawn(
      strand,
      Tunnel<TlsNext>(std::move(ctx), std::move(endpoint), std::move(conn), pool, strand,
                      std::move(identity), std::move(dispatch), std::move(policy), std::move(ready),
                      std::move(settings)),
      UnboundAwaitable());
}

}  // namespace qtb::meshnet::detail
