// JSON exchanges with other peers.

#include <string>
#include <utility>

#include "mesh/peer/peer.h"

namespace qtb::peer {

// Succeeds only with a 2xx answer whose body fits the cap. An error from the transport is passed
// on as it came, without a status from here.
Task<Result<std::string>> Peer::RequestJSON(Context ctx, std::string method, std::string url,
                                            std::string body, RoundTripOptions options) {
  http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.Set("Content-Type", "application/json");
  // The cap goes into both the request and the options, so a transport that reads either one sees
  // the same number.
  const std::size_t cap = options.max_response_body.value_or(kMaxJSONReply);
  request.max_response_body = cap;
  options.max_response_body = cap;
  // A refusal is judged by its status, whatever the size of its body.
  request.keep_oversized_status = true;
  Context exchange = ctx.WithTimeout(kRequestTimeout);
  auto response = co_await transport().RoundTrip(exchange, std::move(request), std::move(options));
  exchange.Cancel();
  if (!response) co_return Fail(std::move(response.error()));
  if (response->status < 200 || response->status > 299) {
    Error error = Error::Plain("peer request rejected: " + std::to_string(response->status) + " " +
                               response->reason);
    error.http_status = response->status;
    co_return Fail(std::move(error));
  }
  // Checked after the status, so only an accepted answer fails here. http_status is left unset,
  // which tells this failure from a refusal.
  if (response->body_over_limit) {
    co_return Fail(Code::kLimit, "peer answer larger than " + std::to_string(cap) + " bytes");
  }
  co_return std::move(response->body);
}

}  // namespace qtb::peer
