// The node command's run: start-up in a fixed order (network policy, storage lock, peer), the
// one-shot key modes, the check of a configured space key, and the serving phase.

#include <poll.h>
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/relay_url.h"
#include "base/url.h"
#include "cmd/quintarbloom-mesh/connection.h"
#include "cmd/quintarbloom-mesh/lock.h"
#include "cmd/quintarbloom-mesh/node.h"
#include "cmd/quintarbloom-mesh/serve.h"
#include "http/server.h"
#include "mesh/api/local_api.h"
#include "mesh/authority/adapter/peer_coordinator.h"
#include "mesh/authority/config.h"
#include "mesh/peer/lan.h"
#include "mesh/peer/peer.h"
#include "mesh/record/key.h"
#include "mesh/space/client.h"
#include "meshnet/policy.h"
#include "runtime/runtime.h"

namespace qtb::node {
namespace {

namespace net = boost::asio;

// The end of a run: the first request wins; Wait returns once one came.
class EndSignal {
 public:
  void Request() {
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return ended_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool ended_ = false;
};

// Reads standard input and drops it until its end or a read failure, then calls at_end. A plain
// thread polling the descriptor beside a wake-up pipe, since standard input may be /dev/null or a
// regular file, which Asio's stream descriptors refuse. Stop wakes the thread and joins it.
class StdinWatch {
 public:
  Result<> Start(std::function<void()> at_end) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) return Fail(Error::Os("stdin watch pipe", errno));
    thread_ = std::thread([this, at_end = std::move(at_end)] {
      if (Drain()) at_end();
    });
    return {};
  }
  void Stop() {
    if (!thread_.joinable()) return;
    const char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    ::close(wake_[0]);
    ::close(wake_[1]);
  }
  ~StdinWatch() { Stop(); }

 private:
  // True at the end of input; false when woken.
  bool Drain() {
    char buffer[4096];
    for (;;) {
      pollfd fds[2] = {{0, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (fds[1].revents != 0) return false;
      if (fds[0].revents & (POLLNVAL)) return true;
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return true;
    }
  }

  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The settled network policy's advertised URL for a node given no url option.
std::string AdvertisedURL(const meshnet::Policy& policy, const peer::Peer& p, int port) {
  if (policy.mode != meshnet::kModeDisabled && !policy.RelayList().empty()) {
    return RelayPeerURL(policy.RelayList().front(), policy.ID(), p.id());
  }
  return peer::LANURL(port);
}

// The local API's side of the listener, for a node that is not store-only.
struct LocalFace {
  std::string capability;
  std::optional<DesktopSettings> desktop;
  std::unique_ptr<api::LocalAPI> api;
};

// Makes the local API with the capability of this run, the configured space key and the desktop
// host, whose URL is offered to the peer as an ordinary peer (the peer drops it unless it is a
// valid peer origin).
LocalFace MakeLocalFace(const NodeOptions& o, peer::Peer& p, const std::string& token,
                        const std::shared_ptr<space::ClientEnv>& env) {
  LocalFace face;
  face.capability = api::NewLocalCapability();
  face.desktop = ReadDesktopSettings(o.config);
  api::LocalAPISettings settings;
  settings.local_key = face.capability;
  settings.default_key = token;
  // The upload of a local file never reads the node's own secrets and settings.
  const std::size_t slash = o.config.rfind('/');
  settings.node_files.storage = o.root;
  settings.node_files.config_dir =
      slash == std::string::npos ? "." : (slash == 0 ? "/" : o.config.substr(0, slash));
  settings.node_files.files = {
      o.connection,
      o.config,
      o.network_config.empty() ? meshnet::NetworkConfigPath(o.config) : o.network_config,
      o.network_key_file,
      o.filesystem_authority,
      o.filesystem_config,
  };
  if (face.desktop) {
    settings.host_url = face.desktop->url;
    settings.host_token = face.desktop->token;
    p.AddPeers({face.desktop->url});
  }
  face.api = std::make_unique<api::LocalAPI>(p, env, std::move(settings));
  return face;
}

// The serving phase: one listener served by the router, the connection record, the watchers, and
// the shutdown in its fixed order.
Result<> Serve(const NodeOptions& o, const meshnet::Policy& policy, peer::Peer& p, Runtime& rt,
               const std::string& token, const std::shared_ptr<space::ClientEnv>& env) {
  auto address = SplitHostPort(o.listen);
  if (!address) return Fail(address.error().Wrap("listen " + o.listen));
  auto host = ListenHost(address->first);
  if (!host) return Fail(host.error());
  std::optional<LocalFace> local;
  if (!o.store_only) {
    // The local API answers loopback callers only; its listener is refused before it binds.
    if (auto checked = CheckLocalAPIListen(*host); !checked) return checked;
    local = MakeLocalFace(o, p, token, env);
  }

  http::ServerSettings settings;
  settings.read_header_timeout = std::chrono::seconds(5);
  settings.idle_timeout = std::chrono::seconds(30);
  // Long uploads and downloads are never cut; the header time-out guards slow heads.
  settings.read_timeout = Duration::zero();
  settings.write_timeout = Duration::zero();
  // The HTTP layer lowers this to its own bound (http::kHeaderLimitMax, under Beast's 16-bit
  // field bound): heads above that bound and up to 65,536 bytes get 431 too.
  settings.header_limit = 65'536;
  auto server =
      http::Server::Listen(rt.executor(), *host, address->second, settings,
                           Router(p.Dispatcher(), local ? local->api->Dispatcher() : nullptr));
  if (!server) return Fail(server.error());
  const int port = (*server)->port();
  if (o.url.empty()) p.SetURL(AdvertisedURL(policy, p, port));

  ConnectionRecord record;
  record.store_only = !local;
  record.pid = ::getpid();
  record.url = RecordURL(*host, static_cast<std::uint16_t>(port));
  if (local) {
    record.capability = local->capability;
    record.token = token;
  }
  if (auto written = WriteConnectionRecord(o.connection, record); !written) {
    (*server)->CutAndWait();
    return Fail(written.error());
  }

  EndSignal end;
  net::signal_set signals(rt.io(), SIGINT, SIGTERM);
  signals.async_wait([&end](const boost::system::error_code& ec, int) {
    if (!ec) end.Request();
  });
  StdinWatch stdin_watch;
  // Tasks that live until the end of the run: the policy push and LAN discovery.
  TaskGroup watchers;
  auto shutdown = [&] {
    boost::system::error_code ignored;
    signals.clear(ignored);  // The default disposition returns: a second signal ends the process.
    // Requests in progress are cut: an upload that stalls must not hold the shutdown.
    (*server)->CutAndWait();
    (void)RemoveConnectionFile(o.connection);
    stdin_watch.Stop();
    watchers.Cancel();
    watchers.Wait();
  };
  if (o.exit_on_stdin_close) {
    if (auto started = stdin_watch.Start([&end] { end.Request(); }); !started) {
      shutdown();
      return started;
    }
  }
  if (local && local->desktop && !local->desktop->url.empty() && !token.empty()) {
    auto target = PolicyPushURL(local->desktop->url);
    auto client = MakePushClient(rt.executor());
    if (!target) {
      std::fprintf(stderr, "storage-policy push off: %s\n", target.error().message.c_str());
    } else if (!client) {
      std::fprintf(stderr, "storage-policy push off: %s\n", client.error().message.c_str());
    } else {
      watchers.Spawn(
          net::make_strand(rt.executor()),
          PushPolicy(watchers.context(),
                     PolicyPush{*target, local->desktop->token,
                                [&p] { return json::Write(p.Policy()); }, *client, p.clock()}));
    }
  }
  if (o.background) p.Run();
  if (o.discover) {
    watchers.Spawn(net::make_strand(rt.executor()),
                   peer::Discover(watchers.context(), peer::LanTargetFor(p), port));
  }
  std::fputs("Quintarbloom encrypted mesh running\n", stdout);
  std::fflush(stdout);
  end.Wait();
  shutdown();
  return {};
}

// The start-up after the peer opened: the one-shot modes, the workspaces, the client
// configuration and its key's check, then serving.
Result<> WithPeer(const NodeOptions& o, const meshnet::Policy& policy, peer::Peer& p, Runtime& rt) {
  if (o.new_network_key) {
    std::fputs("Private network membership key saved in the private network configuration\n",
               stdout);
    std::fflush(stdout);
    return {};
  }
  if (!o.workspaces.empty()) {
    peer::StoragePolicy storage;
    storage.mode = o.storage_mode;
    storage.replicas = p.Policy().replicas;
    storage.workspaces.emplace();
    for (auto& id : SplitWorkspaces(o.workspaces)) {
      storage.workspaces->push_back(peer::Workspace{std::move(id), std::nullopt});
    }
    if (auto set = p.SetPolicy(storage); !set) return set;
  }
  auto token = ReadClientToken(o.config);
  if (!token) return Fail(token.error());
  if (o.new_key) {
    if (!token->empty()) return Fail("space key already exists; refusing to replace it");
    record::Key key = record::NewKey(p.URLs());
    auto authority = BlockOn(
        rt.executor(), p.ResolveDefaultAuthority(Context().WithTimeout(std::chrono::seconds(5))));
    if (authority) {
      auto certified = record::WithFilesystemAuthority(key, json::Write(*authority));
      if (!certified) return Fail(certified.error());
      key = std::move(*certified);
    }
    return WriteClientToken(o.config, record::Encode(key));
  }
  // The one environment of every space client of this run (the check below, the local API's).
  auto env = space::ClientEnv::Make(rt.executor());
  if (!env) return Fail(env.error());
  if (!token->empty()) {
    // Opened once to check it (its parse, and agreement with an authority the store certified)
    // and to register its address hints and workspace with the peer; the client is dropped.
    auto client = BlockOn(rt.executor(), space::NewClient(p, *token, *env));
    if (!client) return Fail(client.error());
  }
  return Serve(o, policy, p, rt, *token, *env);
}

}  // namespace

Result<> Run(const NodeOptions& o) {
  const std::string network_path =
      o.network_config.empty() ? meshnet::NetworkConfigPath(o.config) : o.network_config;
  auto policy = meshnet::SettleNetworkPolicy(
      network_path,
      meshnet::PolicyOverrides{o.network_mode, o.network_key_file, o.new_network_key});
  if (!policy) return Fail(policy.error());

  auto lock = StorageLock::Take(o.root);
  if (!lock) return Fail(lock.error());
  if (!o.new_key) {
    if (auto removed = RemoveConnectionFile(o.connection); !removed) return removed;
  }
  peer::PeerConfig config;
  if (!o.filesystem_config.empty()) {
    if (!o.store_only) {
      return Fail("filesystem authority credentials belong only to a storage coordinator");
    }
    auto filesystem = authority::ReadFilesystemConfig(o.filesystem_config);
    if (!filesystem) return Fail(filesystem.error());
    config.coordinator = authority::CoordinatorFactoryFor(std::move(*filesystem));
  }
  auto trusted = ReadTrustedAuthority(o.filesystem_authority, o.config);
  if (!trusted) return Fail(trusted.error());

  config.network = *policy;
  config.network_path = network_path;
  config.root = o.root;
  config.quota = o.quota;
  config.url = o.url;
  config.seeds = SplitPeers(o.peers);
  config.durable = o.store_only;
  config.storage_mode = o.storage_mode;
  config.disable_gossip = !o.gossip;
  config.authority = std::move(*trusted);

  Runtime rt(Runtime::Options{4, 4});
  auto opened = peer::OpenPeer(std::move(config), peer::PeerEnv{rt.executor(), &rt.blocking()});
  if (!opened) return Fail(opened.error());
  // Spools a crashed run left hold plaintext, and its uploads may have left chunks pinned for
  // records never made; with the lock held none of them is in use.
  Result<> swept = SweepLeftovers(o.root);
  if (Result<> uploads = space::SweepLeftovers(**opened); !uploads && swept) swept = uploads;
  if (!swept) {
    BlockOn(rt.executor(), (*opened)->Close());
    return swept;
  }
  Result<> ran = WithPeer(o, *policy, **opened, rt);
  BlockOn(rt.executor(), (*opened)->Close());
  return ran;
}

}  // namespace qtb::node
