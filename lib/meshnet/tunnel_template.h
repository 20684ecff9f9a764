#pragma once

// The relay tunnel's connection from dial to end, as a template over the stream under the
// WebSocket (plain TCP or TLS). Only tunnel_plain.cc and tunnel_tls.cc include it, each
// instantiating one stream type: the WebSocket and TLS instantiations are the heaviest code of
// the tunnel, and one unit each keeps every compile small.

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "http/stream.h"
#include "http/watchdog.h"
#include "meshnet/relay.h"
#include "meshnet/tunnel.h"
#include "meshnet/tunnel_session.h"
#include "meshnet/ws_transport.h"

namespace qtb::meshnet::detail {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using boost::system::error_code;
using net::ip::tcp;

// Closes a connection when its deadline passes or the context is cancelled, and remembers which.
using http::Watchdog;

// The object fields of a handshake message, or the reason it is not one.
inline Result<boost::json::object> ParseMessage(std::string_view what,
                                                const beast::flat_buffer& buffer) {
  error_code ec;
  boost::json::value v = boost::json::parse(beast::buffers_to_string(buffer.data()), ec);
  if (ec) return Fail(Code::kUnavailable, std::string(what) + ": " + ec.message());
  if (!v.is_object()) return Fail(Code::kUnavailable, std::string(what) + ": not a JSON object");
  return std::move(v.as_object());
}

template <class Next>
struct Connection {
  template <class... Args>
  explicit Connection(Executor strand, Args&&... args)
      : resolver(strand), ws(std::forward<Args>(args)...) {}
  tcp::resolver resolver;
  websocket::stream<Next> ws;
  // Ends everything at once; safe to call repeatedly.
  void Close() {
    resolver.cancel();
    beast::get_lowest_layer(ws).close();
  }
};

using TlsNext = beast::ssl_stream<beast::tcp_stream>;

// Sets SNI and the host-name (or address) check on a TLS connection; nothing for plain TCP.
template <class Next>
void PrepareTls(Connection<Next>& conn, const std::string& host) {
  if constexpr (std::is_same_v<Next, TlsNext>) {
    SSL* native = conn.ws.next_layer().native_handle();
    error_code ip_ec;
    net::ip::make_address(host, ip_ec);
    if (ip_ec) {
      SSL_set_tlsext_host_name(native, host.c_str());
      SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(native, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str());
    }
  }
}

template <class Next>
Task<error_code> TlsHandshake(Connection<Next>& conn) {
  if constexpr (std::is_same_v<Next, TlsNext>) {
    auto [ec] = co_await conn.ws.next_layer().async_handshake(ssl::stream_base::client,
                                                              net::as_tuple(net::use_awaitable));
    if (ec) ERR_clear_error();
    co_return ec;
  } else {
    co_return error_code();
  }
}

template <class Next>
Task<Error> Tunnel(Context ctx, TunnelEndpoint endpoint, std::shared_ptr<Connection<Next>> conn,
                   Executor pool, Executor strand, crypto::SigningKey identity,
                   http::Dispatch dispatch, Policy policy, std::function<void(bool)> ready,
                   TunnelSettings settings) {
  // The tunnel ends through its context and the session's close, then awaits its streams and the
  // session: a terminal cancellation forwarded from the caller's task must not turn those last
  // waits into exceptions (an exception would end the caller's task group).
  co_await net::this_coro::throw_if_cancelled(false);
  Watchdog watchdog(
      strand, [conn] { conn->Close(); }, ctx);
  watchdog.ArmAfter(settings.dial_timeout);

  // Dial, TLS and the WebSocket upgrade.
  const std::string host = endpoint.url.Hostname();
  auto [rec, results] = co_await conn->resolver.async_resolve(
      host, std::to_string(endpoint.url.PortOrDefault()), net::as_tuple(net::use_awaitable));
  if (rec) co_return watchdog.Failure("relay dial", rec);
  auto [cec, connected] = co_await beast::get_lowest_layer(conn->ws).async_connect(
      results, net::as_tuple(net::use_awaitable));
  if (cec) co_return watchdog.Failure("relay dial", cec);
  // Frames are small and latency-bound (window updates); never hold them back.
  error_code nodelay_ignored;
  beast::get_lowest_layer(conn->ws).socket().set_option(tcp::no_delay(true), nodelay_ignored);
  PrepareTls(*conn, host);
  if (error_code tec = co_await TlsHandshake(*conn)) co_return watchdog.Failure("relay tls", tec);
  conn->ws.set_option(
      websocket::stream_base::decorator([origin = endpoint.origin](websocket::request_type& req) {
        req.set(beast::http::field::origin, origin);
      }));
  conn->ws.read_message_max(kHandshakeMessageLimit);
  auto [hec] = co_await conn->ws.async_handshake(endpoint.url.Authority(), endpoint.target,
                                                 net::as_tuple(net::use_awaitable));
  if (hec) co_return watchdog.Failure("relay websocket", hec);

  // Challenge, hello, ready.
  watchdog.ArmAfter(settings.handshake_timeout);
  beast::flat_buffer buffer;
  auto [r1, n1] = co_await conn->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
  if (r1) co_return watchdog.Failure("relay challenge", r1);
  auto challenge_message = ParseMessage("relay challenge", buffer);
  if (!challenge_message) co_return challenge_message.error();
  const boost::json::value* challenge_value = challenge_message->if_contains("challenge");
  if (challenge_value == nullptr || !challenge_value->is_string()) {
    co_return Error::Plain("invalid relay challenge");
  }
  std::string challenge(challenge_value->as_string());
  auto challenge_bytes = Base64URLDecode(challenge);
  if (!challenge_bytes || challenge_bytes->size() != 32) {
    co_return Error::Plain("invalid relay challenge");
  }

  RelayHello hello;
  hello.peer = identity.PublicHex();
  hello.network = policy.ID();
  hello.membership = policy.MemberProof(hello.peer);
  auto signature = identity.Sign(RelayHelloText(challenge, hello.network, hello.peer));
  hello.signature = Base64URLEncode(signature);
  std::string hello_text = json::Write(hello);
  conn->ws.text(true);
  auto [w1, wn1] =
      co_await conn->ws.async_write(net::buffer(hello_text), net::as_tuple(net::use_awaitable));
  if (w1) co_return watchdog.Failure("relay hello", w1);

  buffer.clear();
  auto [r2, n2] = co_await conn->ws.async_read(buffer, net::as_tuple(net::use_awaitable));
  if (r2) co_return watchdog.Failure("relay ready", r2);
  auto ready_message = ParseMessage("relay ready", buffer);
  if (!ready_message) co_return ready_message.error();
  const boost::json::value* ready_value = ready_message->if_contains("ready");
  if (ready_value == nullptr || !ready_value->is_bool() || !ready_value->as_bool()) {
    co_return Error::Plain("relay rejected membership");
  }
  if (watchdog.reason() != Watchdog::Reason::kNone) co_return watchdog.Failure("relay ready", {});
  watchdog.Disarm();

  // Serving: the relay opens streams; later data messages may be of any size.
  conn->ws.read_message_max(0);
  conn->ws.binary(true);
  auto session = std::make_shared<mux::Session>(mux::Session::Start(
      strand, std::make_unique<WebSocketTransport<websocket::stream<Next>>>(conn, &conn->ws),
      mux::Role::kClient, settings.mux, pool));
  Context::Registration watcher = ctx.OnCancel([weak = std::weak_ptr<mux::Session>(session)] {
    if (auto s = weak.lock()) s->Close();
  });
  if (ready) ready(true);

  TaskGroup streams;
  const http::Dispatch relay_dispatch = RelayDispatch(std::move(dispatch));
  const http::ServerSettings server_settings = RelayStreamServerSettings();
  Error why;
  for (;;) {
    auto accepted = co_await session->Accept();
    if (!accepted) {
      why = accepted.error();
      break;
    }
    // Accepting never waits for a slot: a stream beyond the slots is closed without a reply.
    if (streams.size() >= static_cast<std::size_t>(kTunnelServiceSlots)) {
      accepted->Close();
      continue;
    }
    auto stream = MakeMuxByteStream(std::move(*accepted));
    Executor stream_executor = stream->get_executor();
    streams.Spawn(stream_executor, http::ServeStream(stream, std::string(kRelayRemote),
                                                     server_settings, relay_dispatch, ctx));
  }
  co_await streams.Close();
  watcher.Reset();
  if (ready) ready(false);
  session->Close();
  co_await session->Wait();
  if (ctx.Cancelled()) co_return CancelledError().Wrap("relay tunnel");
  co_return Error::Of(Code::kUnavailable, "relay tunnel: " + why.message);
}

}  // namespace qtb::meshnet::detail
