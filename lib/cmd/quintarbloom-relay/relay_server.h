#pragma once

// The discovery server (relay): nodes hold WebSocket tunnels to it; it lists the peers connected
// per network, names a network's filesystem authority, and carries requests from anyone to a
// connected node through that node's tunnel.
//
// Routes under "/quintarbloom":
//   /connect                       WebSocket upgrade: challenge, hello (verified), ready, then
//                                  the server side of the stream multiplexer.
//   GET /peers/<network>           {"network", "peers"}: the peers connected for that network.
//   GET /authority/<network>       the network's filesystem descriptor, 404 when none is known.
//   /p/<network>/<peer><route>     forwarded into the peer's tunnel: the escaped route path and
//                                  the raw query byte for byte, the headers unchanged.
// In a private network both discovery routes must be signed requests with the asking peer as
// target; anything else is refused with 403.
//
// Every connection is read head first: a body is read only on a route that takes one (a forwarded
// request, at most 32 MiB, carried to the node as it arrives); anything else is answered without
// reading its body. Answers from nodes flow back as they arrive.
//
// Thread safety: any method, any thread. Blocking: Close waits for the connections to end.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "meshnet/mux.h"
#include "runtime/runtime.h"

namespace qtb::relayserver {

struct Options {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  // PEM files; both set means HTTPS and WSS.
  std::string tls_cert_file;
  std::string tls_key_file;
  // JSON object from network ID to that network's filesystem descriptor; "" for none.
  std::string authority_file;
  // How long a forwarded exchange may wait for the node (for its answer's head, then for each
  // piece of its answer) before the asker gets 504 or a broken answer.
  Duration exchange_timeout = std::chrono::seconds(60);
  // Connections served at once (TLS handshakes and tunnels included); more wait in the kernel's
  // queue until one ends.
  std::size_t max_connections = 1024;
  // The multiplexer as the relay runs it: the windows it advertises are its own choice, and
  // larger ones let a node's answers flow without waiting on every 32 KiB.
  meshnet::mux::Settings mux = RelayMuxSettings();

  static meshnet::mux::Settings RelayMuxSettings() {
    meshnet::mux::Settings s;
    s.stream_window = 4u << 20;
    s.update_threshold = 256u << 10;
    s.session_receive_buffer = 64u << 20;
    // One WebSocket message per frame: the largest frame the header allows halves the messages.
    s.max_frame_payload = 0xffff;
    // Nodes never open streams here: every SYN from one is refused on arrival, and nothing is
    // kept for it.
    s.accept_backlog = 0;
    return s;
  }
};

class RelayServer {
 public:
  static Result<std::unique_ptr<RelayServer>> Start(Executor ex, Options options);
  RelayServer(const RelayServer&) = delete;
  RelayServer& operator=(const RelayServer&) = delete;
  ~RelayServer();

  // "http(s)://host:port/quintarbloom".
  std::string url() const;
  std::uint16_t port() const;
  // Stops listening, ends every tunnel and connection and waits for them.
  void Close();

  struct Impl;

 private:
  explicit RelayServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace qtb::relayserver
