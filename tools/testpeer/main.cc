// qtb-testpeer: one peer on a storage directory, served over HTTP on loopback, for tests that
// run peers as real processes. Prints "<port> <peer id>" once it listens (with --discover, then
// "lan interfaces <names>", and it advertises its LAN URL unless --url is given); ends on SIGTERM
// or SIGINT, or at the end of standard input with --exit-on-stdin-close. Start-up failures go to
// standard error with exit status 1.
//
// Coordinator test flags (with --filesystem-config): --operation-deadline DURATION shortens the
// coordinator's per-operation deadline; --exit-after-txn N ends the process abruptly (exit status
// kExitAfterTxn, nothing flushed or closed) right after its Nth state-changing metadata
// transaction returned, before any reply, as a crash at the worst moment would.

#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/url.h"
#include "http/server.h"
#include "mesh/authority/peer_coordinator.h"
#include "mesh/peer/lan.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/coordinator_double.h"
#include "mesh/record/descriptor.h"
#include "mesh/store/disk_unix.h"
#include "meshnet/policy.h"
#include "meshnet/relay.h"
#include "runtime/runtime.h"

namespace {

namespace net = boost::asio;
using namespace qtb;

constexpr const char* kUsage =
    "usage: qtb-testpeer --root DIR [--listen 127.0.0.1:0] [--peers URL,...] [--url URL]\n"
    "  [--storage-mode mirror|balanced] [--durable] [--quota BYTES] [--gossip=true|false]\n"
    "  [--run] [--interval DURATION] [--discover] [--network-config FILE]\n"
    "  [--network-mode MODE] [--network-key-file FILE] [--authority FILE]\n"
    "  [--filesystem-config FILE] [--operation-deadline DURATION] [--exit-after-txn N]\n"
    "  [--request-log FILE] [--exit-on-stdin-close] [--catalog-fixture RECORDS]\n";

// The exit status of a process ended by --exit-after-txn.
constexpr int kExitAfterTxn = 86;

struct Flags {
  std::map<std::string, std::string> values;
  std::string error;

  bool Has(const std::string& name) const { return values.contains(name); }
  std::string Get(const std::string& name, std::string fallback = "") const {
    auto it = values.find(name);
    return it == values.end() ? fallback : it->second;
  }
  // A boolean flag: absent gives fallback; "--x" alone, "--x=true" and "--x=false" as written.
  Result<bool> Bool(const std::string& name, bool fallback) const {
    auto it = values.find(name);
    if (it == values.end()) return fallback;
    if (it->second == "" || it->second == "true" || it->second == "1") return true;
    if (it->second == "false" || it->second == "0") return false;
    return Fail("--" + name + " takes true or false");
  }
};

const std::set<std::string>& BoolFlags() {
  static const std::set<std::string> names = {"durable", "run", "discover", "gossip",
                                              "exit-on-stdin-close"};
  return names;
}

Flags Parse(int argc, char** argv) {
  static const std::set<std::string> known = {"root",         "listen",
                                              "peers",        "url",
                                              "storage-mode", "durable",
                                              "quota",        "gossip",
                                              "run",          "interval",
                                              "discover",     "network-config",
                                              "network-mode", "network-key-file",
                                              "authority",    "filesystem-config",
                                              "request-log",  "exit-on-stdin-close"};
  // Test flags of a coordinator node.
  static const std::set<std::string> coordinator = {"operation-deadline", "exit-after-txn"};
  Flags flags;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (!arg.starts_with("--")) {
      flags.error = "unexpected argument " + arg;
      return flags;
    }
    arg = arg.substr(2);
    std::string value;
    bool has_value = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
      has_value = true;
    }
    // (The catalog fixture's flag is kept apart from the list, for easier merges.)
    if (!known.contains(arg) && !coordinator.contains(arg) && arg != "catalog-fixture") {
      flags.error = "unknown flag --" + arg;
      return flags;
    }
    if (!has_value && !BoolFlags().contains(arg)) {
      if (i + 1 >= argc) {
        flags.error = "--" + arg + " needs a value";
        return flags;
      }
      value = argv[++i];
    }
    flags.values[arg] = value;
  }
  return flags;
}

// A decimal integer at the start of text; the rest is returned in rest.
std::optional<std::int64_t> LeadingInt(std::string_view text, std::string_view* rest) {
  std::int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end == text.data()) return std::nullopt;
  *rest = text.substr(static_cast<std::size_t>(end - text.data()));
  return n;
}

// "500ms", "5s", "2m" or plain nanoseconds.
Result<Duration> ParseDuration(const std::string& text) {
  std::string_view unit;
  auto parsed = LeadingInt(text, &unit);
  if (!parsed) return Fail("invalid duration " + text);
  const std::int64_t n = *parsed;
  using namespace std::chrono;
  if (unit == "ms") return duration_cast<Duration>(milliseconds(n));
  if (unit == "s") return duration_cast<Duration>(seconds(n));
  if (unit == "m") return duration_cast<Duration>(minutes(n));
  if (unit.empty()) return Duration(n);
  return Fail("invalid duration " + text);
}

std::vector<std::string> SplitComma(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string Trim(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  return text.substr(i);
}

// The network policy as the node command reads it: the file and the environment, then the flags.
Result<meshnet::Policy> NetworkPolicy(const Flags& flags, const std::string& path) {
  meshnet::LoadedPolicy loaded = meshnet::LoadNetworkPolicy(path);
  meshnet::Policy policy = loaded.policy;
  if (flags.Has("network-mode")) policy.mode = flags.Get("network-mode");
  if (flags.Has("network-key-file")) {
    auto key = store::DefaultDisk()->ReadFile(flags.Get("network-key-file"));
    if (!key) return Fail(key.error().Wrap("network key"));
    policy.key = Trim(*key);
  }
  if (!flags.Has("network-mode") && !flags.Has("network-key-file") && loaded.error) {
    return Fail(*loaded.error);
  }
  if (auto ok = policy.Validate(); !ok) return Fail(ok.error());
  // Tests never leave this machine: a discovery server must be on loopback.
  for (const auto& relay : policy.RelayList()) {
    auto url = ParseUrl(relay);
    if (!url || !IsLoopbackHost(url->host)) {
      return Fail("the test peer refuses a discovery server off loopback: " + relay);
    }
  }
  return policy;
}

class RequestLog {
 public:
  explicit RequestLog(FILE* file) : file_(file) {}
  ~RequestLog() {
    if (file_ != nullptr) std::fclose(file_);
  }
  void Write(const peer::ServedRequest& r) {
    std::lock_guard lock(mu_);
    std::fprintf(file_, "%s %s %s %d %llu %llu %s\n", r.remote.c_str(), r.method.c_str(),
                 r.target.c_str(), r.status, static_cast<unsigned long long>(r.request_bytes),
                 static_cast<unsigned long long>(r.response_bytes),
                 r.network_target.empty() ? "-" : r.network_target.c_str());
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  FILE* file_;
};

// The after-transaction hook of --exit-after-txn: counts the transactions and ends the process at
// the nth. _exit skips every destructor and flush, so the node leaves exactly what a crash leaves.
Task<void> ExitAtTransaction(std::shared_ptr<std::atomic<std::int64_t>> seen, std::int64_t n) {
  if (seen->fetch_add(1) + 1 == n) ::_exit(kExitAfterTxn);
  co_return;
}

// Wraps the coordinator factory to install the test hook before the peer shares the coordinator.
peer::CoordinatorFactory WithExitAfterTxn(peer::CoordinatorFactory make, std::int64_t n) {
  return [make = std::move(make), n](peer::Peer& p) -> Result<std::unique_ptr<peer::Coordinator>> {
    auto made = make(p);
    if (!made) return made;
    auto seen = std::make_shared<std::atomic<std::int64_t>>(0);
    authority::TestHooks hooks;
    hooks.after_txn = [seen, n](std::string) { return ExitAtTransaction(seen, n); };
    static_cast<authority::PeerCoordinator&>(**made).coordinator().SetTestHooks(std::move(hooks));
    return made;
  };
}

int Run(const Flags& flags) {
  if (!flags.error.empty()) {
    std::cerr << "qtb-testpeer: " << flags.error << "\n" << kUsage;
    return 1;
  }
  auto fail = [](const std::string& message) {
    std::cerr << "qtb-testpeer: " << message << "\n";
    return 1;
  };
  if (!flags.Has("root")) return fail("--root is required");

  peer::PeerConfig config;
  config.root = flags.Get("root");
  config.url = flags.Get("url");
  config.seeds = SplitComma(flags.Get("peers"));
  config.storage_mode = flags.Get("storage-mode", "balanced");
  auto durable = flags.Bool("durable", false);
  auto gossip = flags.Bool("gossip", true);
  auto run = flags.Bool("run", false);
  auto discover = flags.Bool("discover", false);
  auto stdin_close = flags.Bool("exit-on-stdin-close", false);
  for (const auto* b : {&durable, &gossip, &run, &discover, &stdin_close}) {
    if (!*b) return fail(b->error().message);
  }
  config.durable = *durable;
  config.disable_gossip = !*gossip;
  if (flags.Has("quota")) {
    std::string_view rest;
    auto quota = LeadingInt(flags.Get("quota"), &rest);
    if (!quota || !rest.empty()) return fail("invalid --quota");
    config.quota = *quota;
  }
  if (flags.Has("interval")) {
    auto interval = ParseDuration(flags.Get("interval"));
    if (!interval) return fail(interval.error().message);
    config.interval = *interval;
  }
  config.network_path = flags.Get("network-config", config.root + "/network.json");
  auto policy = NetworkPolicy(flags, config.network_path);
  if (!policy) return fail(policy.error().message);
  config.network = *policy;
  if (flags.Has("authority")) {
    auto text = store::DefaultDisk()->ReadFile(flags.Get("authority"));
    if (!text) return fail(text.error().Wrap("authority").message);
    auto descriptor = json::Read<record::FilesystemDescriptor>(*text);
    if (!descriptor) return fail("invalid filesystem authority file");
    config.authority = std::move(*descriptor);
  }
  if (flags.Has("filesystem-config")) {
    auto filesystem = authority::ReadFilesystemConfig(flags.Get("filesystem-config"));
    if (!filesystem) return fail("--filesystem-config: " + filesystem.error().message);
    authority::CoordinatorOptions options;
    if (flags.Has("operation-deadline")) {
      auto deadline = ParseDuration(flags.Get("operation-deadline"));
      if (!deadline || *deadline <= Duration::zero()) return fail("invalid --operation-deadline");
      options.operation_deadline = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline);
    }
    config.coordinator = authority::CoordinatorFactoryFor(std::move(*filesystem), options);
    if (flags.Has("exit-after-txn")) {
      std::string_view rest;
      auto n = LeadingInt(flags.Get("exit-after-txn"), &rest);
      if (!n || !rest.empty() || *n < 1) return fail("invalid --exit-after-txn");
      config.coordinator = WithExitAfterTxn(std::move(config.coordinator), *n);
    }
  } else if (flags.Has("operation-deadline") || flags.Has("exit-after-txn")) {
    return fail("--operation-deadline and --exit-after-txn need --filesystem-config");
  }
  // A coordinator double over a fixture of that many committed file records: the peer's
  // identity is the descriptor's first node (the seed in identity.key, written when missing), and
  // the descriptor is written to "<root>/authority.json" for the peers that trust it. The fixture
  // (a new certified space) is made afresh at every start.
  std::optional<peer::testing::CatalogFixture> fixture;
  if (flags.Has("catalog-fixture")) {
    std::string_view rest;
    auto count = LeadingInt(flags.Get("catalog-fixture"), &rest);
    if (!count || !rest.empty() || *count < 0) return fail("invalid --catalog-fixture");
    const std::string identity = config.root + "/" + std::string(peer::kIdentityFile);
    crypto::Key32 seed{};
    auto saved = store::DefaultDisk()->ReadFile(identity);
    if (saved && saved->size() == seed.size()) {
      std::copy(saved->begin(), saved->end(), seed.begin());
    } else {
      crypto::RandomBytes(seed);
      peer::testing::WriteIdentity(config.root, seed);
    }
    fixture = peer::testing::MakeCatalogFixture(static_cast<std::size_t>(*count),
                                                record::kMaxFilesystemRecords, 1028, &seed);
    if (auto ok = store::atomicFile(*store::DefaultDisk(), config.root + "/authority.json",
                                    AsBytes(json::Write(fixture->descriptor)));
        !ok) {
      return fail(ok.error().message);
    }
    config.coordinator = peer::testing::DoubleFactory(
        fixture->descriptor, std::make_shared<peer::testing::CoordinatorScript>());
  }
  std::unique_ptr<RequestLog> log;
  if (flags.Has("request-log")) {
    FILE* file = std::fopen(flags.Get("request-log").c_str(), "a");
    if (file == nullptr) return fail("cannot open the request log");
    log = std::make_unique<RequestLog>(file);
    config.observer = [log = log.get()](const peer::ServedRequest& r) { log->Write(r); };
  }
  auto listen = SplitHostPort(flags.Get("listen", "127.0.0.1:0"));
  if (!listen) return fail("invalid --listen: " + listen.error().message);

  Runtime rt(Runtime::Options{4, 4});
  auto opened = peer::OpenPeer(config, peer::PeerEnv{rt.executor(), &rt.blocking()});
  if (!opened) return fail(opened.error().message);
  peer::Peer& p = **opened;
  if (fixture) {
    for (const auto& commit : fixture->commits) {
      if (auto ok = p.store().ApplyCanonical(commit); !ok) return fail(ok.error().message);
    }
  }

  http::ServerSettings settings;
  settings.read_header_timeout = std::chrono::seconds(5);
  settings.idle_timeout = std::chrono::seconds(30);
  settings.header_limit = 65'536;
  auto server =
      http::Server::Listen(rt.executor(), listen->first, listen->second, settings, p.Dispatcher());
  if (!server) return fail(server.error().message);
  const int port = (*server)->port();
  if (config.url.empty()) {
    const auto& relays = policy->RelayList();
    if (!relays.empty() && policy->mode != meshnet::kModeDisabled) {
      p.SetURL(RelayPeerURL(relays.front(), policy->ID(), p.id()));
    } else if (*discover) {
      // Found over the LAN, the peer is reached at its LAN address, not on loopback.
      p.SetURL(peer::LANURL(port));
    } else {
      p.SetURL("http://127.0.0.1:" + std::to_string(port));
    }
  }
  std::vector<peer::NetInterface> lan_interfaces;
  if (*discover) lan_interfaces = peer::DiscoveryInterfaces();
  if (*run) p.Run();

  std::promise<void> stop;
  auto stopped = stop.get_future();
  std::once_flag once;
  auto request_stop = [&] { std::call_once(once, [&] { stop.set_value(); }); };
  net::signal_set signals(rt.io(), SIGTERM, SIGINT);
  signals.async_wait([&](const boost::system::error_code& ec, int) {
    if (!ec) request_stop();
  });
  std::thread stdin_watch;
  if (*stdin_close) {
    stdin_watch = std::thread([&] {
      char buffer[256];
      while (::read(0, buffer, sizeof buffer) > 0) {
      }
      request_stop();
    });
  }

  std::printf("%d %s\n", port, p.id().c_str());
  TaskGroup lan;
  if (*discover) {
    // The second line names the interfaces LAN discovery runs on, so a test can check that they
    // are its own.
    std::string names;
    for (const auto& i : lan_interfaces) names += (names.empty() ? "" : ",") + i.name;
    std::printf("lan interfaces %s\n", names.c_str());
    peer::DiscoverOptions lan_options;
    lan_options.interfaces = std::move(lan_interfaces);
    lan.Spawn(net::make_strand(rt.executor()),
              peer::Discover(lan.context(), peer::LanTargetFor(p), port, std::move(lan_options)));
  }
  std::fflush(stdout);
  stopped.wait();

  signals.cancel();
  lan.Cancel();
  lan.Wait();
  (*server)->CloseAndWait();
  BlockOn(rt.executor(), p.Close());
  if (stdin_watch.joinable()) stdin_watch.detach();
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(Parse(argc, argv)); }
