#include "meshnet/discovery.h"

#include <boost/asio/this_coro.hpp>

#include "http/client.h"
#include "meshnet/auth.h"
#include "meshnet/http_auth.h"

namespace qtb::meshnet {

namespace net = boost::asio;

Task<Result<std::string>> DiscoveryRequest(Context ctx, std::string relay_base, std::string route,
                                           crypto::SigningKey identity, Policy policy,
                                           DiscoverySettings settings) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = relay_base + "/" + route + "/" + policy.ID();
  // In a private network the node signs for itself: the discovery server checks the request as
  // if the node were asking on its own behalf.
  if (auto signed_ok =
          SignClientRequest(request, RequestSigner(policy, identity), identity.PublicHex());
      !signed_ok) {
    co_return Fail(signed_ok.error());
  }

  // Any answer but 200 is reported by its status, however large its body.
  request.keep_oversized_status = true;

  // A client for this one call: nothing pooled, so no connection outlives it.
  http::ClientSettings client_settings;
  client_settings.timeout = settings.timeout;
  client_settings.dial_timeout = settings.timeout;
  client_settings.max_idle_per_host = 0;
  client_settings.max_response_body = kDiscoveryReplyLimit - 1;
  client_settings.tls.trust_pem = settings.trust_pem;
  auto client = http::Client::Make(co_await net::this_coro::executor, client_settings);
  if (!client) co_return Fail(client.error());
  auto response = co_await (*client)->Do(ctx, std::move(request));
  (*client)->CloseIdle();
  if (!response) co_return Fail(response.error());
  if (response->status != 200) {
    co_return Fail("discovery returned HTTP " + std::to_string(response->status));
  }
  if (response->body_over_limit) co_return Fail("discovery response is too large");
  co_return std::move(response->body);
}

}  // namespace qtb::meshnet
