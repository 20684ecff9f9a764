// The node side of the relay: a node's WebSocket connection, taken over from the HTTP server
// after its upgrade request, admitted by a signed hello, then carrying the multiplexer. Beast's
// WebSocket runs over the connection's byte stream, so one instantiation serves TCP and TLS.

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>
#include <utility>

#include "base/encoding.h"
#include "base/relay_url.h"
#include "cmd/quintarbloom-relay/relay_impl.h"
#include "crypto/crypto.h"
#include "http/stream.h"
#include "http/watchdog.h"
#include "meshnet/auth.h"
#include "meshnet/policy.h"
#include "meshnet/tunnel.h"
#include "meshnet/ws_transport.h"

namespace qtb::relayserver {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using meshnet::mux::Session;

namespace {

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// The connection as the layer under Beast's WebSocket stream.
class Link {
 public:
  using executor_type = Executor;
  explicit Link(std::shared_ptr<http::ByteStream> stream) : stream_(std::move(stream)) {}
  executor_type get_executor() const { return stream_->get_executor(); }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_->async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_->async_write_some(buffers, std::forward<Token>(token));
  }
  void close() { stream_->Close(); }

 private:
  std::shared_ptr<http::ByteStream> stream_;
};

// Ending a WebSocket connection ends the byte stream under it (found by Beast through ADL).
[[maybe_unused]] void teardown(beast::role_type, Link& link, error_code& ec) {
  link.close();
  ec = {};
}
[[maybe_unused]] void beast_close_socket(Link& link) { link.close(); }
template <class Handler>
void async_teardown(beast::role_type, Link& link, Handler&& handler) {
  link.close();
  net::post(link.get_executor(),
            [h = std::forward<Handler>(handler)]() mutable { std::move(h)(error_code{}); });
}

struct Connection {
  explicit Connection(std::shared_ptr<http::ByteStream> stream) : ws(Link(std::move(stream))) {}
  websocket::stream<Link> ws;
};

}  // namespace

Task<void> RelayServer::Impl::Tunnel(http::Request head, std::shared_ptr<http::ByteStream> stream) {
  if (!head.body.empty()) co_return;  // Frames before the upgrade's answer: not a node.
  bhttp::request<bhttp::empty_body> upgrade;
  upgrade.version(11);
  upgrade.method(bhttp::verb::get);
  upgrade.target(head.target);
  for (const auto& [name, value] : head.headers.fields()) upgrade.insert(name, value);

  auto conn = std::make_shared<Connection>(stream);
  websocket::stream<Link>& ws = conn->ws;
  http::Watchdog watchdog(
      stream->get_executor(), [stream] { stream->Close(); }, head.ctx);
  watchdog.ArmAfter(kHandshakeTimeout);
  ws.read_message_max(meshnet::kHandshakeMessageLimit);
  auto [aec] = co_await ws.async_accept(upgrade, net::as_tuple(net::use_awaitable));
  if (aec) co_return;

  std::array<std::uint8_t, 32> nonce{};
  crypto::RandomBytes(nonce);
  const std::string challenge = Base64URLEncode(nonce);
  const std::string challenge_text =
      boost::json::serialize(boost::json::object{{"challenge", challenge}});
  ws.text(true);
  auto [w1, n1] =
      co_await ws.async_write(net::buffer(challenge_text), net::as_tuple(net::use_awaitable));
  if (w1) co_return;
  beast::flat_buffer buffer;
  auto [r1, rn1] = co_await ws.async_read(buffer, net::as_tuple(net::use_awaitable));
  if (r1) co_return;

  // The hello must name a peer ID in lower case, carry the network's membership proof for it,
  // and be signed by that peer over this connection's challenge.
  std::string peer, network;
  bool admitted = false;
  {
    error_code pec;
    boost::json::value v = boost::json::parse(beast::buffers_to_string(buffer.data()), pec);
    const boost::json::object* hello = (!pec && v.is_object()) ? &v.as_object() : nullptr;
    auto text = [hello](std::string_view key) -> std::string {
      if (hello == nullptr) return "";
      const boost::json::value* f = hello->if_contains(key);
      return (f && f->is_string()) ? std::string(f->as_string()) : std::string();
    };
    peer = text("peer");
    network = text("network");
    std::string membership = text("membership");
    auto signature = Base64URLDecode(text("signature"));
    auto peer_key = HexDecode(peer);
    admitted =
        hello != nullptr && peer_key && peer_key->size() == 32 && HexEncode(*peer_key) == peer &&
        ValidNetwork(network) && meshnet::VerifyMember(network, peer, membership) && signature &&
        signature->size() == 64 &&
        crypto::Ed25519Verify(*peer_key, AsBytes(meshnet::RelayHelloText(challenge, network, peer)),
                              *signature);
  }
  const std::string ready_text = boost::json::serialize(boost::json::object{{"ready", admitted}});
  auto [w2, n2] =
      co_await ws.async_write(net::buffer(ready_text), net::as_tuple(net::use_awaitable));
  if (w2 || !admitted || watchdog.reason() != http::Watchdog::Reason::kNone) co_return;
  watchdog.Disarm();
  ws.read_message_max(0);

  auto session = std::make_shared<Session>(Session::Start(
      stream->get_executor(),
      std::make_unique<meshnet::WebSocketTransport<websocket::stream<Link>>>(conn, &ws),
      meshnet::mux::Role::kServer, options.mux, ex));
  // The relay closing ends the tunnel.
  Context::Registration closing = head.ctx.OnCancel([weak = std::weak_ptr<Session>(session)] {
    if (auto s = weak.lock()) s->Close();
  });
  std::shared_ptr<Session> replaced;
  {
    MutexLock lock(&mu);
    auto& slot = tunnels[network][peer];
    replaced = std::move(slot);
    slot = session;
  }
  if (replaced) replaced->Close();  // A node's newer tunnel takes over.
  if (head.ctx.Cancelled()) session->Close();
  co_await session->Wait();
  closing.Reset();
  MutexLock lock(&mu);
  auto n = tunnels.find(network);
  if (n != tunnels.end()) {
    auto p = n->second.find(peer);
    if (p != n->second.end() && p->second == session) n->second.erase(p);
    if (n->second.empty()) tunnels.erase(n);
  }
}

}  // namespace qtb::relayserver
