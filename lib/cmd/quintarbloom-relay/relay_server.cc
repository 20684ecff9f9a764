/*
 * Opens the relay's listening socket, accepts connections and decides what each request is for.
 * Start reads the certificate, key and authority files, builds the HTTP server, binds the socket
 * and only then spawns the accept loop. The loop hands each connection to the server, after a TLS
 * handshake if TLS is on, and the server calls Dispatch with each request head to get a tunnel
 * takeover, a discovery answer or a forward to a node. The tunnel map is shared between requests
 * and shutdown and is read under mu. Close stops accepting before it ends the sessions and the
 * server.
 */
#include "cmd/quintarbloom-relay/relay_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json.hpp>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/relay_url.h"
#include "cmd/quintarbloom-relay/relay_impl.h"
#include "http/stream.h"
#include "meshnet/policy.h"

namespace qtb::relayserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using meshnet::mux::Session;
using net::ip::tcp;

namespace {

constexpr std::size_t kMaxPeersListed = 256;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// A certificate, a key or an authority description is a few kilobytes.
constexpr std::size_t kMaxConfigFile = 4u << 20;

using TlsSocket = ssl::stream<tcp::socket>;

http::Response Json(int status, const boost::json::value& body) {
  return http::Response::Json(status, boost::json::serialize(body));
}

// A route that answers without a body and refuses any: a body sent to it is not read (the
// answer goes out and the connection closes after it), so nobody makes the relay hold bytes it
// has no use for.
http::Route Bodiless(http::Response answer) {
  http::RouteOptions options;
  options.body_limit = 0;
  // Copied here before the handler below moves answer away; the two statements cannot change
  // places.
  options.too_large = answer;
  return http::MakeRoute(
      [answer = std::move(answer)](http::Request) -> Task<http::Response> { co_return answer; },
      options);
}

// Whether a comma-separated header value lists token (any case).
bool EqualFoldToken(std::string_view list, std::string_view token) {
  // For "keep-alive, WebSocket" the first comma is at 10, so the first item is "keep-alive"; 11
  // characters are dropped, the leading space is trimmed, and "WebSocket" matches "websocket".
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (http::EqualFold(item, token)) return true;
    // The last item has no comma. Without this break, npos + 1 would wrap to 0, nothing would be
    // removed and the loop would never end.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

// Looks at the method and at each Upgrade header, since the header may be repeated or hold a list.
// The other handshake headers are not examined here.
bool WantsWebSocket(const http::Request& head) {
  if (head.method != "GET") return false;
  for (const std::string& value : head.headers.Values("Upgrade")) {
    if (EqualFoldToken(value, "websocket")) return true;
  }
  return false;
}

}  // namespace

struct RelayServer::Impl::Listener {
  // Bound to the accept strand, so the accept loop and the close posted by Close never touch the
  // acceptor at the same time.
  explicit Listener(Executor strand) : acceptor(strand) {}
  tcp::acceptor acceptor;
};

RelayServer::Impl::Impl(Executor executor, Options opts)
    : ex(executor), accept_strand(net::make_strand(executor)), options(std::move(opts)) {}

RelayServer::Impl::~Impl() = default;

// Returns a shared reference, so the session outlives the lock even if its map entry goes while
// Forward is opening a stream on it. Null means that the network or the peer has no tunnel.
std::shared_ptr<Session> RelayServer::Impl::FindTunnel(const std::string& network,
                                                       const std::string& peer) {
  MutexLock lock(&mu);
  auto n = tunnels.find(network);
  if (n == tunnels.end()) return nullptr;
  auto p = n->second.find(peer);
  return p == n->second.end() ? nullptr : p->second;
}

// Copies the sessions out under the lock, so that Close can end them without holding mu.
std::vector<std::shared_ptr<Session>> RelayServer::Impl::AllTunnels() {
  std::vector<std::shared_ptr<Session>> all;
  MutexLock lock(&mu);
  for (auto& [network, peers] : tunnels) {
    for (auto& [peer, session] : peers) all.push_back(session);
  }
  return all;
}

// self is not read: as a coroutine parameter it lives in the frame and keeps the Impl alive as
// long as the loop runs.
Task<void> RelayServer::Impl::AcceptLoop([[maybe_unused]] std::shared_ptr<Impl> self) {
  auto& acceptor = listener->acceptor;
  const Context& ctx = group.context();
  for (;;) {
    // At the connection cap, new connections wait in the kernel's queue until one ends.
    while (server->ConnectionCount() + handshaking.load() >= options.max_connections &&
           acceptor.is_open() && !ctx.Cancelled()) {
      // The cap is polled: a freed place, a closed acceptor or a cancelled group is noticed after
      // about 20 ms. Handshakes count too: with a cap of 100, 97 served and 3 in handshake make
      // the loop wait.
      net::steady_timer pause(accept_strand, std::chrono::milliseconds(20));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
    }
    // Each connection gets its own strand, so its handlers run one at a time while different
    // connections can proceed in parallel.
    tcp::socket socket(net::make_strand(ex));
    auto [ec] = co_await acceptor.async_accept(socket, net::as_tuple(net::use_awaitable));
    // Checked before the general error case, so that shutdown ends the loop instead of being
    // retried. An accept can also succeed just as the relay closes; that socket is dropped here.
    if (!acceptor.is_open() || ctx.Cancelled() || ec == net::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors or a connection reset before accept: pause briefly, go on.
      net::steady_timer pause(accept_strand, std::chrono::milliseconds(10));
      co_await pause.async_wait(net::as_tuple(net::use_awaitable));
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // Read now, because the socket is moved into its stream below.
    std::string remote = http::RemoteAddressOf(socket);
    if (!tls) {
      server->Serve(http::MakeTcpStream(std::move(socket)), std::move(remote));
      continue;
    }
    // The TLS handshake runs on the connection's strand; the server gets the connection once
    // it is through.
    Executor strand = socket.get_executor();
    auto stream = std::make_shared<http::AsioByteStream<TlsSocket>>(
        TlsSocket(std::move(socket), *tls), [](TlsSocket& s) {
          // Closes the TCP layer directly, without the TLS closing exchange, which would have to
          // be awaited. Errors are ignored, as the socket may already be closed.
          error_code e;
          s.lowest_layer().shutdown(tcp::socket::shutdown_both, e);
          s.lowest_layer().close(e);
        });
    // Counted before the task is spawned, so the next pass of the loop already sees it. It is
    // taken back by Done when the task ends, or below when the group refuses the task.
    handshaking.fetch_add(1);
    // Everything the coroutine needs comes in as parameters, which are kept in its frame; captures
    // would live in this lambda, which is gone after the current pass. The plain Impl pointer
    // holds because Close waits for the group before it lets go of the Impl.
    auto handshake = [](Impl* impl, std::shared_ptr<http::AsioByteStream<TlsSocket>> conn,
                        std::string from) -> Task<void> {
      struct Done {
        Impl* impl;
        ~Done() { impl->handshaking.fetch_sub(1); }
      } done{impl};
      net::steady_timer timer(conn->get_executor(), kHandshakeTimeout);
      timer.async_wait([conn](error_code e) {
        // Cancelling the timer also runs this handler, with an error set. On expiry the close
        // makes the pending handshake fail, which ends the task.
        if (!e) conn->Close();
      });
      auto [hec] = co_await conn->stream().async_handshake(ssl::stream_base::server,
                                                           net::as_tuple(net::use_awaitable));
      timer.cancel();
      if (hec) {
        conn->Close();
        co_return;
      }
      // Done lowers the handshake count only after Serve has returned, not before the hand-over.
      impl->server->Serve(std::move(conn), std::move(from));
    };
    if (!group.Spawn(strand, handshake(this, stream, std::move(remote)))) {
      handshaking.fetch_sub(1);
      stream->Close();
    }
  }
}

http::Response RelayServer::Impl::Discovery(const http::Request& req, std::string_view route,
                                            const std::string& network) {
  if (req.method != "GET") return http::Response::Detail(405, "method not allowed");
  if (!ValidNetwork(network)) return http::Response::Detail(404, "unknown network");
  // In a private network the asking peer must sign the request for itself.
  meshnet::RequestView view;
  view.method = req.method;
  view.escaped_path = req.path;
  view.raw_query = req.query;
  // The first field with the name wins, in any case of letters. An absent header reads as empty,
  // so an asker without a peer header reaches Verify with an empty ID.
  view.header = [&req](std::string_view name) -> std::string_view {
    for (const auto& [field, value] : req.headers.fields()) {
      if (http::EqualFold(field, name)) return value;
    }
    return {};
  };
  std::string_view asker = view.header(meshnet::kHeaderPeer);
  if (!auth.Verify(view, meshnet::BodyDigest::Of(AsBytes(req.body)), network, asker)) {
    return http::Response::Detail(403, "private network membership required");
  }
  if (route == "peers") {
    boost::json::array peers;
    {
      // Only the IDs are copied under the lock; the JSON is serialized after its release. A
      // network without tunnels gives an empty list, and a larger one is cut to the first
      // kMaxPeersListed IDs in map order.
      MutexLock lock(&mu);
      auto n = tunnels.find(network);
      if (n != tunnels.end()) {
        for (const auto& [peer, session] : n->second) {
          if (peers.size() >= kMaxPeersListed) break;
          peers.emplace_back(peer);
        }
      }
    }
    return Json(200, boost::json::object{{"network", network}, {"peers", std::move(peers)}});
  }
  // Start fills this map before it spawns the accept loop, and it is read here without mu. The
  // descriptors are already JSON text.
  auto it = authorities.find(network);
  if (it == authorities.end()) return http::Response::Detail(404, "no filesystem authority known");
  return http::Response::Json(200, it->second);
}

http::Route RelayServer::Impl::Dispatch(const http::Request& head) {
  static const http::Route not_found = Bodiless(http::Response::Detail(404, "not found"));
  const std::string& path = head.path;  // Escaped, as the asker wrote it.
  const std::string prefix = std::string(kBase) + "/";
  // A search limited to position 0 is a prefix test. The prefix ends in a slash, so neither
  // "/quintarbloom" alone nor "/quintarbloomx" passes.
  if (path.rfind(prefix, 0) != 0) return not_found;
  std::string rest = path.substr(prefix.size());

  if (rest == "connect" && WantsWebSocket(head)) {
    // The ordinary handler stays a 404; the takeover set beside it leads to Tunnel. A "connect"
    // without the upgrade falls through to not_found at the end.
    http::Route route = Bodiless(http::Response::Detail(404, "not found"));
    route.takeover = std::make_shared<const http::Takeover>(
        [self = shared_from_this()](http::Request req, std::shared_ptr<http::ByteStream> stream) {
          return self->Tunnel(std::move(req), std::move(stream));
        });
    return route;
  }
  // No other route accepts an upgrade, so a WebSocket request is not forwarded to a node.
  if (WantsWebSocket(head)) return not_found;

  // Discovery routes: "peers/<network>" and "authority/<network>".
  static constexpr std::array<std::string_view, 2> kDiscoveryRoutes = {"peers", "authority"};
  for (std::string_view name : kDiscoveryRoutes) {
    std::string route_head = std::string(name) + "/";
    if (rest.rfind(route_head, 0) != 0) continue;
    // Takes all that follows the slash, further slashes included; Discovery then checks it with
    // ValidNetwork.
    std::string network = rest.substr(route_head.size());
    http::RouteOptions route_options;
    route_options.body_limit = 0;
    route_options.too_large = http::Response::Detail(413, "discovery requests take no body");
    return http::MakeRoute(
        [self = shared_from_this(), name, network](http::Request req) -> Task<http::Response> {
          co_return self->Discovery(req, name, network);
        },
        route_options);
  }

  // Relay peer URLs: "p/<network>/<peer><route>", the route forwarded byte for byte.
  if (rest.rfind("p/", 0) != 0) return not_found;
  // With the rest "p/net1/ID/v1/x" and the query "a=1", network becomes "net1", peer "ID" and
  // target "/v1/x?a=1". Without a slash after the peer, the route is "/".
  std::string tail = rest.substr(2);
  auto slash = tail.find('/');
  if (slash == std::string::npos) return not_found;
  std::string network = tail.substr(0, slash);
  std::string after = tail.substr(slash + 1);
  auto end = after.find('/');
  std::string peer = after.substr(0, end);
  std::string route = end == std::string::npos ? "/" : after.substr(end);
  if (!ValidNetwork(network) || !IsHex32(peer)) return not_found;
  std::string target = head.query.empty() ? route : route + "?" + head.query;
  http::RouteOptions route_options;
  route_options.body_limit = kMaxRequestBody;
  route_options.streamed = true;
  return http::MakeRoute(
      [self = shared_from_this(), network = std::move(network), peer = std::move(peer),
       target = std::move(target)](http::Request req) -> Task<http::Response> {
        return self->Forward(std::move(req), network, peer, target);
      },
      route_options);
}

Result<std::unique_ptr<RelayServer>> RelayServer::Start(Executor ex, Options options) {
  auto impl = std::make_shared<Impl>(ex, std::move(options));
  // options was moved from above, so everything below must read the copy held by impl.
  const Options& o = impl->options;
  // Either file name turns TLS on, and then both files are read.
  if (!o.tls_cert_file.empty() || !o.tls_key_file.empty()) {
    auto cert = ReadSmallFile(o.tls_cert_file, kMaxConfigFile);
    if (!cert) return Fail(cert.error());
    auto key = ReadSmallFile(o.tls_key_file, kMaxConfigFile);
    if (!key) return Fail(key.error());
    impl->tls = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX_set_min_proto_version(impl->tls->native_handle(), TLS1_2_VERSION);
    error_code ec;
    impl->tls->use_certificate_chain(net::buffer(*cert), ec);
    if (ec) return Fail("tls certificate: " + ec.message());
    impl->tls->use_private_key(net::buffer(*key), ssl::context::pem, ec);
    if (ec) return Fail("tls key: " + ec.message());
  }
  if (!o.authority_file.empty()) {
    auto text = ReadSmallFile(o.authority_file, kMaxConfigFile);
    if (!text) return Fail(text.error());
    error_code ec;
    boost::json::value v = boost::json::parse(*text, ec);
    if (ec || !v.is_object()) return Fail("authority file: not a JSON object");
    for (const auto& [network, descriptor] : v.as_object()) {
      impl->authorities.emplace(std::string(network), boost::json::serialize(descriptor));
    }
  }
  http::ServerSettings settings;
  settings.read_header_timeout = std::chrono::seconds(30);
  // A forwarded body moves at the pace of the node's window; the exchange's own timer ends a
  // node that stops taking it.
  settings.read_timeout = Duration::zero();
  settings.write_timeout = std::chrono::minutes(10);
  settings.idle_timeout = std::chrono::seconds(30);
  settings.max_connections = o.max_connections;
  // The Impl owns the server, so a strong reference in the server's callback would form a cycle
  // and neither would be freed.
  std::weak_ptr<Impl> weak = impl;
  impl->server = http::Server::Make(ex, settings, [weak](const http::Request& head) {
    if (auto self = weak.lock()) return self->Dispatch(head);
    return Bodiless(http::Response::Detail(503, "relay closing"));
  });

  error_code ec;
  auto address = net::ip::make_address(o.host, ec);
  if (ec) return Fail("listen address: " + ec.message());
  impl->listener = std::make_shared<Impl::Listener>(impl->accept_strand);
  auto& acceptor = impl->listener->acceptor;
  tcp::endpoint endpoint(address, o.port);
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen: " + ec.message());
  // Asked of the socket, because with a configured port of 0 the system picks one.
  impl->port = acceptor.local_endpoint().port();
  std::string host = address.is_v6() ? "[" + o.host + "]" : o.host;
  impl->url = std::string(impl->tls ? "https" : "http") + "://" + host + ":" +
              std::to_string(impl->port) + std::string(kBase);
  // Spawned last, since the loop uses the listener, the server and the TLS context without a lock.
  impl->group.Spawn(impl->accept_strand, impl->AcceptLoop(impl));
  return std::unique_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::~RelayServer() { Close(); }

// To be called only before Close, which empties impl_.
std::string RelayServer::url() const { return impl_->url; }
std::uint16_t RelayServer::port() const { return impl_->port; }

void RelayServer::Close() {
  if (!impl_) return;
  // Emptying impl_ makes a second call return at once, as when the destructor follows an explicit
  // Close.
  auto impl = std::move(impl_);
  impl->group.Cancel();
  net::post(impl->accept_strand, [impl] {
    error_code ignored;
    impl->listener->acceptor.close(ignored);
  });
  // Blocks the calling thread, so another thread must be running the executor for the posted close
  // and the remaining tasks to finish. After this no handshake can hand the server a new
  // connection.
  impl->group.Wait();
  // Ends every connection (a tunnel's takeover ends its session when the server's context is
  // cancelled) and waits for them.
  for (auto& session : impl->AllTunnels()) session->Close();
  impl->server->CloseAndWait();
}

}  // namespace qtb::relayserver
