#include "mesh/peer/transport.h"

#include <utility>

namespace qtb::peer {

namespace {

// No exchange of the peer runs longer than this, whatever its caller's context says: a caller
// that forgot its deadline still gets its connection back. Every real caller sets a shorter one.
constexpr Duration kBackstop = std::chrono::seconds(120);

class DirectTransport final : public PeerTransport {
 public:
  explicit DirectTransport(Executor ex) {
    http::ClientSettings settings;
    settings.timeout = kBackstop;
    settings.dial_timeout = std::chrono::seconds(20);
    settings.max_redirects = 0;
    settings.max_idle_per_host = 4;
    auto client = http::Client::Make(std::move(ex), std::move(settings));
    if (client) {
      client_ = std::move(*client);
    } else {
      error_ = client.error().Wrap("peer transport");
    }
  }

  Task<Result<http::ClientResponse>> RoundTrip(Context ctx, http::ClientRequest request,
                                               RoundTripOptions options) override {
    if (!client_) co_return Fail(error_);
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

std::unique_ptr<PeerTransport> MakeDirectTransport(Executor ex) {
  return std::make_unique<DirectTransport>(std::move(ex));
}

}  // namespace qtb::peer
