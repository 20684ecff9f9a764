#include "cmd/quintarbloom-relay/relay_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/encoding.h"
#include "base/file.h"
#include "base/sync.h"
#include "crypto/crypto.h"
#include "http/limits.h"
#include "meshnet/auth.h"
#include "meshnet/policy.h"
#include "meshnet/tunnel.h"
#include "meshnet/ws_transport.h"

namespace qtb::relayserver {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using meshnet::mux::Session;
using namespace boost::asio::experimental::awaitable_operators;
using net::ip::tcp;

namespace {

constexpr std::string_view kBase = "/quintarbloom";
constexpr std::size_t kMaxRequestBody = 32u << 20;
constexpr std::size_t kMaxResponseBody = 128u << 20;
constexpr std::size_t kMaxPeersListed = 256;
// Reads from askers and from nodes keep to the bounds of every HTTP reader here: heads below
// Beast's 16-bit field bound, and read buffers with a maximum (bodies move out of them as they
// are parsed, and Beast bounds neither a chunk-size line nor trailers by itself).
constexpr std::size_t kReadBuffer = http::kReadBufferMax;
constexpr std::size_t kHeaderLimit = http::kHeaderLimitMax;
constexpr auto kRequestTimeout = std::chrono::seconds(30);
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

using Request = bhttp::request<bhttp::string_body>;
using Response = bhttp::response<bhttp::string_body>;
using TlsNext = beast::ssl_stream<beast::tcp_stream>;

Response Json(unsigned status, const boost::json::value& body) {
  Response res{static_cast<bhttp::status>(status), 11};
  res.set(bhttp::field::content_type, "application/json");
  res.body() = boost::json::serialize(body);
  return res;
}

Response Detail(unsigned status, std::string_view detail) {
  return Json(status, boost::json::object{{"detail", detail}});
}

// A request for a peer behind this relay: where it goes and what the peer gets.
struct ForwardPlan {
  std::string network;
  std::string peer;
  std::string target;  // The route's escaped path and raw query, byte for byte.
  Request request;
};
// What a request comes to: an answer of the relay's own, or a forwarding.
using Outcome = std::variant<Response, ForwardPlan>;

template <class Next>
struct Conn {
  explicit Conn(Next s) : stream(std::move(s)) {}
  Next stream;
  std::optional<websocket::stream<Next>> ws;
  void Close() {
    if (ws) {
      beast::get_lowest_layer(*ws).close();
    } else {
      beast::get_lowest_layer(stream).close();
    }
  }
};

// A certificate, a key or an authority description is a few kilobytes.
constexpr std::size_t kMaxConfigFile = 4u << 20;

// Splits a request-target into the escaped path and the raw query.
std::pair<std::string, std::string> SplitTarget(std::string_view target) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

}  // namespace

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor executor, Options opts)
      : ex(executor),
        accept_strand(net::make_strand(executor)),
        options(std::move(opts)),
        acceptor(accept_strand) {}

  Executor ex;
  Executor accept_strand;
  Options options;
  std::shared_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
  std::uint16_t port = 0;
  std::string url;
  std::map<std::string, std::string> authorities;  // network ID -> descriptor JSON
  meshnet::Authenticator auth;
  TaskGroup group;

  Mutex mu;  // Guards the tunnels, the closers and closing.
  // network ID -> peer ID -> the session of that peer's tunnel.
  std::map<std::string, std::map<std::string, std::shared_ptr<Session>>> tunnels GUARDED_BY(mu);
  std::map<std::uint64_t, std::function<void()>> closers GUARDED_BY(mu);
  std::uint64_t next_closer GUARDED_BY(mu) = 1;
  bool closing GUARDED_BY(mu) = false;

  // Registers how to end a connection; 0 once the server is closing.
  std::uint64_t AddCloser(std::function<void()> close) EXCLUDES(mu) {
    MutexLock lock(&mu);
    if (closing) return 0;
    std::uint64_t id = next_closer++;
    closers.emplace(id, std::move(close));
    return id;
  }
  void RemoveCloser(std::uint64_t id) EXCLUDES(mu) {
    MutexLock lock(&mu);
    closers.erase(id);
  }

  std::shared_ptr<Session> FindTunnel(const std::string& network, const std::string& peer)
      EXCLUDES(mu) {
    MutexLock lock(&mu);
    auto n = tunnels.find(network);
    if (n == tunnels.end()) return nullptr;
    auto p = n->second.find(peer);
    return p == n->second.end() ? nullptr : p->second;
  }

  Task<void> AcceptLoop(std::shared_ptr<Impl> self);
  template <class Next>
  Task<void> Serve(std::shared_ptr<Impl> self, std::shared_ptr<Conn<Next>> conn, Executor strand);
  template <class Next>
  Task<void> Tunnel(std::shared_ptr<Conn<Next>> conn, Request req, Executor strand);
  Task<Outcome> Handle(Request req);
  template <class Next>
  Task<bool> Forward(std::shared_ptr<Conn<Next>> conn, ForwardPlan plan, bool keep_alive);
  Result<> VerifyDiscovery(const Request& req, const std::string& network,
                           const std::string& escaped_path, const std::string& raw_query);
  Response Peers(const std::string& network) EXCLUDES(mu);
};

Task<void> RelayServer::Impl::AcceptLoop([[maybe_unused]] std::shared_ptr<Impl> self) {
  for (;;) {
    Executor strand = net::make_strand(ex);
    auto [ec, socket] = co_await acceptor.async_accept(strand, net::as_tuple(net::use_awaitable));
    if (ec) {
      if (!acceptor.is_open() || ec == net::error::operation_aborted) co_return;
      continue;
    }
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (tls) {
      auto conn =
          std::make_shared<Conn<TlsNext>>(TlsNext(beast::tcp_stream(std::move(socket)), *tls));
      group.Spawn(strand, Serve<TlsNext>(self, conn, strand));
    } else {
      auto conn = std::make_shared<Conn<beast::tcp_stream>>(beast::tcp_stream(std::move(socket)));
      group.Spawn(strand, Serve<beast::tcp_stream>(self, conn, strand));
    }
  }
}

template <class Next>
Task<void> RelayServer::Impl::Serve([[maybe_unused]] std::shared_ptr<Impl> self,
                                    std::shared_ptr<Conn<Next>> conn, Executor strand) {
  std::uint64_t closer =
      AddCloser([conn, strand] { net::post(strand, [conn] { conn->Close(); }); });
  if (closer == 0) co_return;
  struct Unregister {
    Impl* impl;
    std::uint64_t id;
    ~Unregister() { impl->RemoveCloser(id); }
  } unregister{this, closer};

  if constexpr (std::is_same_v<Next, TlsNext>) {
    beast::get_lowest_layer(conn->stream).expires_after(kHandshakeTimeout);
    auto [hec] = co_await conn->stream.async_handshake(ssl::stream_base::server,
                                                       net::as_tuple(net::use_awaitable));
    if (hec) co_return;
  }
  beast::flat_buffer buffer = http::MakeReadBuffer();
  buffer.reserve(kReadBuffer);  // Beast reads no more than the free space, at least 512.
  for (;;) {
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxRequestBody);
    beast::get_lowest_layer(conn->stream).expires_after(kRequestTimeout);
    auto [rec, rn] =
        co_await bhttp::async_read(conn->stream, buffer, parser, net::as_tuple(net::use_awaitable));
    if (rec) {
      if (rec != bhttp::error::end_of_stream && rec != beast::error::timeout &&
          rec != net::error::eof && rec != net::error::operation_aborted) {
        Response bad = Detail(400, "malformed request");
        bad.keep_alive(false);
        bad.prepare_payload();
        co_await bhttp::async_write(conn->stream, bad, net::as_tuple(net::use_awaitable));
      }
      co_return;
    }
    beast::get_lowest_layer(conn->stream).expires_never();
    Request req = parser.release();
    if (websocket::is_upgrade(req)) {
      if (SplitTarget(req.target()).first == std::string(kBase) + "/connect") {
        co_await Tunnel<Next>(conn, std::move(req), strand);
        co_return;
      }
      Response res = Detail(404, "not found");
      res.keep_alive(false);
      res.prepare_payload();
      co_await bhttp::async_write(conn->stream, res, net::as_tuple(net::use_awaitable));
      co_return;
    }
    bool keep_alive = req.keep_alive();
    Outcome outcome = co_await Handle(std::move(req));
    if (auto* plan = std::get_if<ForwardPlan>(&outcome)) {
      bool reusable = co_await Forward<Next>(conn, std::move(*plan), keep_alive);
      if (!reusable || !keep_alive) co_return;
      continue;
    }
    Response& res = std::get<Response>(outcome);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    beast::get_lowest_layer(conn->stream).expires_after(std::chrono::seconds(60));
    auto [wec, wn] =
        co_await bhttp::async_write(conn->stream, res, net::as_tuple(net::use_awaitable));
    beast::get_lowest_layer(conn->stream).expires_never();
    if (wec || !keep_alive) co_return;
  }
}

template <class Next>
Task<void> RelayServer::Impl::Tunnel(std::shared_ptr<Conn<Next>> conn, Request req,
                                     Executor strand) {
  conn->ws.emplace(std::move(conn->stream));
  websocket::stream<Next>& ws = *conn->ws;
  ws.read_message_max(meshnet::kHandshakeMessageLimit);
  beast::get_lowest_layer(ws).expires_after(kHandshakeTimeout);
  auto [aec] = co_await ws.async_accept(req, net::as_tuple(net::use_awaitable));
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
  if (w2 || !admitted) {
    beast::get_lowest_layer(ws).close();
    co_return;
  }
  beast::get_lowest_layer(ws).expires_never();
  ws.read_message_max(0);

  auto session = std::make_shared<Session>(Session::Start(
      strand, std::make_unique<meshnet::WebSocketTransport<websocket::stream<Next>>>(conn, &ws),
      meshnet::mux::Role::kServer, options.mux, ex));
  std::shared_ptr<Session> replaced;
  {
    MutexLock lock(&mu);
    auto& slot = tunnels[network][peer];
    replaced = std::move(slot);
    slot = session;
  }
  if (replaced) replaced->Close();  // A node's newer tunnel takes over.
  co_await session->Wait();
  MutexLock lock(&mu);
  auto n = tunnels.find(network);
  if (n != tunnels.end()) {
    auto p = n->second.find(peer);
    if (p != n->second.end() && p->second == session) n->second.erase(p);
    if (n->second.empty()) tunnels.erase(n);
  }
}

Result<> RelayServer::Impl::VerifyDiscovery(const Request& req, const std::string& network,
                                            const std::string& escaped_path,
                                            const std::string& raw_query) {
  const std::string method(req.method_string());
  meshnet::RequestView view;
  view.method = method;
  view.escaped_path = escaped_path;
  view.raw_query = raw_query;
  view.header = [&req](std::string_view name) -> std::string_view {
    auto it = req.find(name);
    return it == req.end() ? std::string_view() : std::string_view(it->value());
  };
  // The asking peer is the target: a node signs its discovery requests for itself.
  std::string_view asker = view.header(meshnet::kHeaderPeer);
  return auth.Verify(view, meshnet::BodyDigest::Of(AsBytes(req.body())), network, asker);
}

Response RelayServer::Impl::Peers(const std::string& network) {
  boost::json::array peers;
  {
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

Task<Outcome> RelayServer::Impl::Handle(Request req) {
  auto [escaped_path, raw_query] = SplitTarget(req.target());
  std::string prefix = std::string(kBase) + "/";
  if (escaped_path.rfind(prefix, 0) != 0) co_return Detail(404, "not found");
  std::string rest = escaped_path.substr(prefix.size());

  // Discovery routes: "peers/<network>" and "authority/<network>".
  static constexpr std::array<std::string_view, 2> kDiscoveryRoutes = {"peers", "authority"};
  for (std::string_view route : kDiscoveryRoutes) {
    std::string head = std::string(route) + "/";
    if (rest.rfind(head, 0) != 0) continue;
    std::string network = rest.substr(head.size());
    if (req.method() != bhttp::verb::get) co_return Detail(405, "method not allowed");
    if (!ValidNetwork(network)) co_return Detail(404, "unknown network");
    if (auto ok = VerifyDiscovery(req, network, escaped_path, raw_query); !ok) {
      co_return Detail(403, "private network membership required");
    }
    if (route == "peers") co_return Peers(network);
    auto it = authorities.find(network);
    if (it == authorities.end()) co_return Detail(404, "no filesystem authority known");
    Response res{bhttp::status::ok, 11};
    res.set(bhttp::field::content_type, "application/json");
    res.body() = it->second;
    co_return res;
  }

  // Relay peer URLs: "p/<network>/<peer><route>", the route forwarded byte for byte.
  if (rest.rfind("p/", 0) == 0) {
    std::string tail = rest.substr(2);
    auto slash = tail.find('/');
    if (slash == std::string::npos) co_return Detail(404, "not found");
    std::string network = tail.substr(0, slash);
    std::string after = tail.substr(slash + 1);
    auto end = after.find('/');
    std::string peer = after.substr(0, end);
    std::string route = end == std::string::npos ? "/" : after.substr(end);
    if (!ValidNetwork(network) || !IsHex32(peer)) co_return Detail(404, "not found");
    std::string target = raw_query.empty() ? route : route + "?" + raw_query;
    co_return ForwardPlan{std::move(network), std::move(peer), std::move(target), std::move(req)};
  }
  co_return Detail(404, "not found");
}

template <class Next>
Task<bool> RelayServer::Impl::Forward(std::shared_ptr<Conn<Next>> conn, ForwardPlan plan,
                                      bool keep_alive) {
  auto& client = conn->stream;
  std::shared_ptr<Session> session = FindTunnel(plan.network, plan.peer);
  Result<meshnet::mux::Stream> opened = Fail("peer is not connected to this relay");
  if (session) opened = co_await session->Open();
  if (!opened) {
    Response res = Detail(502, "peer is not connected to this relay");
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(client, res, net::as_tuple(net::use_awaitable));
    co_return !ec;
  }
  auto stream = std::make_shared<meshnet::mux::Stream>(std::move(*opened));
  auto request = std::make_shared<Request>(std::move(plan.request));
  request->target(plan.target);

  // A silent peer: the stream is closed when no answer bytes came for exchange_timeout.
  auto timed_out = std::make_shared<bool>(false);
  net::steady_timer timer(co_await net::this_coro::executor);
  auto arm = [&] {
    timer.expires_after(options.exchange_timeout);
    timer.async_wait([stream, timed_out](error_code ec) {
      if (ec) return;
      *timed_out = true;
      stream->Close();
    });
  };
  arm();

  // The request goes out while the answer is awaited: a node may answer before it has read the
  // whole body (it refuses a route without reading it) and then reads no more of it. Closing the
  // stream once the answer is through ends a write still waiting for the node's window.
  auto send = [stream, request]() -> Task<void> {
    co_await bhttp::async_write(*stream, *request, net::as_tuple(net::use_awaitable));
  };
  const bool head = request->method() == bhttp::verb::head;
  // Ends the exchange with the relay's own answer, while nothing of the node's went out.
  auto tell = [&](std::string_view why) -> Task<bool> {
    timer.cancel();
    stream->Close();
    Response res = *timed_out ? Detail(504, "peer did not answer in time") : Detail(502, why);
    res.keep_alive(keep_alive);
    res.prepare_payload();
    auto [ec, n] = co_await bhttp::async_write(client, res, net::as_tuple(net::use_awaitable));
    co_return !ec;
  };
  auto receive = [&]() -> Task<bool> {
    beast::flat_buffer buffer = http::MakeReadBuffer();
    buffer.reserve(kReadBuffer);
    bhttp::response_parser<bhttp::buffer_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kMaxResponseBody);
    parser.skip(head);  // The answer to HEAD has no body.
    auto [rec, rn] = co_await bhttp::async_read_header(*stream, buffer, parser,
                                                       net::as_tuple(net::use_awaitable));
    if (rec) co_return co_await tell("peer closed the stream without an answer");

    // The answer streams through: its head as the peer wrote it, then its body piece by piece.
    auto& message = parser.get();
    if (!head && !message.chunked() && !message.has_content_length()) keep_alive = false;
    message.keep_alive(keep_alive);
    bhttp::response_serializer<bhttp::buffer_body> serializer{message};
    std::vector<char> piece(kReadBuffer);
    bool ok = true;
    bool head_sent = false;
    do {
      arm();
      if (!parser.is_done()) {
        message.body().data = piece.data();
        message.body().size = piece.size();
        auto [ec, n] =
            co_await bhttp::async_read(*stream, buffer, parser, net::as_tuple(net::use_awaitable));
        if (ec == bhttp::error::need_buffer) ec = {};
        if (ec && !head_sent) co_return co_await tell("peer sent a broken answer");
        if (ec) {
          ok = false;
          break;
        }
        message.body().size = piece.size() - message.body().size;
        message.body().data = piece.data();
        message.body().more = !parser.is_done();
      } else {
        message.body().data = nullptr;
        message.body().size = 0;
        message.body().more = false;
      }
      beast::get_lowest_layer(client).expires_after(std::chrono::seconds(60));
      auto [ec, n] =
          co_await bhttp::async_write(client, serializer, net::as_tuple(net::use_awaitable));
      beast::get_lowest_layer(client).expires_never();
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        ok = false;
        break;
      }
      head_sent = true;
    } while (!parser.is_done() || !serializer.is_done());
    timer.cancel();
    stream->Close();
    // A broken answer cannot be told apart from a complete one once its head went out: the
    // connection is closed.
    co_return ok;
  };
  co_return co_await (send() && receive());
}

Result<std::unique_ptr<RelayServer>> RelayServer::Start(Executor ex, Options options) {
  auto impl = std::make_shared<Impl>(ex, std::move(options));
  const Options& o = impl->options;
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
  error_code ec;
  auto address = net::ip::make_address(o.host, ec);
  if (ec) return Fail("listen address: " + ec.message());
  tcp::endpoint endpoint(address, o.port);
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen: " + ec.message());
  impl->port = impl->acceptor.local_endpoint().port();
  std::string host = address.is_v6() ? "[" + o.host + "]" : o.host;
  impl->url = std::string(impl->tls ? "https" : "http") + "://" + host + ":" +
              std::to_string(impl->port) + std::string(kBase);
  impl->group.Spawn(impl->accept_strand, impl->AcceptLoop(impl));
  return std::unique_ptr<RelayServer>(new RelayServer(impl));
}

RelayServer::~RelayServer() { Close(); }

std::string RelayServer::url() const { return impl_->url; }
std::uint16_t RelayServer::port() const { return impl_->port; }

void RelayServer::Close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  impl->group.Cancel();
  net::post(impl->accept_strand, [impl] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  std::vector<std::function<void()>> closers;
  std::vector<std::shared_ptr<Session>> sessions;
  {
    MutexLock lock(&impl->mu);
    impl->closing = true;
    for (auto& [id, close] : impl->closers) closers.push_back(close);
    for (auto& [network, peers] : impl->tunnels) {
      for (auto& [peer, session] : peers) sessions.push_back(session);
    }
  }
  for (auto& close : closers) close();
  for (auto& session : sessions) session->Close();
  impl->group.Wait();
}

}  // namespace qtb::relayserver
