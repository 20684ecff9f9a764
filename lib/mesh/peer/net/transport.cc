/*
 * Builds one pooled HTTP client at construction and sends each exchange through it, keeping a
 * construction failure to return from later calls.
 */
#include "mesh/peer/net/transport.h"

#include <utility>

namespace qtb::peer {

namespace {

// Both members are written only in the constructor, so concurrent exchanges read them without a
// lock.
class DirectTransport final : public PeerTransport {
 public:
  explicit DirectTransport(Executor ex) {
    http::ClientSettings settings = PeerClientSettings(4);
    settings.dial_timeout = std::chrono::seconds(20);
    auto client = http::Client::Make(std::move(ex), std::move(settings));
    if (client) {
      client_ = std::move(*client);
    } else {
      error_ = client.error().Wrap("peer transport");
    }
  }

  Task<Result<http::ClientResponse>> RoundTrip(Context ctx, http::ClientRequest request,
                                               RoundTripOptions options) override {
    // The error is passed as an lvalue, not moved, because later calls must return it again.
    if (!client_) co_return Fail(error_);
    // The request's own cap wins: with 1 MiB there and 8 MiB in the options, 1 MiB stays.
    if (options.max_response_body && !request.max_response_body) {
      request.max_response_body = options.max_response_body;
    }
    co_return co_await client_->Do(std::move(ctx), std::move(request));
  }

 private:
  std::shared_ptr<http::Client> client_;
  Error error_;  // Why there is no client (default TLS material unusable).
};

}  // namespace

http::ClientSettings PeerClientSettings(std::size_t idle_per_host) {
  http::ClientSettings settings;
  settings.timeout = std::chrono::seconds(120);
  settings.max_redirects = 0;
  settings.max_idle_per_host = idle_per_host;
  return settings;
}

std::unique_ptr<PeerTransport> MakeDirectTransport(Executor ex) {
  return std::make_unique<DirectTransport>(std::move(ex));
}

}  // namespace qtb::peer
