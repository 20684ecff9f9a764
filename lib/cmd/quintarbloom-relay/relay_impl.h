#pragma once

// Internal to the relay program: the server's state and the steps its translation units share.
// relay_server.cc accepts connections and answers the discovery routes, relay_tunnel.cc takes
// over the WebSocket connections of nodes, relay_forward.cc carries requests into their tunnels.
// Every connection is served by the HTTP server (lib/http), which reads each head, asks the
// relay's dispatch for the route, and reads a body only within that route's limit.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/sync.h"
#include "cmd/quintarbloom-relay/relay_server.h"
#include "http/router.h"
#include "http/server.h"
#include "meshnet/auth.h"
#include "meshnet/mux.h"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qtb::relayserver {

inline constexpr std::string_view kBase = "/quintarbloom";
// A forwarded request body: at most this much, carried through as it arrives.
inline constexpr std::size_t kMaxRequestBody = 32u << 20;
// A node's answer: at most this much, carried back as it arrives.
inline constexpr std::size_t kMaxResponseBody = 128u << 20;

struct RelayServer::Impl : std::enable_shared_from_this<Impl> {
  Impl(Executor executor, Options opts);
  ~Impl();

  Executor ex;
  Executor accept_strand;
  Options options;
  std::shared_ptr<boost::asio::ssl::context> tls;
  struct Listener;
  std::shared_ptr<Listener> listener;
  std::uint16_t port = 0;
  std::string url;
  std::map<std::string, std::string> authorities;  // network ID -> descriptor JSON
  meshnet::Authenticator auth;
  std::unique_ptr<http::Server> server;
  TaskGroup group;  // The accept loop and the TLS handshakes.
  // Connections accepted and not yet handed to the server (TLS handshakes under way).
  std::atomic<std::size_t> handshaking{0};

  Mutex mu;  // Guards the tunnels.
  // network ID -> peer ID -> the session of that peer's tunnel.
  std::map<std::string, std::map<std::string, std::shared_ptr<meshnet::mux::Session>>> tunnels
      GUARDED_BY(mu);

  std::shared_ptr<meshnet::mux::Session> FindTunnel(const std::string& network,
                                                    const std::string& peer) EXCLUDES(mu);
  // Every tunnel's session, for closing.
  std::vector<std::shared_ptr<meshnet::mux::Session>> AllTunnels() EXCLUDES(mu);

  // The route of each request head.
  http::Route Dispatch(const http::Request& head);

  // relay_server.cc
  Task<void> AcceptLoop(std::shared_ptr<Impl> self);
  http::Response Discovery(const http::Request& req, std::string_view route,
                           const std::string& network) EXCLUDES(mu);

  // relay_tunnel.cc: a node's WebSocket connection, from upgrade to the end of its tunnel.
  Task<void> Tunnel(http::Request head, std::shared_ptr<http::ByteStream> stream) EXCLUDES(mu);

  // relay_forward.cc: a request for peer in network, its route and query in target.
  Task<http::Response> Forward(http::Request req, std::string network, std::string peer,
                               std::string target);
};

}  // namespace qtb::relayserver
