#pragma once

// The local API: the private HTTP API a node serves to one desktop user on the same machine.
//
// Mounting it (the node's serving phase): make one LocalAPI per run, after the peer is open and
// before the listener serves, with the node's one ClientEnv and the run's settings (the local
// capability, the configured space key, the desktop host); then give the HTTP server a Dispatch
// that sends the peer paths ("/api/mesh/v2/...", "/api/mesh/v3/fs/...") to Peer::ServeHTTP and
// every other request to LocalAPI::ServeHTTP:
//
//   settings.local_key = api::NewLocalCapability();  // also written to the connection record
//   auto api = std::make_shared<api::LocalAPI>(peer, env, settings);
//   http::Dispatch dispatch = [&peer, api](const http::Request& head) {
//     const std::string& path = head.decoded_path;
//     return path.starts_with("/api/mesh/v2/") || path.starts_with("/api/mesh/v3/fs/")
//                ? peer.ServeHTTP(head)
//                : api->ServeHTTP(head);
//   };
//
// The LocalAPI (and the peer) must outlive the server's connections: close the server first.
//
// What ServeHTTP does with a request head, before any of its body is read:
// - every answer starts with the seven headers of Headers() (CORS, no-store, no-referrer,
//   nosniff); routes add theirs after them;
// - OPTIONS (any path, any caller) answers 204;
// - the gate: the caller must be on loopback by address (peer::IsLocalCaller: "localhost" and
//   relayed requests are not) and present the local
//   capability in "X-QTB-Local-Key" (the query parameter "local_key" counts only for GET and HEAD
//   of "/api/files/{id}/download", where a media element cannot send headers), compared in constant
//   time. Host and Origin are not checked: a caller without the capability gets only the 204
//   and the 401, which carry nothing. A refused request answers 401
//   {"detail":"private local client capability required"} and its body is never read nor invited
//   ("100 Continue");
// - past the gate one streamed route (body limit: the store's quota + 1 MiB) runs the pipeline:
//   the gate-only routes (peers, network settings, network key, new space), then the space stage
//   (the client of the presented key from the client table, key import, the journal refresh with
//   its Server-Timing entry, the "read" check), then the route table, whose failures are mapped
//   to statuses by MapFailure (failure.h).
//
// Thread safety: any method, any thread, concurrently (connections run in parallel).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/message.h"
#include "http/router.h"
#include "mesh/api/clients.h"
#include "mesh/api/node_files.h"
#include "mesh/peer/peer.h"
#include "mesh/space/client.h"
#include "runtime/runtime.h"

namespace qtb::api {

// The headers of the local API's answers.
inline constexpr std::string_view kLocalKeyHeader = "X-QTB-Local-Key";
inline constexpr std::string_view kTokenHeader = "X-QTB-Token";
// The one path whose whole handling, refresh included, runs under a 12-second deadline.
inline constexpr std::string_view kFilesystemOperationPath = "/api/fs/v3/operation";
inline constexpr Duration kFilesystemOperationDeadline = std::chrono::seconds(12);

// The answer of the gate to every refused request.
inline constexpr std::string_view kGateRefused = "private local client capability required";

// One request past the gate and the space stage, as the route table gets it: the request (its
// body still unread, in body_source; ctx carries the deadline of the path), the space client of
// the presented key.
struct RouteRequest {
  http::Request request;
  std::shared_ptr<space::Client> client;
};
// The route table: an answer, or a failure for MapFailure, nothing written.
using Routes = std::function<Task<Result<http::Response>>(RouteRequest request)>;

// What a run gives its local API.
struct LocalAPISettings {
  std::string local_key;    // The run's local capability; empty refuses every request.
  std::string default_key;  // The configured space key text; "" when there is none.
  std::string host_url;     // The desktop host's base URL; "" when there is none.
  std::string host_token;   // The desktop token; "" when there is none.
  // The host pass-through: the host's answer head within this time of the request sent, and at
  // most progress without a byte moving either way (shortened by tests).
  Duration host_head_timeout = std::chrono::seconds(30);
  Duration host_progress_timeout = std::chrono::seconds(60);
  // Receives the pass-through's failure line; standard error when empty.
  std::function<void(std::string_view)> host_log;
  // The whole exchange of one release request to one peer.
  Duration release_timeout = std::chrono::seconds(120);
  // The node's own files, which the upload of a local file refuses to read (transfer.h).
  NodeFiles node_files;
  // Seams for tests; empty in production: space::NewClient, Client::OpenHandleCount, Handle.
  ClientTable::Factory factory;
  ClientTable::HandleCount handles;
  Routes routes;
};

// The account object: which space a key opens, with which rights, and the key text to keep.
// Written with its keys in alphabetical order.
struct Account {
  std::string account_id;  // The space ID.
  bool is_default = false;
  bool mesh = true;
  std::optional<std::int64_t> peer_count;  // Only GET "/api/account" adds it.
  std::vector<std::string> permissions;
  std::string space_id;  // "" for an owner key, else the key's recipient identifier.
  std::string token;     // The exported key's text.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("account_id", self.account_id);
    v("is_default", self.is_default);
    v("mesh", self.mesh);
    v("peer_count", self.peer_count, json::kOmitEmpty);
    v("permissions", self.permissions);
    v("space_id", self.space_id);
    v("token", self.token);
  }
};

// The room the mesh holds for a space and how much of it is used. Keys in alphabetical order.
struct WorkspaceReport {
  std::int64_t allocated_bytes = 0;
  std::int64_t files = 0;
  std::int64_t replication_target = 0;
  std::int64_t used_bytes = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("allocated_bytes", self.allocated_bytes);
    v("files", self.files);
    v("replication_target", self.replication_target);
    v("used_bytes", self.used_bytes);
  }
};

// The mesh-wide summary of "/api/files/usage".
struct QuintarSummary {
  std::int64_t quota_bytes = 0;
  std::int64_t used_bytes = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("quota_bytes", self.quota_bytes);
    v("used_bytes", self.used_bytes);
  }
};

// The storage report of a space ("/api/storage"; "/api/files/usage" adds "quintar").
struct StorageReport {
  peer::StorageOffer device;
  std::vector<peer::StorageOffer> peers;
  std::optional<QuintarSummary> quintar;
  peer::TransferReport transfers;
  WorkspaceReport workspace;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("device", self.device);
    v("peers", self.peers);
    v("quintar", self.quintar, json::kOmitEmpty);
    v("transfers", self.transfers);
    v("workspace", self.workspace);
  }
};

// The node's own store as "/api/health" reports it.
struct StoreHealth {
  bool accepting_writes = false;
  std::int64_t quota_bytes = 0;
  std::int64_t used_bytes = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("accepting_writes", self.accepting_writes);
    v("quota_bytes", self.quota_bytes);
    v("used_bytes", self.used_bytes);
  }
};

// The health object of "/api/health" and "/api/stats".
struct Health {
  bool mesh = true;
  std::string node_id;
  bool ok = true;
  std::vector<std::string> peers;
  StoreHealth quintar;
  std::int64_t storage_used_bytes = 0;
  // The records the store holds (what monitors have always read under this name).
  std::int64_t total_chunks = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("mesh", self.mesh);
    v("node_id", self.node_id);
    v("ok", self.ok);
    v("peers", self.peers);
    v("quintar", self.quintar);
    v("storage_used_bytes", self.storage_used_bytes);
    v("total_chunks", self.total_chunks);
  }
};

// The failures of the host and release routes.
inline constexpr std::string_view kHostNotPermitted =
    "host administration is not permitted for this space";
inline constexpr std::string_view kHostInClear =
    "desktop host must use https or a loopback address";
inline constexpr std::string_view kReleaseNotFound = "release not found on reachable peers";

// A query without its credentials: every parameter named "local_key" or "x-qtb-token" (compared
// after percent-decoding, in any letter case) removed, the others kept byte for byte.
std::string WithoutCredentials(std::string_view query);

class LocalAPI {
 public:
  // The peer and env must outlive the LocalAPI.
  LocalAPI(peer::Peer& peer, std::shared_ptr<space::ClientEnv> env, LocalAPISettings settings);
  LocalAPI(const LocalAPI&) = delete;
  LocalAPI& operator=(const LocalAPI&) = delete;

  // The route for a request head (an http::Dispatch step; never blocks): OPTIONS, the refusal,
  // or the pipeline.
  http::Route ServeHTTP(const http::Request& head) const;
  // ServeHTTP as an http::Dispatch; the LocalAPI must outlive it.
  http::Dispatch Dispatcher() const;

  // The seven headers every answer starts with.
  static const http::Headers& Headers();

  // The client of a space key text (the configured key when empty) from the client table.
  Task<Result<std::shared_ptr<space::Client>>> Client(Context ctx, std::string key_text);

  // The account object of client, exporting key (the client's own, or a copy with fresh hints).
  Account AccountOf(const space::Client& client, const record::Key& key) const;
  // Whether client holds the owner key of the desktop host's space (a host is configured, the key
  // has no grants, and it names the same space as the configured key).
  bool HostOwner(const space::Client& client) const;

  // Routes of the host, release and report families (host.cc, report.cc). Each returns an
  // answer without the local headers (the space stage adds them) or a failure for MapFailure.
  //
  // The host-administration routes, forwarded to the desktop host for the owner of its space:
  // the request streamed there with the desktop token in place of the caller's keys and no query,
  // the answer streamed back without the host's "access-control-*" fields.
  Task<Result<http::Response>> HostPassThrough(RouteRequest request);
  // GET "/api/mobile/release" and "/api/mobile/release/download": the first reachable peer that
  // answers 200, its body streamed as an attachment.
  Task<Result<http::Response>> Release(RouteRequest request);
  // The storage report of the client's space.
  Task<Result<StorageReport>> StorageReportOf(Context ctx, std::shared_ptr<space::Client> client);
  // "/api/storage", and with usage "/api/files/usage".
  Task<Result<http::Response>> Storage(RouteRequest request, bool usage);
  // "/api/health" and "/api/stats", any method.
  Task<http::Response> HealthAnswer();
  // POST "/api/fs/metrics": {"ok":true}, the body left unread (the connection closes after).
  static http::Response MetricsSink();

  // Requests now in the space stage.
  std::int64_t active() const { return active_.load(); }
  // 43 characters made at construction; entity tags carry it, so they change at every restart.
  const std::string& instance() const { return instance_; }
  const LocalAPISettings& settings() const { return settings_; }
  peer::Peer& peer() const { return peer_; }
  ClientTable& clients() { return clients_; }

 private:
  // The pipeline past the gate.
  Task<http::Response> Serve(http::Request request);
  // The gate-only routes; none when the request is not one of them.
  Task<std::optional<http::Response>> GateOnly(http::Request& request);
  Task<http::Response> Peers(http::Request& request);
  Task<http::Response> PutNetwork(http::Request& request);
  Task<http::Response> NewSpace(http::Request& request);
  Task<http::Response> Import(std::shared_ptr<space::Client> client);
  // The space stage and the routes.
  Task<http::Response> SpaceStage(http::Request request);
  // The route table of this build.
  Task<Result<http::Response>> Handle(RouteRequest request);

  bool Gate(const http::Request& head) const;

  peer::Peer& peer_;
  const std::shared_ptr<space::ClientEnv> env_;
  const LocalAPISettings settings_;
  const std::string instance_;
  ClientTable clients_;
  Routes routes_;  // settings_.routes, else Handle.
  std::atomic<std::int64_t> active_{0};
  // Built once: the answers of OPTIONS and of a refused request, and the pipeline's route.
  http::Route options_;
  http::Route refused_;
  http::Route served_;
};

// A Server-Timing entry: name + ";dur=" + the milliseconds since started, whole microseconds
// over 1000 with three decimals.
std::string TimingEntry(std::string_view name, std::chrono::steady_clock::time_point started);

// The entity tag of the tree: the digest of instance ":" the key's text ":" the store revision,
// in double quotes (66 characters).
std::string EntityTag(std::string_view instance, const record::Key& key, std::uint64_t revision);

// A fresh local capability: base64url of 32 random bytes (43 characters).
std::string NewLocalCapability();

// An answer of the local API: status and the JSON text + "\n", after the seven headers.
http::Response JsonAnswer(int status, std::string json);
// {"detail": detail}.
http::Response DetailAnswer(int status, std::string_view detail);

}  // namespace qtb::api
