#pragma once

// The peer: this node's membership in the mesh. It owns the node's store, its identity (a 32-byte
// seed and the peer ID made from it), its table of known peers, its storage policy, its network
// layer and, on coordinator nodes, the filesystem coordinator. It answers the peer HTTP API
// (ServeHTTP) and runs the background cycle (Run) until Close.
//
// Files in the storage directory besides the store's own: "identity.key" (the 32-byte seed),
// "storage-policy.json", "peers.json" (the known-peer URLs), "storage-members.json" and
// "placement-catalog.json".
//
// Thread safety: any method, any thread, unless its comment says otherwise.
//
// Lock order (the one place it is written; the fields below and the components' headers say what
// each lock guards). Where two are held together, the earlier in this list is taken first:
//   filesystem_pending()                 awaitable, node-wide: after a space client's write lock
//                                        and its refresh lock, held across the authority calls of
//                                        one commit submission or one recovery of pending
//                                        requests; never taken while a store lock is held;
//   Network's configure lock,            awaitable, held across requests: a network change
//   sync_gate_, probe_mu_                (net/network.h), the metadata pass, a probe sweep
//                                        (sync_gate_ before probe_mu_; the configure lock with
//                                        neither);
//   Admission (chunks/admission.h)       one chunk admission, its decision and its write;
//   PayloadSync's decisions lock         a whole payload sync plan build (reclaim/plan.h; never
//                                        with PayloadSync's state lock);
//   OfferCache, then RecordsCache        the steady-state caches (placement/caches.h), each held
//                                        across its build;
//   policy_mu_ or MergedCatalog          the policy; the merged catalog (placement/merged.h);
//                                        taken one at a time, the catalog's before the store's;
//   CatalogCache                         this coordinator's own catalog cache (placement/);
//   mu_                                  the known-peer table, the follower's cursors, the
//                                        lifecycle marks;
//   leaves, held for one copy or update: Network's state lock (the URL, the layer and its closed
//                                        mark; net/network.h), the layer's tables (net/layer.h),
//                                        KnownMembers (placement/members.h, also across its
//                                        file's write), PayloadSync's state lock, SignatureCache
//                                        and PeersFile (known/), TransferCounters (chunks/),
//                                        PruneBackoff (reclaim/);
//   then the store's own lock, which policy_mu_ is never held with.
// mu_ is never held across co_await, a network request or a file write; policy_mu_ is held across
// the policy file's write only. The annotations (REQUIRES/EXCLUDES) are checked by the clang-tsa
// build; the order between locks is this comment's.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/sync.h"
#include "crypto/crypto.h"
#include "http/message.h"
#include "http/router.h"
#include "mesh/peer/chunks/admission.h"
#include "mesh/peer/coordinator.h"
#include "mesh/peer/known/peers_file.h"
#include "mesh/peer/lan/lan.h"
#include "mesh/peer/net/layer.h"
#include "mesh/peer/net/network.h"
#include "mesh/peer/net/transport.h"
#include "mesh/peer/placement/caches.h"
#include "mesh/peer/placement/members.h"
#include "mesh/peer/placement/merged.h"
#include "mesh/peer/reclaim/plan.h"
#include "mesh/peer/transfer.h"
#include "mesh/peer/wire/catalog.h"
#include "mesh/peer/wire/info.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/peer/wire/storage_policy.h"
#include "mesh/record/descriptor.h"
#include "mesh/store/disk_unix.h"
#include "mesh/store/store.h"
#include "meshnet/policy.h"
#include "runtime/async_mutex.h"
#include "runtime/runtime.h"

namespace qtb::peer {

inline constexpr std::size_t kMaxKnownPeers = 128;
inline constexpr Duration kDefaultInterval = std::chrono::seconds(5);
inline constexpr Duration kCycleDeadline = std::chrono::seconds(30);
// The metadata pass's share of a cycle, and the most of it one peer gets; a peer cut short keeps
// its feed cursor and goes on in the next pass, after the peers that did not fail.
inline constexpr Duration kMetadataPassShare = std::chrono::seconds(20);
inline constexpr Duration kPeerSyncSlice = std::chrono::seconds(10);
// Feed pages in a row that bring no record this node lacks end the follow as a failure of the
// peer (the cursor is kept): an honest feed moves on, an endless repeating one is cut.
inline constexpr int kStaleFeedPages = 8;

inline constexpr std::size_t kMaxAnnouncementBytes = 65'536;
inline constexpr std::size_t kMaxRecordsBody = 16'777'217;
inline constexpr std::size_t kMaxChunkUpload = 1'048'605;
inline constexpr std::int64_t kDefaultLedgerPage = 128;
inline constexpr std::int64_t kMaxLedgerPage = 1024;
inline constexpr std::size_t kMaxPolicyBody = 65'536;

// Pruning: the most confirmation jobs one pass collects; the back-off of a chunk whose removal
// was not confirmed (doubling from the first delay up to the longest); and the age of its file
// past which a chunk no visible record references is given up: at once when no stored record
// lists it either, else once two peers prove their copies.
inline constexpr std::size_t kPruneJobLimit = 256;
inline constexpr std::chrono::seconds kUnreferencedAge{86'400};

// One JSON exchange with a peer: its deadline and the largest answer read.
inline constexpr Duration kRequestTimeout = std::chrono::seconds(20);
inline constexpr std::size_t kMaxJSONReply = 33'554'432;

inline constexpr std::string_view kIdentityFile = "identity.key";
inline constexpr std::string_view kPolicyFile = "storage-policy.json";
inline constexpr std::string_view kPeersFile = "peers.json";
inline constexpr std::string_view kMembersFile = "storage-members.json";
// Stored chunks carry a 12-byte nonce and a 16-byte tag around the plaintext.
inline constexpr std::int64_t kChunkOverhead = 28;

// Bounds on what one metadata pull (the full ledger pull or an inventory delta) gathers before it
// applies anything: past any of them, the pull fails with "peer metadata limit exceeded". Tests
// lower them.
struct PullLimits {
  std::size_t records = 1'000'000;
  std::size_t bytes = 268'435'456;  // Record JSON, summed.
  // Pages of the full ledger pull: a walk cut here would pass a partial inventory off as whole.
  std::size_t pages = 10'000;
};

// One request the peer served, as an observer sees it.
struct ServedRequest {
  std::string remote;  // "ip:port", or "relay:0" for a relayed request
  std::string method;
  std::string target;
  int status = 0;
  std::uint64_t request_bytes = 0;
  std::uint64_t response_bytes = 0;
  std::string network_target;  // The "X-QTB-Network-Target" header, "" when absent.
};
// Told of each answered request after its handler returns (a streamed answer: once it has been
// written, with the bytes that went out), on the connection's strand; it must not block.
using RequestObserver = std::function<void(const ServedRequest&)>;

// One background cycle; the peer's own (Sync) unless a test sets PeerConfig::cycle.
using CycleFn = std::function<Task<void>(Context ctx)>;

// What the node command configures. All fields public; a zero value is a working default.
struct PeerConfig {
  // Installed as the last step of opening; none: no network layer.
  std::optional<meshnet::Policy> network;
  std::string network_path;        // Where ConfigureNetwork saves the policy.
  std::string root;                // The storage directory.
  std::int64_t quota = 0;          // Below 1: the store's default.
  std::string url;                 // Initial advertised URL; trailing "/" removed.
  std::vector<std::string> seeds;  // Bootstrap peer addresses.
  bool durable = false;            // A durable storage node.
  Duration interval{0};            // Period of the background cycle; 0 or less: 5 seconds.
  std::string storage_mode;        // Mode of the initial storage policy; empty: "mirror".
  bool disable_gossip = false;     // Neither learn peers from announcements nor announce.
  // The trusted filesystem authority: its nodes become bootstrap peers.
  std::optional<record::FilesystemDescriptor> authority;
  // Makes the filesystem coordinator at opening; empty: none.
  CoordinatorFactory coordinator;
  // Replaces the background cycle (tests).
  CycleFn cycle;
  // Told of every answered request, relayed ones included; empty: none.
  RequestObserver observer;
  // Bounds of one metadata pull.
  PullLimits pull_limits;
};

// Where the peer runs: all must outlive the peer.
struct PeerEnv {
  Executor executor;                 // The runtime's io_context executor.
  BlockingPool* blocking = nullptr;  // Disk and store work.
  Clock* clock = nullptr;            // Null: the real clock.
  store::Disk* disk = nullptr;       // Null: the real file system.
  // Null: the peer's own transport (straight to the URL). Tests put a scripted one here.
  PeerTransport* transport = nullptr;
};

class Peer;

// A chunk of a storage record: the record and its entry for the chunk.
struct ActiveBlob {
  store::RecordRef record;
  record::Blob blob;
};

// True when a request's remote address ("ip:port", "[v6]:port") is on the loopback network:
// 127.0.0.0/8, its IPv4-mapped IPv6 form, or ::1. A relayed request ("relay:0") never is.
bool IsLocalCaller(std::string_view remote);
// Whether a request may reach the storage policy route: a POST from a local caller, without an
// Origin header (any value, "null" included), with media type application/json.
bool LocalPolicyRequest(const http::Request& head);

// Opens the store under config.root and builds the peer, in this order: store (canonical-only,
// pinning existing chunks when durable, rebuilt, evicting unless durable), identity, saved
// storage policy, saved peers, seeds and authority nodes as bootstrap peers, saved peers as
// ordinary ones, coordinator, network. The first failure is returned. Blocking: call it before
// the peer is shared, off the runtime's threads.
Result<std::unique_ptr<Peer>> OpenPeer(PeerConfig config, PeerEnv env);

// The peer as LAN discovery sees it: its ID, and its known-peer table taking ordinary hints. The
// peer must outlive every use of the target.
LanTarget LanTargetFor(Peer& peer);

class Peer {
 public:
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;
  // Close() first when Run was called.
  ~Peer();

  // ---- Accessors (constant after opening) -------------------------------------------------------

  store::Store& store() { return *store_; }
  const std::string& id() const { return id_; }
  const crypto::Key32& seed() const { return seed_; }
  // The identity signing key: derive(seed, "sign").
  const crypto::SigningKey& identity() const { return identity_; }
  bool durable() const { return config_.durable; }
  const PeerConfig& config() const { return config_; }
  Executor executor() const { return env_.executor; }
  BlockingPool& blocking() { return *env_.blocking; }
  Clock* clock() const { return env_.clock; }
  store::Disk& disk() { return *env_.disk; }
  // The node-wide pending lock of filesystem commit requests: the space clients of this node hold
  // it across each submission and each recovery, so the pending directories are read and written
  // by one of them at a time.
  AsyncMutex& filesystem_pending() { return filesystem_pending_mu_; }
  // The coordinator, or null.
  Coordinator* coordinator() { return coordinator_.get(); }

  // ---- Announcements and the HTTP face
  // ------------------------------------------------------------

  // This peer's current signed announcement. Blocking: reads the store.
  PeerInfo Info() EXCLUDES(mu_);
  // The advertised URL.
  std::string url() const { return net_.url(); }
  // Cleans hint as a peer address; when exactly one address results it becomes the advertised
  // URL, else nothing changes.
  void SetURL(std::string_view hint);
  // The peer's request dispatch: every request goes through the current network layer's
  // membership check, then the route table. Call on the connection's strand; never blocks.
  http::Route ServeHTTP(const http::Request& head);
  // ServeHTTP as an http::Dispatch; the peer must outlive it.
  http::Dispatch Dispatcher();

  // ---- Known peers ------------------------------------------------------------------------------

  // Adds address hints as ordinary peers: dropped when the table is full.
  void AddPeers(const std::vector<std::string>& hints) EXCLUDES(mu_);
  // Adds address hints as bootstrap peers: never forgotten, and displacing an ordinary peer when
  // the table is full.
  void AddBootstrap(const std::vector<std::string>& hints) EXCLUDES(mu_);
  // Every URL of the table, verified or not, ascending.
  std::vector<std::string> URLs() const EXCLUDES(mu_);
  // The URLs marked bootstrap, ascending.
  std::vector<std::string> BootstrapURLs() const EXCLUDES(mu_);
  // Schedules the verification of an announced URL (at least its "url"; its "id" when claimed)
  // and returns at once. The check runs in the background on its own 1.2-second deadline; an
  // accepted answer enters the table as verified. Ignored when the address was tried less than
  // 15 seconds ago, when 8 checks are in flight, for this peer itself, after Close, and for a
  // verified peer out of back-off that claims no other ID. (probe.cc)
  void VerifyAdvertisement(const PeerInfo& claim) EXCLUDES(mu_);
  // Addresses to hand out as hints: the URLs of reachable durable peers, or of every reachable
  // peer when none is durable (at most 64). (probe.cc)
  Task<std::vector<std::string>> Bootstrap(Context ctx);
  // Waits until the latest table is on disk in "peers.json" (tests; Close). Blocking.
  void FlushPeersFile();
  // How many times "peers.json" was written (tests).
  std::uint64_t PeersFileWrites() const;

  // ---- Requests to other peers
  // -------------------------------------------------------------------

  // The transport every outgoing peer exchange goes through.
  PeerTransport& transport() { return env_.transport ? *env_.transport : net_.transport(); }

  // One JSON exchange: method and url, body a JSON text ("" for none), sent with
  // "Content-Type: application/json" whatever the method, within 20 seconds (or ctx's earlier
  // deadline), reading at most 32 MiB of answer. Returns the answer's body text. A status outside
  // 200..299 (a redirect included) fails with http_status set and the message
  // "peer request rejected: <code> <reason as received>".
  Task<Result<std::string>> RequestJSON(Context ctx, std::string method, std::string url,
                                        std::string body, RoundTripOptions options);
  // The same without options. A plain forwarder, not a default argument: g++ 12 mishandles a
  // class-type default argument of a coroutine awaited inside another coroutine (the temporary
  // is destroyed twice).
  Task<Result<std::string>> RequestJSON(Context ctx, std::string method, std::string url,
                                        std::string body) {
    return RequestJSON(std::move(ctx), std::move(method), std::move(url), std::move(body),
                       RoundTripOptions{});
  }

  // ---- The background cycle's steps ------------------------------------------------------------
  // Each step lives in its own file. Parameters are by value: they are coroutines, and a reference
  // could outlive its referent.

  // One metadata pass (refresh) unless this peer was refreshed for the same request less than a
  // second ago; fails only with ctx's own failure. (sync.cc)
  Task<Result<>> Refresh(Context ctx);
  // Refresh for a request that already refreshed this peer at refreshed_at (the peer's clock):
  // no pass when that was less than a second ago. (sync.cc)
  Task<Result<>> Refresh(Context ctx, MonoTime refreshed_at);

  // The full ledger pull, 128 records a page: the record hashes the peer holds, sorted ascending;
  // the pulled records are applied in clock order. (sync.cc)
  Task<Result<std::vector<std::string>>> PullRecords(Context ctx, std::string url);
  // Posts records to the peer's "/records" in clock order, in batches of at most 128 records and
  // 8 MiB; true when every batch was accepted. (sync.cc)
  Task<bool> PushRecords(Context ctx, std::string url, std::vector<record::Record> records);

  // Probes the table and returns the verified peers' announcements, durable first, then by URL.
  // fresh false allows the result of a sweep that ended less than a second ago. (probe.cc)
  Task<std::vector<PeerInfo>> DiscoverWith(Context ctx, bool fresh);
  // Whether an announcement served at address fits this peer's network: a relay peer URL must
  // name the announced ID; in a private network the announcement carries this network's ID and a
  // valid membership proof; otherwise its "network" is empty. (network layer)
  bool AcceptNetworkInfo(std::string_view address, const PeerInfo& info) const {
    return net_.AcceptInfo(address, info);
  }

  // What following one peer's change feed found. (feed follower)
  struct FollowResult {
    bool supported = false;  // The peer serves a change feed.
    // The record hashes the peer holds, sorted ascending, when an inventory delta ran.
    std::optional<std::vector<std::string>> known;
  };
  // Pulls the peer's change feed from the saved cursor up to its head.
  Task<Result<FollowResult>> FollowChanges(Context ctx, PeerInfo peer);
  // The inventory delta as the asking side: the record hashes the peer holds, sorted ascending.
  Task<Result<std::vector<std::string>>> PullChangedRecords(Context ctx, std::string url);
  // True at most once every 10 minutes per peer, while this store is small enough for a delta.
  // Blocking: reads the store's record count under its reader lock, which a commit may hold
  // across its fsyncs.
  bool InventoryRepairDue(const std::string& peer_id) EXCLUDES(mu_);

  // Refreshes the placement catalog from the trusted authority's coordinators. (placement catalog)
  Task<void> RefreshPlacement(Context ctx, std::vector<PeerInfo> peers);
  // On a coordinator: probes the other coordinators' catalog states and catches this node's
  // journal up with the commit log of each space it lags in; true when one probe succeeded and
  // every catch-up it called for did. (catalog.cc)
  Task<bool> RefreshFromAuthority(Context ctx, std::vector<PeerInfo> peers,
                                  record::FilesystemDescriptor descriptor);
  // Checks a catalog page served by node of the authority: its signature, its certificates, and
  // that this node holds every record it lists as a live file of a certified space. Blocking.
  Result<> VerifyPlacement(const ReceivedPage& page, const record::FilesystemNode& node,
                           const record::FilesystemDescriptor& descriptor);
  // This coordinator's catalog, rebuilt when the store changed unless the cost rule holds.
  // Blocking: walks the store.
  std::shared_ptr<const CatalogSnapshot> PlacementCatalog();
  // PlacementCatalog's build. Blocking: walks the store.
  std::shared_ptr<const CatalogSnapshot> BuildCatalog();
  // One payload sync pass (payload_sync.cc): replicates the plan's upload-pinned records, then
  // fetches from peers the chunks this node should hold and lacks, 8 at a time, never more bytes
  // than the store had free at the start. The plan is rebuilt only when the sync key changed;
  // chunks that failed or did not fit stay in its work for the next pass. Returns the sync key.
  Task<std::string> SyncPayloads(Context ctx, std::vector<PeerInfo> peers, Offers offers);
  // Runs a pruning pass when one is due: the placement key changed since the last complete pass,
  // an hour has passed since the last pass, the last pass left work, or a deferred chunk is due.
  // (payload_sync.cc)
  Task<void> MaybePrune(Context ctx, std::vector<PeerInfo> peers, Offers offers);
  // A copy of the current payload sync plan.
  SyncPlan CurrentSyncPlan() const { return payload_sync_.Plan(); }
  // The payload sync and pruning state (tests set its stand-ins through it).
  PayloadSync& payload_sync() { return payload_sync_; }
  // One pruning pass over the stored chunks: gives up chunks placement puts elsewhere once two
  // durable peers prove their copies, and removes old chunks no stored record lists. True when
  // it stopped at its job limit with candidates left. (prune.cc)
  Task<bool> PrunePlacement(Context ctx, std::vector<PeerInfo> peers, Offers offers);
  // True when a chunk whose removal was deferred is due for another try at now. (prune.cc)
  bool PruneRetryDue(MonoTime now);

  // ---- Storage policy ---------------------------------------------------------------------------

  // A copy of the current policy.
  StoragePolicy Policy() const EXCLUDES(policy_mu_);
  // Validates, writes "storage-policy.json", then installs the policy. Blocking (file write).
  Result<> SetPolicy(const StoragePolicy& policy) EXCLUDES(policy_mu_);
  // Records the workspace of a space key being opened; failures leave the policy as it was and
  // are not reported. Blocking (file write).
  void AddWorkspace(const record::Capability& capability) EXCLUDES(policy_mu_);
  // Incremented by every accepted policy change.
  std::uint64_t PolicyVersion() const { return policy_version_.load(); }

  // ---- Chunks -----------------------------------------------------------------------------------

  // Admits a chunk received for record: the chunk must be valid, the bytes of its size and
  // digest; then the storage policy's acceptance with a reservation of its room, and the store's
  // write, which parallel admissions overlap (chunks/admission.h). Blocking.
  Result<> StoreReceived(const record::Record& record, const record::Blob& chunk, ByteView bytes) {
    return admission_.StoreReceived(record, chunk, bytes);
  }
  // The admission component (benchmarks reach its decision through it).
  Admission& admission() { return admission_; }

  // Body bytes of chunks written to clients (answers cut short count what went out).
  std::uint64_t SentBytes() const { return counters_.sent(); }

  // ---- Chunk transfer (transfer.cc, remote_read.cc) -------------------------------------------

  // One verified download: GET of the chunk from the peer at url (peer_id "" when unknown) within
  // 20 seconds, reading at most size + 1 bytes; only 200 with exactly the size and digest counts,
  // else "peer returned an invalid ciphertext chunk". A transport failure is returned unchanged.
  Task<Result<Bytes>> FetchBlob(Context ctx, std::string url, std::string peer_id,
                                record::Blob chunk);
  // Makes the peer hold the chunk: when it proves it already does (a random window, 5 seconds),
  // nothing is sent; otherwise the locally verified chunk is uploaded for record (30 seconds) and
  // the peer must then prove it holds it. Succeeds only with that proof.
  Task<Result<>> PushBlob(Context ctx, PeerInfo peer, record::Record record, record::Blob chunk);
  // Whether the peer proves it holds the chunk this node holds: a ranged GET of a fresh random
  // window, compared with our bytes read in place, within timeout. False when this node does not
  // hold the chunk itself.
  Task<bool> ProvesHolding(Context ctx, PeerInfo peer, record::Blob chunk, Duration timeout);
  // Replicates new records and their upload-pinned chunks to the peers a sweep finds; returns the
  // durable copies achieved for the whole batch, 0 to 2.
  Task<int> ReplicateBatch(Context ctx, std::vector<record::Record> batch);
  // ReplicateBatch over the given peers and offers: the records (with the stored history they
  // continue) go to every peer, each durable acceptance a metadata copy; each upload-pinned chunk
  // goes to at most two durable peers in placement order, 8 uploads at a time; a chunk proven on
  // two durable peers, with two metadata copies, loses its upload pin, and so do the chunks of
  // delete records.
  Task<int> ReplicateWith(Context ctx, std::vector<record::Record> batch,
                          std::vector<PeerInfo> peers, Offers offers);
  // The chunk's bytes: from the local store (a cache hit), else read from the sweep's peers, then
  // from the other known peers, and stored locally (a failure to store is ignored).
  Task<Result<Bytes>> ReadBlob(Context ctx, record::Blob chunk);
  // The hedged read of the chunk from the peers (see HedgedRead); a success is counted as received
  // from its source. Stores nothing.
  Task<Result<Bytes>> ReadRemoteBlob(Context ctx, record::Blob chunk, std::vector<PeerInfo> peers);
  // The transfer report, built fresh.
  TransferReport TransferStats() const;

  // ---- Storage offers and replica admission
  // -------------------------------------------------------

  // True when the policy gives the whole quota to placement: mode "balanced", a durable node, no
  // filesystem coordinator and no workspaces.
  bool UsesDedicatedQuota(const StoragePolicy& policy) const;
  // This node's offer, computed afresh and signed. Blocking: walks the store.
  StorageOffer ComputeStorage() EXCLUDES(policy_mu_);
  // The records whose chunks this node stores (the visible live records, with the placement
  // catalog's records of spaces this node lags behind in). Blocking.
  std::shared_ptr<const std::vector<store::RecordRef>> StorageRecords();
  // The chunks of the storage records, sorted by hash, one entry per chunk: of several records
  // that list a chunk, the one met last in their order. Blocking. (prune.cc)
  std::vector<ActiveBlob> ActiveBlobs();
  // This node's offer from the cache: rebuilt when the policy, the learned members' policies, the
  // placement catalog or the URL changed; when only the store changed, reused while the
  // cost rule holds (and, for chunk changes alone, for 2 seconds). Blocking.
  StorageOffer Storage();
  // The placement catalog's version: grows by one at every merge of refreshed catalog records.
  std::uint64_t PlacementVersion() const;
  // Asks each peer in turn (1.2 s each) for its offers and merges the valid ones into the table of
  // known offers; returns the table with this node's own offer added under its ID. Failures skip
  // the peer silently.
  Task<Offers> LearnOffers(Context ctx, std::vector<PeerInfo> peers);
  // A copy of the table of known offers (never this node's own).
  Offers KnownOffers() const { return members_.Table(); }
  // Incremented when a new peer, or a changed policy, enters the table of known offers.
  std::uint64_t MembersVersion() const { return members_.version(); }

  // ---- Network ----------------------------------------------------------------------------------

  // Validates the policy, saves it to the configured path, then installs a layer for it and closes
  // the one it replaces. A failure changes nothing.
  Task<Result<>> ConfigureNetwork(meshnet::Policy policy) {
    return net_.Configure(std::move(policy));
  }
  // The installed policy; none without a layer.
  std::optional<meshnet::Policy> NetworkPolicy() const { return net_.Policy(); }
  // The current layer, or null.
  std::shared_ptr<NetworkLayer> network() const { return net_.layer(); }
  // The status object of the network settings.
  NetworkReport NetworkStatus() const { return net_.Status(); }
  // The authority this peer trusts: its own coordinator's descriptor, else the configured one,
  // else the store's default certified one, else the one the layer learned from a relay.
  std::optional<record::FilesystemDescriptor> TrustedAuthority() const;
  // TrustedAuthority, or else the first authority a relay of the installed policy names (asked in
  // list order, whatever the mode). Bounded by ctx.
  Task<std::optional<record::FilesystemDescriptor>> ResolveDefaultAuthority(Context ctx);
  // Whether the peer trusts an authority besides one learned from a relay.
  bool HasOwnAuthority() const;
  // The authority this peer trusts by its own settings or store: its coordinator's descriptor,
  // else the configured one, else the store's default certified one. Never one a relay named.
  std::optional<record::FilesystemDescriptor> OwnAuthority() const;
  // Where a coordinator is best reached: its address, unless that address has not verified this
  // node ID in the last 60 seconds and a relay lists the node, then the node's relay peer URL.
  std::string FilesystemURL(const std::string& node_id, const std::string& address) const
      EXCLUDES(mu_);
  // ---- Lifecycle --------------------------------------------------------------------------------

  // Starts the background loop and returns at once; a second call, or one after Close, does
  // nothing. Cycles start at once and then on the interval's ticks; a cycle longer than the
  // interval is followed at once by one more, missed ticks are not made up. The peer's own cycle
  // (Sync) keeps its deadlines; a test's (PeerConfig::cycle) runs under a 30-second one. All run
  // on the peer's clock.
  void Run() EXCLUDES(mu_);
  // Marks the peer closed, closes the network layer, cancels the loop and the verifications and
  // waits for them. Never from one of the peer's own tasks.
  Task<void> Close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);

  // One background cycle: the metadata pass, within 20 seconds on the peer's clock; then, within
  // 30 more seconds and whether or not the pass was cut short, the release of upload pins of
  // deleted files, the probed peers (from the pass's sweep when recent), the placement catalog,
  // the offers, payload sync and pruning. A failure of the pin release ends it.
  Task<void> Sync(Context ctx);

 private:
  friend Result<std::unique_ptr<Peer>> OpenPeer(PeerConfig config, PeerEnv env);
  // Tests set known-peer state that probing would, and the follower's stand-ins
  // (testing/peer_access.h).
  friend struct PeerTestAccess;
  struct FollowerStandIns {
    std::function<Task<Result<FollowResult>>(Context, PeerInfo)> follow;
    std::function<Task<Result<std::vector<std::string>>>(Context, std::string)> delta;
  };
  struct Routes;

  Peer(PeerConfig config, PeerEnv env, std::unique_ptr<store::Store> store, crypto::Key32 seed);

  std::string Path(std::string_view name) const;
  // The peer ID the table holds for url, or "".
  std::string KnownID(const std::string& origin) const EXCLUDES(mu_);
  void AddHints(const std::vector<std::string>& hints, bool bootstrap) EXCLUDES(mu_);
  // The table's URLs for "peers.json". Caller holds mu_.
  std::string PeersFileText() const REQUIRES_SHARED(mu_);
  // Hands the current table to the "peers.json" writer. Caller holds mu_ exclusively.
  void SavePeersLocked() REQUIRES(mu_);
  // Writes the policy file and installs the policy. Caller holds policy_mu_ for writing.
  Result<> StorePolicyLocked(const StoragePolicy& policy) REQUIRES(policy_mu_);
  // The storage records built afresh (StorageRecords caches them).
  std::shared_ptr<const std::vector<store::RecordRef>> ComputeStorageRecords();
  // Whether the peer's answer to a ranged GET of window equals ours, within timeout.
  Task<bool> HoldsWindow(Context ctx, PeerInfo peer, record::Blob chunk, ChunkWindow window,
                         Bytes ours, Duration timeout);
  // This node's offer, unsigned, and, when asked, the chunk hashes its workspaces own. Blocking:
  // walks the store.
  OfferFigures ComputeOffer(bool keep_workspace) EXCLUDES(policy_mu_);
  // Whether the merged placement catalog holds this record (space, ID and signature).
  bool CatalogHolds(const record::Record& record) const;
  Task<void> Loop(Context ctx);
  Task<void> Cycle(Context ctx);
  // The cycle's steps after the metadata pass.
  Task<void> SyncSteps(Context ctx);
  // A child of ctx cancelled once d has passed on the peer's clock (at once after Close). Cancel
  // it when the work under it is done: that ends its timer.
  Context TimedContext(const Context& ctx, Duration d);

  // Pruning (prune.cc).
  // What one pass's walk of the stored chunks decided: the chunks that need two proofs before
  // they go, the peers that may give them, and whether candidates were left for the next pass.
  struct PrunePlan {
    std::vector<record::Blob> jobs;
    std::vector<PeerInfo> askable;
    bool more = false;
  };
  // The walk; removes old chunks no stored record lists on the way. Blocking.
  PrunePlan PlanPrune(const StoragePolicy& policy, const std::vector<PeerInfo>& peers,
                      const Offers& offers, MonoTime now);
  // Asks the peers in order for window proofs of the chunk until two have proven it; then removes
  // it, else (unless ctx ended) defers it.
  Task<void> ConfirmPrune(Context ctx, record::Blob chunk, std::vector<PeerInfo> askable);

  // Probing and verification (probe.cc).
  struct Sweep;
  Task<std::vector<PeerInfo>> SweepLocked(Context ctx, bool fresh);
  Task<void> Probe(Context ctx, std::string url, std::string expected_id,
                   std::shared_ptr<Sweep> sweep) EXCLUDES(mu_);
  Task<void> Verify(std::string address, std::string claimed_id) EXCLUDES(mu_);
  // The announcement served at address when it is acceptable from there: valid, not this
  // peer's, the claimed ID when one is given, and fit for this peer's network.
  std::optional<PeerInfo> Accept(const std::string& address, const Result<std::string>& answer,
                                 const std::string& claimed_id) const;
  // The metadata pass and its per-peer work (sync.cc).
  Task<Result<>> MetadataPass(Context ctx);
  // True when the work with the peer ran to its end.
  Task<bool> SyncWith(Context ctx, PeerInfo peer, bool announce);
  Task<Result<FollowResult>> Follow(Context ctx, PeerInfo peer);
  Task<Result<std::vector<std::string>>> Delta(Context ctx, std::string url);

  // Route selection (routes.cc).
  void BuildRoutes();
  http::Route Route(const http::Request& head);
  http::Route PeerRoute(const http::Request& head, std::string_view route);
  http::Route Observed(http::Route route) const;
  Task<http::Response> ServeInfo();
  Task<http::Response> ServeAnnouncement(http::Request request);
  Task<http::Response> ServeStorage();
  Task<http::Response> ServePolicy(http::Request request);
  Task<http::Response> ServeLedgerPage(http::Request request);
  // The change feed and the inventory delta (feed.cc).
  Task<http::Response> ServeLedgerChanges(http::Request request);
  Task<http::Response> ServeLedgerDelta(http::Request request);
  Task<http::Response> ServeRecords(http::Request request);

  // Following other peers' change feeds (feed_follow.cc).
  struct ChangeCursor {
    std::string epoch;  // "": none saved; the next request is the probe.
    std::int64_t next = 0;
  };
  ChangeCursor GetChangeCursor(const std::string& peer_id) const EXCLUDES(mu_);
  void SetChangeCursor(const std::string& peer_id, ChangeCursor cursor) EXCLUDES(mu_);
  // The no-feed mark: set for 10 minutes by an answer that shows the peer serves no feed.
  bool LacksFeed(const std::string& peer_id) const EXCLUDES(mu_);
  void MarkLacksFeed(const std::string& peer_id) EXCLUDES(mu_);
  // Records in this store (reader lock; brief).
  std::size_t RecordCount() const;
  Task<http::Response> ServeChunkUpload(http::Request request);
  Task<http::Response> ServeChunk(http::Request request);
  // The placement catalog (catalog.cc).
  Task<http::Response> ServePlacement(http::Request request);
  // One walk of node's catalog at url: the stored pages when the node answers "unchanged" for
  // their state, else the pages fetched; none when the walk breaks any rule.
  Task<std::optional<std::vector<ReceivedPage>>> FetchPlacement(
      Context ctx, std::string url, record::FilesystemNode node,
      record::FilesystemDescriptor descriptor, std::vector<ReceivedPage> stored);
  // Merges the stored catalogs of the descriptor's nodes, installs the result and saves the
  // pages. Blocking.
  void MergePlacement(const record::FilesystemDescriptor& descriptor);

  const PeerConfig config_;
  const PeerEnv env_;
  const std::unique_ptr<store::Store> store_;
  const crypto::Key32 seed_;
  const crypto::SigningKey identity_;
  const std::string id_;
  const std::string box_;
  std::unique_ptr<Coordinator> coordinator_;  // Set at opening, then constant.
  const http::Dispatch serve_;                // The route table without the network check.
  std::unique_ptr<PeersFile> peers_file_;
  SignatureCache signer_;                 // The last announcement signed (own lock).
  std::shared_ptr<const Routes> routes_;  // Built in the constructor, then constant.

  // The advertised URL, the network layer and the peer transport (own locks).
  Network net_;

  // Guards the known-peer table and the lifecycle marks.
  mutable SharedMutex mu_;
  std::map<std::string, PeerInfo> known_ GUARDED_BY(mu_);
  std::map<std::string, MonoTime> failures_ GUARDED_BY(mu_);
  std::map<std::string, int> failed_probes_ GUARDED_BY(mu_);
  std::map<std::string, MonoTime> last_verified_ GUARDED_BY(mu_);
  std::set<std::string> bootstrap_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  bool running_ GUARDED_BY(mu_) = false;
  // The feed follower's memory of each peer, by peer ID; kept in memory only, so a restarted
  // node starts every peer over with a probe.
  std::map<std::string, ChangeCursor> cursors_ GUARDED_BY(mu_);
  std::map<std::string, MonoTime> inventory_at_ GUARDED_BY(mu_);
  std::map<std::string, MonoTime> no_feed_until_ GUARDED_BY(mu_);
  // Peers whose work in the last metadata pass failed or ran out of its slice, by peer ID; the
  // next pass takes them after the others. Written only by a pass holding sync_gate_.
  std::set<std::string> lagging_ GUARDED_BY(mu_);
  std::atomic<bool> probe_dirty_{false};
  // Announced URLs: the time before which each is not verified again (at most 128), and the
  // verifications in flight (at most 8).
  std::map<std::string, MonoTime> advertisements_ GUARDED_BY(mu_);
  int advertising_ GUARDED_BY(mu_) = 0;
  // The last sweep's result and when it ended; reused for a second unless the table changed.
  std::vector<PeerInfo> probed_ GUARDED_BY(mu_);
  std::optional<MonoTime> probe_at_ GUARDED_BY(mu_);
  // When the last announcing metadata pass ended and the topology digest it announced under;
  // written only by a pass holding sync_gate_.
  std::optional<MonoTime> announce_at_ GUARDED_BY(mu_);
  std::string announce_topology_ GUARDED_BY(mu_);

  // Serialises probe sweeps, which hold it across their requests.
  AsyncMutex probe_mu_;
  // One metadata pass at a time in the whole peer.
  AsyncMutex sync_gate_;
  // See filesystem_pending().
  AsyncMutex filesystem_pending_mu_;
  FollowerStandIns follower_;  // Set by tests only (PeerTestAccess).

  // Guards the storage policy. Held across the policy file's write, so readers see only what is
  // on disk.
  mutable SharedMutex policy_mu_;
  StoragePolicy policy_ GUARDED_BY(policy_mu_);
  // The known peers' offers (own lock).
  KnownMembers members_;
  // The steady-state caches (each its own lock).
  OfferCache offer_cache_;
  RecordsCache records_cache_;
  // Payload sync and the pruning schedule (its own locks).
  PayloadSync payload_sync_;

  // The placement catalog merged from the trusted authority's coordinators (own lock).
  MergedCatalog catalog_;
  // This coordinator's own catalog, cached by store revision and the cost rule (own lock).
  CatalogCache catalog_cache_;
  std::atomic<std::uint64_t> policy_version_{0};

  TransferCounters counters_;  // Owns its lock.

  Admission admission_;  // Owns its lock.

  // The background loop and the announcement verifications.
  TaskGroup tasks_;
};

}  // namespace qtb::peer
