/*
 * Opens a peer from the files in its storage directory and runs its announcements, request
 * dispatch, known-peer table, storage policy and background cycle. OpenPeer loads state in a fixed
 * order, because later parts use earlier ones, and returns a peer whose loop has not started. Run
 * starts the loop, whose ticks go through Cycle to Sync: a metadata pass, then SyncSteps. Requests
 * enter at ServeHTTP and pass the network layer, if one is installed, before the route table. The
 * peer table and lifecycle marks share mu_; the policy has policy_mu_. Close stops the network,
 * then the tasks, then flushes the table.
 */
#include "mesh/peer/peer.h"

#include <algorithm>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "base/relay_url.h"
#include "mesh/record/key.h"
#include "runtime/ticker.h"

namespace qtb::peer {

namespace net = boost::asio;

namespace {

// A missing file means a first start and creates a seed. Other read errors are returned, because a
// fresh seed in their place would give the node a different peer ID.
Result<crypto::Key32> LoadIdentity(store::Disk& disk, const std::string& path) {
  auto text = disk.ReadFile(path);
  crypto::Key32 seed{};
  if (!text) {
    if (!text.error().IsNotExist()) return Fail(std::move(text.error()));
    crypto::RandomBytes(seed);
    // Saved before it is returned: if the write fails, so does the opening, and the node never
    // runs under an ID that its next start could not load.
    if (auto ok = store::atomicFile(disk, path, ByteView(seed)); !ok) return Fail(ok.error());
    return seed;
  }
  // The file must hold exactly 32 bytes. An empty or cut file is an error and is not replaced,
  // since the ID is derived from these bytes.
  if (text->size() != seed.size()) return Fail("invalid peer identity; restore its backup");
  std::copy(text->begin(), text->end(), seed.begin());
  return seed;
}

// The saved policy over the default. Only a missing file keeps the default: any other read
// failure stops the opening, since keeping the default would quietly turn a "mirror" node into a
// pruning "balanced" one.
Result<StoragePolicy> LoadPolicy(store::Disk& disk, const std::string& path, StoragePolicy policy) {
  auto text = disk.ReadFile(path);
  if (!text) {
    if (text.error().IsNotExist()) return policy;
    return Fail(text.error().Wrap("cannot read the saved storage policy"));
  }
  if (!json::ReadInto(*text, policy) || !Valid(policy)) {
    return Fail(Code::kInvalid, "invalid saved storage policy");
  }
  return policy;
}

// Unlike the policy, an unreadable or malformed list counts as empty and the opening goes on:
// seeds and authority nodes are added without it, and later hints can refill the table.
std::vector<std::string> LoadPeers(store::Disk& disk, const std::string& path) {
  auto text = disk.ReadFile(path);
  if (!text) return {};
  auto urls = json::Read<std::vector<std::string>>(*text);
  if (!urls) return {};
  return std::move(*urls);
}

}  // namespace

Result<std::unique_ptr<Peer>> OpenPeer(PeerConfig config, PeerEnv env) {
  if (env.clock == nullptr) env.clock = RealClock();
  if (env.disk == nullptr) env.disk = store::DefaultDisk();
  // The pool has no default, unlike the clock and the disk, and the constructor dereferences it.
  if (env.blocking == nullptr) return Fail(Code::kInvalid, "peer needs a blocking pool");
  // Bound after the null default is filled in. It refers to the disk object itself, so it stays
  // valid when env is passed on.
  store::Disk& disk = *env.disk;

  auto store = store::OpenStore(disk, config.root, config.quota);
  if (!store) return Fail(std::move(store.error()));
  (*store)->SetRequireCanonical(true);
  if (config.durable) {
    if (auto ok = (*store)->protectExistingFilesystem(); !ok) return Fail(std::move(ok.error()));
  }
  (*store)->RebuildDerived();
  (*store)->SetEvict(!config.durable);

  // The path is built by hand because Path() needs a Peer, and the Peer needs this seed.
  auto seed = LoadIdentity(disk, config.root + "/" + std::string(kIdentityFile));
  if (!seed) return Fail(std::move(seed.error()));

  // The constructor is private, so std::make_unique could not call it. config and store are moved
  // from here on; the code below reads the configuration through cfg.
  auto peer = std::unique_ptr<Peer>(new Peer(std::move(config), env, std::move(*store), *seed));
  const PeerConfig& cfg = peer->config_;

  peer->members_.Load();

  auto policy = LoadPolicy(disk, peer->Path(kPolicyFile), DefaultPolicy(cfg.storage_mode));
  if (!policy) return Fail(std::move(policy.error()));
  {
    // Nobody shares the peer yet; the lock meets the GUARDED_BY annotation on policy_.
    WriterLock lock(&peer->policy_mu_);
    peer->policy_ = std::move(*policy);
  }

  // Read before the first AddBootstrap, which submits the new table to this same file: read later,
  // the list could already be overwritten by one holding just the seeds.
  std::vector<std::string> saved = LoadPeers(disk, peer->Path(kPeersFile));
  // Bootstrap addresses go in before the saved ones so that they find room. With 10 seeds and 128
  // other saved URLs, 118 of the saved ones still fit and the last 10 are dropped.
  peer->AddBootstrap(cfg.seeds);
  if (cfg.authority) {
    if (auto ok = record::Validate(*cfg.authority); !ok) return Fail(std::move(ok.error()));
    std::vector<std::string> nodes;
    for (const auto& node : cfg.authority->Nodes()) nodes.push_back(node.url);
    peer->AddBootstrap(nodes);
  }
  // The table's own file holds up to 128 URLs; taken whole, it would be cut to the 64 hints one
  // call takes, so half of a full table would be forgotten at every restart.
  for (std::size_t i = 0; i < saved.size() && i < kMaxKnownPeers; i += record::kMaxHints) {
    // With 64 hints a call, 100 saved URLs go in as [0, 64) and [64, 100). The loop condition
    // stops after 128, the table's capacity.
    std::size_t end = std::min(saved.size(), i + record::kMaxHints);
    peer->AddPeers(std::vector<std::string>(saved.begin() + i, saved.begin() + end));
  }

  // The factory receives a peer that already has its store, policy and known peers, but no network
  // layer yet.
  if (cfg.coordinator) {
    auto coordinator = cfg.coordinator(*peer);
    if (!coordinator) return Fail(std::move(coordinator.error()));
    peer->coordinator_ = std::move(*coordinator);
  }
  // The layer's hooks call back into the peer for routes, hints and its authority, so it is
  // installed once those are in place.
  if (cfg.network) {
    if (auto ok = peer->net_.Install(*cfg.network); !ok) return Fail(std::move(ok.error()));
  }
  return peer;
}

// Members are initialised in the order the class declares them, whatever this list says. identity_
// needs seed_, id_ needs identity_, and Path() needs config_, so moving those fields in the header
// can break construction. The lambdas capture this and read the members when called, not here.
Peer::Peer(PeerConfig config, PeerEnv env, std::unique_ptr<store::Store> store, crypto::Key32 seed)
    : config_(std::move(config)),
      env_(std::move(env)),
      store_(std::move(store)),
      seed_(seed),
      identity_(crypto::derive(ByteView(seed_), "sign")),
      id_(identity_.PublicHex()),
      box_(crypto::boxPublic(ByteView(seed_))),
      serve_([this](const http::Request& head) { return Route(head); }),
      peers_file_(std::make_unique<PeersFile>(*env_.disk, Path(kPeersFile), *env_.blocking)),
      signer_(identity_),
      net_(
          NetworkEnv{
              .executor = env_.executor,
              .blocking = env_.blocking,
              .clock = env_.clock,
              .disk = env_.disk,
              .policy_path = config_.network_path,
              .identity = identity_,
              .routes = serve_,
              .hooks = LayerHooks{
                  .serve = Dispatcher(),
                  .add_peers = [this](const std::vector<std::string>& hints) { AddPeers(hints); },
                  // The store's reader lock may wait for a commit's fsyncs: off the I/O threads.
                  .has_own_authority = [this]() -> Task<bool> {
                    co_return co_await RunBlocking(*env_.blocking,
                                                   [this] { return HasOwnAuthority(); });
                  },
              },
              .known_id = [this](const std::string& origin) { return KnownID(origin); },
          },
          config_.url),
      policy_(DefaultPolicy(config_.storage_mode)),
      members_(*env_.disk, Path(kMembersFile), id_),
      offer_cache_(env_.clock),
      payload_sync_(*store_, id_, config_.durable),
      catalog_(*env_.disk, Path(kCatalogFile)),
      catalog_cache_(env_.clock),
      admission_(*store_,
                 AdmissionInputs{
                     .policy = [this] { return Policy(); },
                     .dedicated_quota =
                         [this](const StoragePolicy& policy) { return UsesDedicatedQuota(policy); },
                     .versions =
                         [this] {
                           AdmissionKey versions;
                           versions.placement = PlacementVersion();
                           versions.policy = policy_version_.load();
                           versions.members = members_.version();
                           return versions;
                         },
                     .figures = [this] { return ComputeOffer(true); },
                     .catalog_holds =
                         [this](const record::Record& record) { return CatalogHolds(record); },
                 }) {
  BuildRoutes();
}

Peer::~Peer() {
  // The layer's loops use the peer: they end before it does (Close has normally ended them).
  net_.CloseBlocking();
  // Loop ends when its context is cancelled, so Wait without this Cancel would never return while
  // the loop runs.
  tasks_.Cancel();
  tasks_.Wait();
  // Flushed after the tasks have ended, because a running task can still add peers and submit a
  // newer table.
  peers_file_->Flush();
}

std::string Peer::Path(std::string_view name) const {
  return config_.root + "/" + std::string(name);
}

// ---- Announcements ------------------------------------------------------------------------------

PeerInfo Peer::Info() {
  store::StoreSummary summary = store_->Summary();
  PeerInfo info;
  std::vector<std::string> urls;
  auto [own_url, layer] = net_.Current();
  {
    ReaderLock lock(&mu_);
    const MonoTime now = env_.clock->Now();
    for (const auto& [url, entry] : known_) {
      // An entry made from a bare hint has no ID until a check fills it in, so unverified
      // addresses are not passed on to others.
      if (entry.id.empty()) continue;
      auto failed = failures_.find(url);
      // failures_ holds the time a back-off ends. A peer backed off until t=10 is left out at t=9
      // and listed again at t=10.
      if (failed != failures_.end() && failed->second > now) continue;
      urls.push_back(url);
    }
  }
  if (!own_url.empty()) urls.push_back(own_url);
  // Moved out only after the copy into urls above.
  info.url = std::move(own_url);
  urls = record::cleanHints(urls);
  // The own URL was appended out of order. Sorting makes one set of peers give one canonical text,
  // whatever the order of its parts.
  std::sort(urls.begin(), urls.end());
  info.peers = std::move(urls);
  info.box = box_;
  info.protocol = coordinator_ ? kProtocolFilesystem : kProtocol;
  info.id = id_;
  info.durable = config_.durable;
  info.state = std::move(summary.digest);
  info.records = summary.records;
  info.bytes = summary.used;
  info.chunks = store_->ObjectCount();
  // Outside a private network both fields stay empty, which is what AcceptNetworkInfo expects of
  // such an announcement.
  if (layer && layer->private_network()) {
    info.network = layer->network_id();
    info.membership = layer->policy().MemberProof(id_);
  }
  if (coordinator_) info.filesystem = coordinator_->Descriptor();
  // Signed last, while signature is still empty: the signature covers the fields set above, and a
  // field set after this line would not be covered.
  info.signature = signer_.Sign(json::Canonical(info));
  return info;
}

void Peer::SetURL(std::string_view hint) {
  auto cleaned = record::cleanHints({std::string(hint)});
  if (cleaned.size() != 1) return;
  net_.SetURL(std::move(cleaned.front()));
}

http::Dispatch Peer::Dispatcher() {
  return [this](const http::Request& head) { return ServeHTTP(head); };
}

// The layer is held by a shared pointer for this dispatch, so a network change meanwhile cannot
// destroy it. The observer wraps the outside, so it also sees answers the layer gives itself.
http::Route Peer::ServeHTTP(const http::Request& head) {
  auto layer = net_.layer();
  http::Route route = layer ? layer->Dispatch(head) : Route(head);
  if (config_.observer) return Observed(std::move(route));
  return route;
}

namespace {

// The handler and request are taken by value because the coroutine outlives the call that made it;
// the shared pointer keeps the handler alive across the await. observer points into the peer's
// config_, so the peer must outlive the exchange.
Task<http::Response> ObserveExchange(std::shared_ptr<const http::Handler> handler,
                                     const RequestObserver* observer, http::Request request) {
  ServedRequest note;
  // Copied now because the request is moved into the handler below.
  note.remote = request.remote;
  note.method = request.method;
  note.target = request.target;
  note.request_bytes = request.body.size();
  note.network_target = request.headers.Get("X-QTB-Network-Target");
  http::Response response = co_await (*handler)(std::move(request));
  note.status = response.status;
  if (response.source) {
    // A streamed answer is noted once it has been written, with the bytes that went out.
    response.on_written = [previous = std::move(response.on_written), note,
                           observer](std::uint64_t written) mutable {
      // A hook the handler set itself is kept and runs before the note is made.
      if (previous) previous(written);
      note.response_bytes = written;
      (*observer)(note);
    };
  } else {
    // A buffered answer counts its body size as soon as the handler returns, before anything is
    // written.
    note.response_bytes = response.body.size();
    (*observer)(note);
  }
  co_return response;
}

}  // namespace

http::Route Peer::Observed(http::Route route) const {
  const RequestObserver* observer = &config_.observer;
  // The capture copies the old handler before the assignment replaces it. The lambda is no
  // coroutine itself: it passes its captures on by value, so the exchange does not depend on the
  // lambda staying alive.
  route.handler = std::make_shared<const http::Handler>(
      [inner = route.handler, observer](http::Request request) {
        return ObserveExchange(inner, observer, std::move(request));
      });
  return route;
}

// ---- Known peers --------------------------------------------------------------------------------

void Peer::AddPeers(const std::vector<std::string>& hints) { AddHints(hints, false); }
void Peer::AddBootstrap(const std::vector<std::string>& hints) { AddHints(hints, true); }

// Adds unknown URLs and leaves known entries, with what was learned about them, untouched. A full
// table drops an ordinary hint, while a bootstrap hint first tries to displace an ordinary entry.
void Peer::AddHints(const std::vector<std::string>& hints, bool bootstrap) {
  std::vector<std::string> cleaned = record::cleanHints(hints);
  const std::string own = net_.url();
  WriterLock lock(&mu_);
  bool changed = false;
  for (auto& url : cleaned) {
    if (url == own) continue;
    // Room is made only for a bootstrap URL that is new to a full table. The first ordinary entry
    // in URL order goes; if all 128 are bootstrap peers, nothing is removed and the hint is
    // dropped below.
    if (bootstrap && !known_.contains(url) && known_.size() >= kMaxKnownPeers) {
      for (auto it = known_.begin(); it != known_.end(); ++it) {
        if (bootstrap_.contains(it->first)) continue;
        // The side tables are keyed by the same URL and must lose it too, or a later entry for
        // that URL would inherit old failures. They go first because the key lives in the entry
        // erased last.
        failures_.erase(it->first);
        failed_probes_.erase(it->first);
        last_verified_.erase(it->first);
        known_.erase(it);
        changed = true;
        // The erase invalidated the iterator, and one free place is enough.
        break;
      }
    }
    if (!known_.contains(url)) {
      if (known_.size() >= kMaxKnownPeers) continue;
      PeerInfo entry;
      entry.url = url;
      known_.emplace(url, std::move(entry));
      changed = true;
    }
    // A URL already known as ordinary is promoted here. That does not count as a change, since the
    // file stores URLs without the mark.
    if (bootstrap) bootstrap_.insert(url);
  }
  if (!changed) return;
  // Marks the last sweep's result as outdated, so that it is not reused without the new entries.
  probe_dirty_.store(true);
  // Handed over under mu_, so the writer sees the tables in the order they were made.
  peers_file_->Submit(PeersFileText());
}

std::string Peer::PeersFileText() const {
  std::vector<std::string> urls;
  urls.reserve(known_.size());
  for (const auto& [url, entry] : known_) urls.push_back(url);
  return json::Write(urls);
}

void Peer::SavePeersLocked() { peers_file_->Submit(PeersFileText()); }

std::vector<std::string> Peer::URLs() const {
  ReaderLock lock(&mu_);
  std::vector<std::string> urls;
  urls.reserve(known_.size());
  for (const auto& [url, entry] : known_) urls.push_back(url);
  return urls;
}

std::vector<std::string> Peer::BootstrapURLs() const {
  ReaderLock lock(&mu_);
  return {bootstrap_.begin(), bootstrap_.end()};
}

void Peer::FlushPeersFile() { peers_file_->Flush(); }
std::uint64_t Peer::PeersFileWrites() const { return peers_file_->writes(); }

// ---- Storage policy -----------------------------------------------------------------------------

StoragePolicy Peer::Policy() const {
  ReaderLock lock(&policy_mu_);
  return policy_;
}

// Order matters: check, write the file, then install. A refused policy or a failed write leaves
// the policy in memory and its version as they were.
Result<> Peer::StorePolicyLocked(const StoragePolicy& policy) {
  if (auto ok = Valid(policy); !ok) return ok;
  // Every chunk staged to a coordinator is its own to keep: "balanced" would count them against
  // a contribution limit of 0 and refuse every stage (the node cannot start so either).
  if (coordinator_ && policy.mode != kModeMirror) {
    return Fail(Code::kInvalid, "a filesystem coordinator requires storage mode \"mirror\"");
  }
  if (auto ok = store::atomicFile(*env_.disk, Path(kPolicyFile), json::Write(policy)); !ok) {
    return ok;
  }
  policy_ = policy;
  // Admission takes this version as part of its key, so it moves only when the policy was really
  // replaced.
  policy_version_.fetch_add(1);
  return {};
}

Result<> Peer::SetPolicy(const StoragePolicy& policy) {
  // Refuses a bad policy without waiting for the lock. StorePolicyLocked checks again because
  // AddWorkspace calls it directly.
  if (auto ok = Valid(policy); !ok) return ok;
  WriterLock lock(&policy_mu_);
  return StorePolicyLocked(policy);
}

// One writer lock spans the read, the change and the store, so two spaces opened at once cannot
// overwrite each other's entry.
void Peer::AddWorkspace(const record::Capability& capability) {
  WriterLock lock(&policy_mu_);
  auto workspaces = WithWorkspace(policy_.Workspaces(), capability);
  if (!workspaces) return;
  // The change is made on a copy, so a failure to store it leaves policy_ as it was.
  StoragePolicy next = policy_;
  next.workspaces = std::move(*workspaces);
  (void)StorePolicyLocked(next);
}

// ---- Chunks -------------------------------------------------------------------------------------

// ---- Network ------------------------------------------------------------------------------------

// The network's own parts (the layer, its installation, the transport): net/network.h.

bool Peer::HasOwnAuthority() const {
  return config_.authority.has_value() || store_->DefaultCertifiedAuthority().has_value();
}

std::optional<record::FilesystemDescriptor> Peer::OwnAuthority() const {
  if (coordinator_) return coordinator_->Descriptor();
  if (config_.authority) return config_.authority;
  return store_->DefaultCertifiedAuthority();
}

// What a relay named is consulted only when the peer has no authority of its own, so it can never
// override one.
std::optional<record::FilesystemDescriptor> Peer::TrustedAuthority() const {
  if (auto own = OwnAuthority()) return own;
  if (auto layer = network()) {
    if (auto learned = layer->authority()) return *learned;
  }
  return std::nullopt;
}

Task<std::optional<record::FilesystemDescriptor>> Peer::ResolveDefaultAuthority(Context ctx) {
  if (auto trusted = TrustedAuthority()) co_return trusted;
  // Held across the awaits below, so the layer survives a network change made in the meantime.
  auto layer = network();
  if (!layer) co_return std::nullopt;
  for (const std::string& relay : layer->policy().RelayList()) {
    if (ctx.Done()) break;
    // The outcome is read back through TrustedAuthority: a relay that gave nothing usable leaves
    // it empty, and the next one is asked.
    co_await layer->FetchAuthority(ctx, relay);
    if (auto trusted = TrustedAuthority()) co_return trusted;
  }
  co_return std::nullopt;
}

std::string Peer::FilesystemURL(const std::string& node_id, const std::string& address) const {
  std::shared_ptr<NetworkLayer> layer = net_.layer();
  bool fresh = false;
  {
    ReaderLock lock(&mu_);
    auto known = known_.find(address);
    auto verified = last_verified_.find(address);
    // Fresh means that this address last answered with this very node ID, less than 60 seconds
    // ago: at 59 seconds the direct address is used, at 60 the relay is tried.
    fresh = known != known_.end() && known->second.id == node_id &&
            verified != last_verified_.end() && env_.clock->Now() - verified->second < kMemberTTL;
  }
  if (!layer || fresh) return address;
  std::string relayed = layer->RelayURLFor(node_id);
  // Without a relay for the node, the stale address is still the best one known.
  return relayed.empty() ? address : relayed;
}

// Empty both for a URL not in the table and for one listed but not yet verified.
std::string Peer::KnownID(const std::string& origin) const {
  ReaderLock lock(&mu_);
  auto known = known_.find(origin);
  return known == known_.end() ? std::string() : known->second.id;
}

// ---- Lifecycle ----------------------------------------------------------------------------------

bool Peer::closed() const {
  ReaderLock lock(&mu_);
  return closed_;
}

void Peer::Run() {
  {
    WriterLock lock(&mu_);
    if (running_ || closed_) return;
    running_ = true;
  }
  // Cycle runs two coroutines side by side, and the strand keeps them from executing at the same
  // time on a runtime with several threads.
  tasks_.Spawn(net::make_strand(env_.executor), Loop(tasks_.context()));
}

Task<void> Peer::Loop(Context ctx) {
  Duration period = config_.interval > Duration::zero() ? config_.interval : kDefaultInterval;
  Ticker ticker(env_.clock, period);
  for (;;) {
    // (The result is kept in a variable: g++ 12 mishandles co_await inside a condition.)
    Result<> tick = co_await ticker.Next(ctx);
    if (!tick) break;
    co_await Cycle(ctx);
  }
}

Task<void> Peer::Cycle(Context ctx) {
  if (!config_.cycle) {
    co_await Sync(ctx);
    co_return;
  }
  using namespace boost::asio::experimental::awaitable_operators;
  // A child context, so that the deadline ends this cycle without ending the loop.
  Context cycle = ctx.WithCancel();
  Task<void> run = config_.cycle(cycle);
  Task<void> timer = CancelAfter(cycle, env_.clock, kCycleDeadline);
  // Whichever finishes first cancels the other: a finished cycle stops the timer, and an expired
  // timer stops the cycle.
  co_await (std::move(run) || std::move(timer));
  cycle.Cancel();
}

Task<void> Peer::Sync(Context ctx) {
  // The metadata pass has its own share of the cycle, and the later steps their own deadline, so
  // a pass that peers keep busy cannot starve pin release, placement, offers, payload sync and
  // pruning.
  Context pass = TimedContext(ctx, kMetadataPassShare);
  (void)co_await Refresh(pass);
  pass.Cancel();
  // Tests ctx, not pass: a pass that ran out of time still lets the later steps run, while a
  // closing peer stops here.
  if (ctx.Done()) co_return;
  // Starts counting now, so one Sync can last about 50 seconds: 20 for the pass and 30 for the
  // steps.
  Context steps = TimedContext(ctx, kCycleDeadline);
  co_await SyncSteps(steps);
  steps.Cancel();
}

// If the task group refuses the timer, the context comes back already cancelled, so no work starts
// without a deadline.
Context Peer::TimedContext(const Context& ctx, Duration d) {
  Context timed = ctx.WithCancel();
  // The sleeper ends with the context, which the caller cancels when its work is done.
  if (!tasks_.Spawn(env_.executor, CancelAfter(timed, env_.clock, d))) timed.Cancel();
  return timed;
}

// Runs the steps in order, since each uses the peers or offers found before it. The context is
// checked between them so that a list cut short by the deadline is not taken for a full one, least
// of all by pruning.
Task<void> Peer::SyncSteps(Context ctx) {
  // (Results are kept in variables: g++ 12 mishandles co_await inside a condition.)
  Result<> released =
      co_await RunBlocking(*env_.blocking, [this] { return store_->releaseDeletedPins(); });
  if (!released) co_return;
  std::vector<PeerInfo> peers = co_await DiscoverWith(ctx, false);
  if (ctx.Done()) co_return;
  co_await RefreshPlacement(ctx, peers);
  if (ctx.Done()) co_return;
  Offers offers = co_await LearnOffers(ctx, peers);
  if (ctx.Done()) co_return;
  co_await SyncPayloads(ctx, peers, offers);
  if (ctx.Done()) co_return;
  // The last use of both lists, so they are moved; the earlier steps received copies.
  co_await MaybePrune(ctx, std::move(peers), std::move(offers));
}

// closed_ is set first, so a later Run does nothing. The flush follows the tasks because they can
// still submit tables, and it runs on the blocking pool because it waits for the disk.
Task<void> Peer::Close() {
  {
    WriterLock lock(&mu_);
    closed_ = true;
  }
  co_await net_.Close();
  co_await tasks_.Close();
  co_await RunBlocking(*env_.blocking, [this] { peers_file_->Flush(); });
  if (coordinator_) coordinator_->CloseIdleConnections();
}

// Discovered addresses enter through AddPeers, so a full table drops them and keeps its entries.
LanTarget LanTargetFor(Peer& peer) {
  return LanTarget{peer.id(), [&peer](std::vector<std::string> hints) { peer.AddPeers(hints); }};
}

}  // namespace qtb::peer
