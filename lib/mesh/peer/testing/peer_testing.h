#pragma once

// Test helpers for the peer: a runtime, a storage directory and an opened peer with relays and
// LAN discovery off.

#include <memory>
#include <string>

#include "http/client.h"
#include "http/router.h"
#include "http/server.h"
#include "mesh/peer/peer.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer::testing {

// A runtime and a fresh storage directory; Open builds peers on them.
class PeerHarness {
 public:
  PeerHarness() = default;

  Runtime& runtime() { return rt_; }
  const std::string& root() const { return dir_.path(); }
  std::string operator/(const std::string& name) const { return dir_ / name; }

  PeerEnv Env(Clock* clock = nullptr, store::Disk* disk = nullptr) {
    return PeerEnv{rt_.executor(), &rt_.blocking(), clock, disk};
  }
  PeerConfig Config() const {
    PeerConfig config;
    config.root = dir_.path();
    return config;
  }
  Result<std::unique_ptr<Peer>> Open(PeerConfig config, Clock* clock = nullptr,
                                     store::Disk* disk = nullptr) {
    return OpenPeer(std::move(config), Env(clock, disk));
  }
  // Closes the peer on the runtime and waits.
  void Close(Peer& peer) { qtb::testing::BoundedBlockOn(rt_.executor(), peer.Close()); }

 private:
  Runtime rt_{Runtime::Options{2, 4}};
  store::testdir::TestDir dir_;
};

// A peer served on 127.0.0.1 by our HTTP server, and a client to call it.
class ServedPeer {
 public:
  // Opens the peer in h's directory and listens; check ok() before use.
  ServedPeer(PeerHarness& h, PeerConfig config, Clock* clock = nullptr) : h_(h) {
    auto peer = h.Open(std::move(config), clock);
    if (!peer) {
      error_ = peer.error().message;
      return;
    }
    peer_ = std::move(*peer);
    http::ServerSettings settings;
    settings.header_limit = 65'536;
    auto server =
        http::Server::Listen(h.runtime().executor(), "127.0.0.1", 0, settings, peer_->Dispatcher());
    if (!server) {
      error_ = server.error().message;
      return;
    }
    server_ = std::move(*server);
    http::ClientSettings client;
    client.timeout = std::chrono::seconds(20);
    client_ = http::Client::Make(h.runtime().executor(), client).value();
  }
  ~ServedPeer() {
    if (server_) server_->CloseAndWait();
    if (peer_) h_.Close(*peer_);
  }

  bool ok() const { return peer_ && server_; }
  const std::string& error() const { return error_; }
  Peer& peer() { return *peer_; }
  std::string url() const { return "http://" + server_->address(); }

  Result<http::ClientResponse> Call(http::ClientRequest request) {
    if (request.url.starts_with("/")) request.url = url() + request.url;
    return qtb::testing::BoundedBlockOn(h_.runtime().executor(),
                                        client_->Do(Context(), std::move(request)));
  }
  Result<http::ClientResponse> Call(std::string method, std::string path, std::string body = "") {
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(path);
    request.body = std::move(body);
    return Call(std::move(request));
  }

 private:
  PeerHarness& h_;
  std::string error_;
  std::unique_ptr<Peer> peer_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_;
};

// An answer as text: status, the headers a peer answer is judged by, then the body.
inline std::string Render(const Result<http::ClientResponse>& response) {
  if (!response) return "error: " + response.error().message;
  std::string out = std::to_string(response->status) + "\n";
  for (const char* name :
       {"Content-Type", "Access-Control-Allow-Origin", "Access-Control-Allow-Headers",
        "Access-Control-Allow-Methods", "Cache-Control"}) {
    if (response->headers.Has(name))
      out += std::string(name) + ": " + response->headers.Get(name) + "\n";
  }
  return out + "\n" + response->body;
}

// A scripted stand-in for another node: our HTTP server on 127.0.0.1 answering from a router the
// test fills. Check ok() before use.
class FakeServer {
 public:
  FakeServer(PeerHarness& h, http::Router router) {
    auto server = http::Server::Listen(
        h.runtime().executor(), "127.0.0.1", 0, {},
        http::Router::Dispatcher(std::make_shared<const http::Router>(std::move(router))));
    if (server) server_ = std::move(*server);
  }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;
  ~FakeServer() {
    if (server_) server_->CloseAndWait();
  }
  bool ok() const { return server_ != nullptr; }
  std::string url() const { return "http://" + server_->address(); }

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace qtb::peer::testing
