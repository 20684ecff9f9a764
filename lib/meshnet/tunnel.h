#pragma once

// The relay tunnel: one outgoing WebSocket connection from a node to a discovery server (relay),
// over which the relay opens multiplexed streams, each carrying one HTTP/1.1 request for the node.
//
// RunConnection holds one tunnel from dial to end:
//   dial "ws(s)://<relay host>/quintarbloom/connect" (TLS 1.2 or later, system trust, SNI and
//   host-name check), read the relay's challenge, answer with a signed hello, wait for ready, then
//   serve every stream the relay opens with the HTTP server (at most 16 at a time; a 17th is
//   closed at once). Relayed requests carry the remote address "relay:0" and may reach only the
//   routes of PeerPathAllowed; any other route gets 404 "ciphertext peer routes only\n" without
//   its body being read, and the stream closes after that answer.
//
// Thread safety: RunConnection may be awaited from any executor, a multi-threaded one included:
// the connection runs on a strand of its own and each stream on another, so a slow handler holds
// up only its own stream. The dispatch function is called from the tunnel's streams concurrently
// and must be safe for that. ready is called from the connection's strand.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "http/server.h"
#include "meshnet/mux.h"
#include "meshnet/policy.h"
#include "runtime/runtime.h"

namespace qtb::meshnet {

inline constexpr int kTunnelServiceSlots = 16;
inline constexpr std::size_t kHandshakeMessageLimit = 16384;
inline constexpr std::size_t kRelayedBodyLimit = 16'777'216;
inline constexpr std::string_view kRelayRemote = "relay:0";
inline constexpr std::string_view kRelayRefusal = "ciphertext peer routes only\n";

// The text a node signs in its hello: "quintarbloom-relay-v1\n" challenge "\n" network "\n" peer.
std::string RelayHelloText(std::string_view challenge, std::string_view network_id,
                           std::string_view peer_id);

// The hello message of a node; members in wire order.
struct RelayHello {
  std::string peer;
  std::string network;
  std::string membership;
  std::string signature;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("peer", self.peer);
    v("network", self.network);
    v("membership", self.membership, json::kOmitEmpty);
    v("signature", self.signature);
  }
};

// A multiplexed stream as an HTTP byte stream (the node serves relayed requests on one, the relay
// forwards them over one).
std::shared_ptr<http::ByteStream> MakeMuxByteStream(mux::Stream stream);

// The settings of the HTTP server on each relayed stream; each call makes a new body budget, for
// the streams of one tunnel to share.
http::ServerSettings RelayStreamServerSettings();

// The dispatch a relayed stream is served with: the allow-list in front of the node's own
// dispatch, and the body limit of a relayed request.
http::Dispatch RelayDispatch(http::Dispatch dispatch);

struct TunnelSettings {
  // Dial, TLS and WebSocket upgrade together; then the challenge-hello-ready exchange.
  Duration dial_timeout = std::chrono::seconds(10);
  Duration handshake_timeout = std::chrono::seconds(10);
  mux::Settings mux = TunnelMuxSettings();

  // The node's multiplexer: data frames of at most 32,768 bytes, the size every relay must take
  // from a node (a relay may send larger ones, which the node reads whatever their size).
  static mux::Settings TunnelMuxSettings() { return mux::Settings{}; }
  // PEM certificates to trust instead of the system store (tests with a throwaway authority).
  std::string trust_pem;
};

// Holds one tunnel until it ends and returns why; it never returns success. ready(true) is called
// once the relay accepted the node and the session is up; ready(false) when RunConnection returns
// after that, once every stream task has ended. Cancelling ctx ends the tunnel.
Task<Error> RunConnection(Context ctx, std::string relay_base, crypto::SigningKey identity,
                          http::Dispatch dispatch, Policy policy,
                          std::function<void(bool)> ready = nullptr, TunnelSettings settings = {});

}  // namespace qtb::meshnet
