#include "meshnet/tunnel.h"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <utility>

#include "base/url.h"
#include "http/client.h"
#include "meshnet/relay.h"
#include "meshnet/tunnel_session.h"

namespace qtb::meshnet {

namespace net = boost::asio;

std::string RelayHelloText(std::string_view challenge, std::string_view network_id,
                           std::string_view peer_id) {
  std::string text = "quintarbloom-relay-v1\n";
  text.append(challenge).append("\n").append(network_id).append("\n").append(peer_id);
  return text;
}

http::ServerSettings RelayStreamServerSettings() {
  http::ServerSettings s;
  s.read_header_timeout = std::chrono::seconds(5);
  s.read_timeout = std::chrono::seconds(30);
  s.write_timeout = std::chrono::seconds(60);
  s.idle_timeout = std::chrono::seconds(30);
  s.header_limit = 65536;
  s.keep_alive = false;
  // One budget for the request bodies of all the streams of a tunnel.
  s.body_budget_shared = std::make_shared<http::BodyBudget>(s.body_budget);
  return s;
}

namespace {
class MuxByteStream final : public http::ByteStream {
 public:
  explicit MuxByteStream(mux::Stream stream) : stream_(std::move(stream)) {}
  executor_type get_executor() override { return stream_.get_executor(); }
  void AsyncReadSome(net::mutable_buffer buffer, Handler handler) override {
    stream_.async_read_some(buffer, std::move(handler));
  }
  void AsyncWriteSome(const ConstBuffers& buffers, Handler handler) override {
    stream_.async_write_some(buffers, std::move(handler));
  }
  void AsyncReadSomeOn(net::mutable_buffer buffer, Executor ex, Handler handler) override {
    stream_.AsyncReadSomeOn(buffer, std::move(ex), std::move(handler));
  }
  void AsyncWriteSomeOn(const ConstBuffers& buffers, Executor ex, Handler handler) override {
    stream_.AsyncWriteSomeOn(buffers, std::move(ex), std::move(handler));
  }
  void ShutdownSend() override { stream_.CloseWrite(); }
  void Close() override { stream_.Close(); }

 private:
  mux::Stream stream_;
};

}  // namespace

std::shared_ptr<http::ByteStream> MakeMuxByteStream(mux::Stream stream) {
  return std::make_shared<MuxByteStream>(std::move(stream));
}

http::Dispatch RelayDispatch(http::Dispatch dispatch) {
  // A refused route takes no body: anyone who can reach the relay URL could otherwise make the
  // node hold 16 MiB per stream just to be told no. A request with a body gets the same refusal
  // as its too-large answer, and the stream closes after it.
  http::RouteOptions options;
  options.body_limit = 0;
  options.too_large = http::Response::Text(404, std::string(kRelayRefusal));
  http::Route refusal = http::MakeRoute(
      [](http::Request) -> Task<http::Response> {
        co_return http::Response::Text(404, std::string(kRelayRefusal));
      },
      options);
  return [dispatch = std::move(dispatch), refusal](const http::Request& head) -> http::Route {
    if (!PeerPathAllowed(head.method, head.decoded_path)) return refusal;
    http::Route route = dispatch(head);
    route.body_limit = std::min(route.body_limit, kRelayedBodyLimit);
    return route;
  };
}

namespace {

// The executor under any strands: the caller may run us on a strand, and streams made on top of
// it would all wait behind whatever runs there.
Executor Unstranded(Executor ex) {
  for (;;) {
    if (auto* s = ex.target<net::strand<net::io_context::executor_type>>()) {
      ex = s->get_inner_executor();
    } else if (auto* t = ex.target<net::strand<Executor>>()) {
      ex = t->get_inner_executor();
    } else {
      return ex;
    }
  }
}

}  // namespace

Task<Error> RunConnection(Context ctx, std::string relay_base, crypto::SigningKey identity,
                          http::Dispatch dispatch, Policy policy, std::function<void(bool)> ready,
                          TunnelSettings settings) {
  if (!ValidRelay(relay_base)) co_return Error::Plain("invalid relay origin");
  auto url = ParseUrl(relay_base);
  if (!url) co_return Error::Plain("invalid relay origin");
  detail::TunnelEndpoint endpoint;
  endpoint.url = *url;
  endpoint.origin = url->scheme + "://" + url->Authority() + "/";
  endpoint.target = url->path + "/connect";
  // The whole connection, handshake included, runs on one strand of its own: its deadline and
  // cancellation close the socket from that strand, and the caller's executor may be a plain
  // multi-threaded one.
  Executor pool = Unstranded(co_await net::this_coro::executor);
  Executor strand = net::make_strand(pool);
  // Asio cancellation reaches the connection through its context (see CancellationBridge).
  Context bounded = ctx.WithCancel();
  auto cancellation = co_await net::this_coro::cancellation_state;
  CancellationBridge bridge(cancellation.slot(), bounded);
  ctx = bounded;

  if (url->scheme == "https") {
    http::TlsSettings tls_settings;  // TLS 1.2 at the least, like every relay client.
    tls_settings.trust_pem = settings.trust_pem;
    auto tls = http::MakeTlsContext(tls_settings);
    if (!tls) co_return tls.error();
    co_return co_await detail::RunTlsTunnel(
        std::move(ctx), std::move(endpoint), pool, strand, std::move(*tls), std::move(identity),
        std::move(dispatch), std::move(policy), std::move(ready), std::move(settings));
  }
  co_return co_await detail::RunPlainTunnel(
      std::move(ctx), std::move(endpoint), pool, strand, std::move(identity), std::move(dispatch),
      std::move(policy), std::move(ready), std::move(settings));
}

}  // namespace qtb::meshnet
