// The routes the gate answers itself, before any space key is looked at: the node's peer and
// transfer overview, its private-network settings and key, and the making of a new space key;
// and the key import, answered with the client of the presented key before any refresh.

#include <optional>
#include <string>
#include <vector>

#include "mesh/api/body.h"
#include "mesh/api/local_api.h"
#include "mesh/peer/chunks/counters.h"
#include "mesh/record/key.h"
#include "meshnet/policy.h"

namespace qtb::api {

namespace {

// These paths are compared as a whole, so a trailing slash is enough to miss them and leave the
// request to the later stages.
constexpr std::string_view kPeersPath = "/api/mesh/local/peers";
constexpr std::string_view kNetworkPath = "/api/mesh/local/network";
constexpr std::string_view kNetworkKeyPath = "/api/mesh/local/network/key";
constexpr std::string_view kNewSpacePath = "/api/spaces/new";

// The answers' objects, their keys in alphabetical order.
struct TransfersAnswer {
  // Borrowed: the report has to outlive the writing of the answer, see Peers.
  const peer::TransferReport* report;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("cache_hits", self.report->cache_hits);
    v("parallel_chunks", self.report->parallel_chunks);
    v("received_bytes", self.report->received_bytes);
    v("sent_bytes", self.report->sent_bytes);
    v("sources", self.report->sources);
  }
};

struct PeersAnswer {
  std::int64_t active_transfers = 0;
  peer::PeerInfo info;
  std::vector<std::string> peers;
  // The one member that doesn't own its data, so a PeersAnswer must not outlive the report it was
  // given.
  TransfersAnswer transfers;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("active_transfers", self.active_transfers);
    v("info", self.info);
    v("peers", self.peers);
    v("transfers", self.transfers);
  }
};

struct NetworkAnswer {
  const peer::NetworkReport* report;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("connected_relays", self.report->connected_relays);
    v("default_relay", self.report->default_relay);
    v("discovered_peers", self.report->discovered_peers);
    // Left out of the answer when empty, so a reader has to treat a missing "error" as no error.
    v("error", self.report->error, json::kOmitEmpty);
    v("mode", self.report->mode);
    v("network_id", self.report->network_id);
    v("relays", self.report->relays);
  }
};

struct KeyAnswer {
  std::string key;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("key", self.key);
  }
};

struct NewSpaceAnswer {
  std::string account_id;
  std::string key;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("account_id", self.account_id);
    v("key", self.key);
  }
};

// The bodies.
struct PeersBody {
  std::vector<std::string> urls;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("urls", self.urls);
  }
};

// Absent or null "relays" keep the node's servers; [] removes them.
struct NetworkBody {
  std::string mode;
  std::string key;
  std::optional<std::vector<std::string>> relays;
  // Wins over a key sent in the same body, see PutNetwork.
  bool create_key = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("mode", self.mode);
    v("key", self.key);
    v("relays", self.relays);
    v("create_key", self.create_key);
  }
};

struct NewSpaceBody {
  // Absent and null both leave this empty, and NewSpace then looks for a default.
  std::optional<record::FilesystemDescriptor> authority;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("authority", self.authority);
  }
};

template <class T>
http::Response Answer(int status, const T& value) {
  return JsonAnswer(status, json::Write(value));
}

http::Response NetworkStatus(peer::Peer& p) {
  // Kept in a local because the answer points to it while it is written.
  const peer::NetworkReport report = p.NetworkStatus();
  return Answer(200, NetworkAnswer{&report});
}

}  // namespace

// An answer ends the request here; nullopt passes it on to the later stages. The peers and network
// paths are settled here for every method, but the key and new-space paths only for one: DELETE
// "/api/spaces/new" goes on to the route table, which takes "new" as an identifier.
Task<std::optional<http::Response>> LocalAPI::GateOnly(http::Request& request) {
  const std::string& path = request.decoded_path;
  const std::string& method = request.method;
  // The method is not checked: Peers treats POST as an addition and any other method as a plain
  // read.
  if (path == kPeersPath) co_return co_await Peers(request);
  if (path == kNetworkPath) {
    if (method == "GET") co_return NetworkStatus(peer_);
    if (method == "PUT") co_return co_await PutNetwork(request);
    co_return DetailAnswer(405, "GET or PUT required");
  }
  if (path == kNetworkKeyPath && method == "GET") {
    // A private network's key is its whole secret; it reaches only the holder of the local
    // capability, as the network settings page shows it for joining other nodes.
    co_return Answer(200, KeyAnswer{peer_.NetworkPolicy().value_or(meshnet::Policy{}).key});
  }
  if (path == kNewSpacePath && method == "POST") co_return co_await NewSpace(request);
  co_return std::nullopt;
}

Task<http::Response> LocalAPI::Peers(http::Request& request) {
  if (request.method == "POST") {
    PeersBody body;
    if (auto decoded = co_await DecodeBody(request, body); !decoded) {
      co_return DetailAnswer(400, "invalid discovery result");
    }
    // Added before the list is read below, so a POST is answered with the overview as it stands
    // after the addition.
    peer_.AddPeers(body.urls);
  }
  PeersAnswer answer;
  answer.peers = peer_.URLs();
  peer::Peer* p = &peer_;
  // Info runs through the peer's blocking runner and is awaited here, so the plain pointer stays
  // valid for as long as the call needs it.
  answer.info = co_await RunBlocking(peer_.blocking(), [p] { return p->Info(); });
  answer.active_transfers = active_.load();
  // Has to stay in scope until Answer has written the JSON, because the answer holds a pointer to
  // it.
  const peer::TransferReport transfers = peer_.TransferStats();
  answer.transfers = TransfersAnswer{&transfers};
  co_return Answer(200, answer);
}

Task<http::Response> LocalAPI::PutNetwork(http::Request& request) {
  NetworkBody body;
  // Unknown fields are refused, so a misspelt setting gives a 400 instead of being ignored while
  // the rest is applied.
  if (auto decoded =
          co_await DecodeBody(request, body, {.refuse_unknown = true, .refuse_longer = true});
      !decoded) {
    co_return DetailAnswer(400, "Invalid network settings");
  }
  // Starts from the policy in force, so relays and a key the body leaves out are kept. The mode is
  // different: it is taken from the body even when absent, and is then empty.
  meshnet::Policy policy = peer_.NetworkPolicy().value_or(meshnet::Policy{});
  policy.mode = body.mode;
  if (body.relays) policy.relays = std::move(body.relays);
  // A request for a new key comes before a key that was sent; with neither, the present key stays.
  if (body.create_key) {
    policy.key = meshnet::NewPrivateKey();
  } else if (!body.key.empty()) {
    policy.key = body.key;
  }
  // Comes after the key is chosen, so a key sent or made for another mode is dropped as well.
  // Leaving private mode therefore also forgets the old key, and going back needs "key" or
  // "create_key" again.
  if (policy.mode != meshnet::kModePrivate) policy.key.clear();
  if (auto configured = co_await peer_.ConfigureNetwork(std::move(policy)); !configured) {
    co_return DetailAnswer(400, configured.error().message);
  }
  // Read after the change, so the answer shows the node's resulting state and not just the
  // settings that were sent.
  co_return NetworkStatus(peer_);
}

// Looks for the filesystem authority in three places, each asked only if the one before gave none:
// the body, the peer's default, then the store. If all are empty, the key is returned without one.
Task<http::Response> LocalAPI::NewSpace(http::Request& request) {
  std::vector<std::string> hints = co_await peer_.Bootstrap(request.ctx);
  record::Key key = record::NewKey(hints);
  std::optional<record::FilesystemDescriptor> authority;
  // The body is optional, and decoding is skipped without one so that a bare POST is not refused
  // as bad JSON.
  if (HasBody(request)) {
    NewSpaceBody body;
    if (auto decoded = co_await DecodeBody(request, body, {.refuse_unknown = true}); !decoded) {
      co_return DetailAnswer(400, "invalid explicit filesystem authority");
    }
    authority = std::move(body.authority);
  }
  if (!authority) authority = co_await peer_.ResolveDefaultAuthority(request.ctx);
  if (!authority) {
    store::Store* store = &peer_.store();
    // Asked through the blocking runner, and last, so the store is not touched when an authority
    // is already known.
    authority = co_await RunBlocking(peer_.blocking(),
                                     [store] { return store->DefaultCertifiedAuthority(); });
  }
  if (authority) {
    // The result is a new key that replaces the first. If it can't be made, the request fails with
    // 503 rather than handing out a key without the authority that was found.
    auto certified = record::WithFilesystemAuthority(key, json::Write(*authority));
    if (!certified) co_return DetailAnswer(503, certified.error().message);
    key = std::move(*certified);
  }
  co_return Answer(200, NewSpaceAnswer{key.capability.Space(), record::Encode(key)});
}

// Holds the client by value: the capability below points into its key, and the shared pointer
// keeps that key alive while the blocking check runs.
Task<http::Response> LocalAPI::Import(std::shared_ptr<space::Client> client) {
  const record::Capability* capability = &client->key().capability;
  store::Store* store = &peer_.store();
  // The store has to grant the key the read right before the account is shown; a refusal becomes a
  // 403 with the store's own message.
  auto readable = co_await RunBlocking(
      peer_.blocking(), [store, capability] { return store->Authorized(*capability, "read"); });
  if (!readable) co_return DetailAnswer(403, readable.error().message);
  co_return Answer(200, AccountOf(*client, client->key()));
}

}  // namespace qtb::api
