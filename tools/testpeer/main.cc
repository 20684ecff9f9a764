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
//
// Chunk flags and commands: see FlagTable and Commands below.

#include <unistd.h>

#include <atomic>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/strand.hpp>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/options.h"
#include "base/sync.h"
#include "base/url.h"
#include "http/body.h"
#include "http/range.h"
#include "http/server.h"
#include "mesh/authority/adapter/peer_coordinator.h"
#include "mesh/peer/lan/lan.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/coordinator_double.h"
#include "mesh/record/descriptor.h"
#include "mesh/store/bounded.h"
#include "mesh/store/disk_unix.h"
#include "meshnet/policy.h"
#include "meshnet/relay.h"
#include "runtime/runtime.h"

namespace {

namespace net = boost::asio;
using namespace qtb;

// The exit status of a process ended by --exit-after-txn.
constexpr int kExitAfterTxn = 86;

std::vector<OptionSpec> FlagTable() {
  using K = OptionKind;
  return {
      {"root", K::kText, "", "storage directory (required)"},
      {"listen", K::kText, "127.0.0.1:0", "listen address"},
      {"peers", K::kText, "", "bootstrap origins, comma separated"},
      {"url", K::kText, "", "advertised peer origin"},
      {"storage-mode", K::kText, "balanced", "storage policy mode: mirror or balanced"},
      {"durable", K::kBool, "false", "durable storage node"},
      {"quota", K::kInt, "0", "chunk store limit in bytes (0 or below: the store's default)"},
      {"gossip", K::kBool, "true", "learn peers from verified announcements"},
      {"run", K::kBool, "false", "run the background cycle"},
      {"interval", K::kText, "", "background cycle period (500ms, 5s, 2m or nanoseconds)"},
      {"discover", K::kBool, "false", "LAN discovery; advertise the LAN URL"},
      {"network-config", K::kText, "", "network policy file (default <root>/network.json)"},
      {"network-mode", K::kText, "", "public, private or disabled"},
      {"network-key-file", K::kText, "", "private network key file"},
      {"authority", K::kText, "", "trusted filesystem descriptor file"},
      {"filesystem-config", K::kText, "", "coordinator configuration file"},
      {"request-log", K::kText, "", "append one line per answered request to this file"},
      {"exit-on-stdin-close", K::kBool, "false", "stop at the end of standard input"},
      // Test flags of a coordinator node.
      {"operation-deadline", K::kText, "", "coordinator per-operation deadline"},
      {"exit-after-txn", K::kText, "", "end abruptly after this many metadata transactions"},
      {"catalog-fixture", K::kText, "", "coordinator double over this many file records"},
      // The flags of chunk movement tests (ChunkFixtureOf, LiarDispatch).
      {"chunk-fixture", K::kText, "", "coordinator double over this many stored chunks"},
      {"chunk-size", K::kText, "", "chunk fixture chunk size in bytes (default 1 MiB)"},
      {"upload-pin", K::kBool, "false", "upload-pin the chunk fixture"},
      {"authority-nodes", K::kText, "", "other coordinator IDs of the chunk fixture"},
      {"liar", K::kBool, "false", "claim every listed chunk, serve wrong bytes"},
  };
}

// The command line read against FlagTable.
struct Flags {
  Options options{FlagTable()};
  std::string error;
  bool help = false;

  bool Has(const std::string& name) const { return options.Given(name); }
  std::string Get(const std::string& name, std::string fallback = "") const {
    return options.Given(name) ? options.Text(name) : fallback;
  }
  // A boolean flag's value (the table gives the default; the parser checked the form).
  Result<bool> Bool(const std::string& name, bool fallback) const {
    return options.Given(name) ? options.Bool(name) : fallback;
  }
};

Flags Parse(int argc, char** argv) {
  Flags flags;
  auto parsed = flags.options.Parse(argc, argv);
  if (!parsed) {
    flags.error = parsed.error().message;
  } else if (*parsed == ParseOutcome::kHelp) {
    flags.help = true;
  } else if (!flags.options.rest().empty()) {
    flags.error = "unexpected argument " + flags.options.rest().front();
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

// The network policy as the node command settles it, then the test peer's own guard.
Result<meshnet::Policy> NetworkPolicy(const Flags& flags, const std::string& path) {
  auto policy = meshnet::SettleNetworkPolicy(
      path, meshnet::PolicyOverrides{flags.Get("network-mode"), flags.Get("network-key-file")});
  if (!policy) return policy;
  // Tests never leave this machine: a discovery server must be on loopback.
  for (const auto& relay : policy->RelayList()) {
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

// The identity seed of a fixture's first coordinator: the one saved in the storage directory,
// written afresh when missing, so that the peer opened on root is that coordinator.
crypto::Key32 FixtureSeed(const std::string& root) {
  const std::string identity = root + "/" + std::string(peer::kIdentityFile);
  crypto::Key32 seed{};
  auto saved = store::DefaultDisk()->ReadFile(identity);
  if (saved && saved->size() == seed.size()) {
    std::copy(saved->begin(), saved->end(), seed.begin());
  } else {
    crypto::RandomBytes(seed);
    peer::testing::WriteIdentity(root, seed);
  }
  return seed;
}

// The coordinator double over a fixture, its descriptor written to "<root>/authority.json" for the
// peers that trust it.
Result<peer::CoordinatorFactory> FixtureCoordinator(const peer::testing::CatalogFixture& fixture,
                                                    const std::string& root) {
  if (auto ok = store::atomicFile(*store::DefaultDisk(), root + "/authority.json",
                                  AsBytes(json::Write(fixture.descriptor)));
      !ok) {
    return Fail(ok.error());
  }
  return peer::testing::DoubleFactory(fixture.descriptor,
                                      std::make_shared<peer::testing::CoordinatorScript>());
}

// --chunk-fixture N: a certified space whose N committed file records each list one chunk of
// --chunk-size pseudo-random bytes (1 MiB by default), all stored at start, under upload pins with
// --upload-pin (as a fresh write leaves them). As with --catalog-fixture the peer is the
// descriptor's first node and answers as the coordinator double; --authority-nodes ID,... names
// the descriptor's other nodes (the durable peers whose copies count when pruning), else a
// made-up coordinator is the second. The chunks' list ({"hash", "size"} in record order) is
// written to "<root>/chunks.json". Made afresh at every start.
struct ChunkFixture {
  peer::testing::CatalogFixture catalog;
  // Chunk i's bytes come from a generator seeded with seed + i: made once for the records' hashes
  // and again when stored, so that a thousand chunks of 1 MiB never sit in memory together.
  std::uint64_t seed = 0;
  bool pin = false;
};

Bytes FixtureChunk(std::uint64_t seed, std::size_t size) {
  std::mt19937_64 generate(seed);
  Bytes bytes(size);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t word = generate();
    std::memcpy(bytes.data() + i, &word, 8);
  }
  for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(generate());
  return bytes;
}

Result<std::optional<ChunkFixture>> ChunkFixtureOf(const Flags& flags, const std::string& root) {
  if (!flags.Has("chunk-fixture")) {
    if (flags.Has("chunk-size") || flags.Has("upload-pin") || flags.Has("authority-nodes")) {
      return Fail("--chunk-size, --upload-pin and --authority-nodes need --chunk-fixture");
    }
    return std::optional<ChunkFixture>();
  }
  if (flags.Has("catalog-fixture")) return Fail("--chunk-fixture excludes --catalog-fixture");
  std::string_view rest;
  auto count = LeadingInt(flags.Get("chunk-fixture"), &rest);
  if (!count || !rest.empty() || *count < 0 || *count > 100'000) {
    return Fail("invalid --chunk-fixture");
  }
  std::int64_t size = 1 << 20;
  if (flags.Has("chunk-size")) {
    auto parsed = LeadingInt(flags.Get("chunk-size"), &rest);
    if (!parsed || !rest.empty() || *parsed < record::kMinBlobSize ||
        *parsed > record::kMaxBlobSize) {
      return Fail("invalid --chunk-size");
    }
    size = *parsed;
  }
  auto pin = flags.Bool("upload-pin", false);
  if (!pin) return Fail(pin.error());
  const std::vector<std::string> nodes = SplitComma(flags.Get("authority-nodes"));
  if (nodes.size() + 1 > record::kMaxFilesystemNodes) return Fail("too many --authority-nodes");
  for (const auto& id : nodes) {
    if (!IsHex32(id)) return Fail("invalid --authority-nodes: " + id);
  }
  ChunkFixture fixture;
  fixture.pin = *pin;
  crypto::RandomBytes(std::span(reinterpret_cast<std::uint8_t*>(&fixture.seed), 8));
  std::vector<std::vector<record::Blob>> files(static_cast<std::size_t>(*count));
  std::vector<std::function<void()>> hashes;
  for (std::size_t i = 0; i < files.size(); ++i) {
    hashes.push_back([&files, &fixture, size, i] {
      const Bytes bytes = FixtureChunk(fixture.seed + i, static_cast<std::size_t>(size));
      files[i] = {record::Blob{crypto::digest(ByteView(bytes)), size}};
    });
  }
  store::RunBounded(std::move(hashes), 8);
  const crypto::Key32 seed = FixtureSeed(root);
  fixture.catalog =
      peer::testing::MakeFixtureOf(files, record::kMaxFilesystemRecords, &seed, nodes);
  return std::optional<ChunkFixture>(std::move(fixture));
}

// Stores the fixture in the opened peer: its commits, then its chunks (pinned when asked), and
// writes the chunk list. Blocking.
Result<> StoreChunkFixture(peer::Peer& p, ChunkFixture& fixture) {
  for (const auto& commit : fixture.catalog.commits) {
    if (auto ok = p.store().ApplyCanonical(commit); !ok) return ok;
  }
  // Written 8 at a time, as uploads arrive: a start with 200 chunks of 1 MiB stays short.
  std::vector<record::Blob> chunks;
  std::vector<std::function<void()>> writes;
  Mutex mu;
  std::optional<Error> failed;
  for (std::size_t i = 0; i < fixture.catalog.files.size(); ++i) {
    chunks.push_back(fixture.catalog.files[i].blobs.front());
    writes.push_back([&p, &fixture, &chunks, &mu, &failed, i] {
      const record::Blob& chunk = chunks[i];
      const Bytes bytes = FixtureChunk(fixture.seed + i, static_cast<std::size_t>(chunk.size));
      Result<> ok = p.store().PutBlob(chunk.hash, chunk.size, bytes);
      MutexLock lock(&mu);
      if (!ok && !failed) failed = ok.error();
    });
  }
  store::RunBounded(std::move(writes), 8);
  if (failed) return Fail(*failed);
  if (fixture.pin) {
    if (auto ok = p.store().Pin(chunks, true); !ok) return ok;
  }
  return store::atomicFile(*store::DefaultDisk(), p.config().root + "/chunks.json",
                           AsBytes(json::Write(chunks)));
}

// The size the stored records give a chunk; 0 when none lists it. Blocking.
std::int64_t ListedSize(peer::Peer& p, const std::string& hash) {
  return p.store().WithRead([&hash](const store::Store::ReadView& view) -> std::int64_t {
    for (const auto& [key, stored] : view.records()) {
      for (const auto& chunk : stored->record.blobs) {
        if (chunk.hash == hash) return chunk.size;
      }
    }
    return 0;
  });
}

Task<http::Response> Lie(peer::Peer* p, std::string hash, http::Request request) {
  if (request.method == "POST") co_return http::Response::Json(200, "{\"stored\":true}");
  const std::int64_t size =
      co_await RunBlocking(p->blocking(), [p, &hash] { return ListedSize(*p, hash); });
  if (size == 0) co_return http::Response::Text(404, "404 page not found\n");
  http::Response answer =
      http::ServeBody(request, http::StringBody(std::string(static_cast<std::size_t>(size), 'x')));
  answer.headers.Set("X-QTB-SHA256", hash);
  co_return answer;
}

// --liar: the peer claims every chunk a stored record lists, held or not: a HEAD answers as a
// holder's would (status, length, "X-QTB-SHA256"), a GET or ranged GET sends those headers over
// wrong bytes, and an upload is acknowledged and dropped. Everything else is served honestly. A
// liar is what the proofs of holding must see through.
http::Dispatch LiarDispatch(peer::Peer& p, http::Dispatch honest) {
  return [&p, honest = std::move(honest)](const http::Request& head) -> http::Route {
    std::string_view route = head.decoded_path;
    if (route.starts_with("/api/mesh/v2/"))
      route.remove_prefix(std::string_view("/api/mesh/v2").size());
    constexpr std::string_view kObjects = "/objects/";
    const bool lie = route.starts_with(kObjects) && IsHex32(route.substr(kObjects.size())) &&
                     (head.method == "GET" || head.method == "HEAD" || head.method == "POST");
    if (!lie) return honest(head);
    std::string hash(route.substr(kObjects.size()));
    http::RouteOptions options;
    options.body_limit = peer::kMaxChunkUpload;
    return http::MakeRoute([p = &p, hash = std::move(hash)](
                               http::Request request) { return Lie(p, hash, std::move(request)); },
                           options);
  };
}

// Commands on standard input, one a line, each answered by one line on standard output:
//   replicate       ReplicateBatch of the chunk fixture's file records: the durable copies, 0 to 2
//   read HASH SIZE  ReadBlob of the chunk: "ok <bytes>", or the error's text
//   prune           one pruning pass over a fresh sweep of the known peers and their offers:
//                   "removed <chunks removed> held <chunks stored>"
//   pin             upload-pins the chunk fixture's chunks again, as if just written (benchmarks
//                   of a replication that finds everything held): "pinned <chunks>"
// Commands and the end of input are read on one thread; at the end of input, at_end runs.
class Commands : public std::enable_shared_from_this<Commands> {
 public:
  Commands(peer::Peer& p, std::vector<record::Record> files) : peer_(p), files_(std::move(files)) {}

  // Starts the reader thread, which owns a reference to this object.
  void Start(std::function<void()> at_end) {
    std::thread([self = shared_from_this(), at_end = std::move(at_end)] {
      self->ReadLoop(at_end);
    }).detach();
  }

  // Cancels the command that runs and waits for it; nothing runs afterwards, and at_end is not
  // called. The reader thread may stay blocked on its read until the process ends.
  void Stop() EXCLUDES(mu_) {
    ctx_.Cancel();
    MutexLock lock(&mu_);
    stopped_ = true;
  }

 private:
  void ReadLoop(const std::function<void()>& at_end) EXCLUDES(mu_) {
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(0, buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line(TrimSpace(std::string_view(pending).substr(0, end)));
        pending.erase(0, end + 1);
        if (line.empty()) continue;
        MutexLock lock(&mu_);
        if (stopped_) return;
        const std::string answer = Run(line);
        std::printf("%s\n", answer.c_str());
        std::fflush(stdout);
      }
    }
    MutexLock lock(&mu_);
    if (!stopped_) at_end();
  }

  std::string Run(const std::string& line) REQUIRES(mu_) {
    const Executor ex = peer_.executor();
    if (line == "replicate") {
      if (files_.empty()) return "no chunk fixture";
      return std::to_string(BlockOn(ex, peer_.ReplicateBatch(ctx_, files_)));
    }
    if (line == "prune") return BlockOn(ex, Prune(&peer_, ctx_));
    if (line == "pin") {
      std::vector<record::Blob> chunks;
      for (const auto& file : files_)
        chunks.insert(chunks.end(), file.blobs.begin(), file.blobs.end());
      if (auto ok = peer_.store().Pin(chunks, true); !ok) return ok.error().message;
      return "pinned " + std::to_string(chunks.size());
    }
    std::vector<std::string> words;
    for (std::size_t start = 0; start < line.size();) {
      const std::size_t space = std::min(line.find(' ', start), line.size());
      if (space > start) words.push_back(line.substr(start, space - start));
      start = space + 1;
    }
    std::string_view rest;
    std::optional<std::int64_t> size;
    if (words.size() == 3 && words[0] == "read") size = LeadingInt(words[2], &rest);
    if (!size || !rest.empty()) return "unknown command: " + line;
    Result<Bytes> read = BlockOn(ex, peer_.ReadBlob(ctx_, record::Blob{words[1], *size}));
    if (!read) return read.error().message;
    return "ok " + std::to_string(read->size());
  }

  static Task<std::string> Prune(peer::Peer* p, Context ctx) {
    std::vector<peer::PeerInfo> peers = co_await p->DiscoverWith(ctx, true);
    peer::Offers offers = co_await p->LearnOffers(ctx, peers);
    auto held = [p] { return static_cast<std::int64_t>(p->store().objectHashes().size()); };
    const std::int64_t before = co_await RunBlocking(p->blocking(), held);
    co_await p->PrunePlacement(ctx, std::move(peers), std::move(offers));
    const std::int64_t after = co_await RunBlocking(p->blocking(), held);
    co_return "removed " + std::to_string(before - after) + " held " + std::to_string(after);
  }

  peer::Peer& peer_;
  const std::vector<record::Record> files_;
  const Context ctx_ = Context().WithCancel();
  Mutex mu_;  // Held while a command runs, so that Stop waits for it.
  bool stopped_ GUARDED_BY(mu_) = false;
};

int Run(const Flags& flags) {
  if (flags.help) {
    std::cerr << flags.options.Usage("qtb-testpeer");
    return 0;
  }
  if (!flags.error.empty()) {
    std::cerr << "qtb-testpeer: " << flags.error << "\n" << flags.options.Usage("qtb-testpeer");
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
  config.quota = flags.options.Int("quota");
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
    const crypto::Key32 seed = FixtureSeed(config.root);
    fixture = peer::testing::MakeCatalogFixture(static_cast<std::size_t>(*count),
                                                record::kMaxFilesystemRecords, 1028, &seed);
    auto factory = FixtureCoordinator(*fixture, config.root);
    if (!factory) return fail(factory.error().message);
    config.coordinator = std::move(*factory);
  }
  auto chunk_fixture = ChunkFixtureOf(flags, config.root);
  if (!chunk_fixture) return fail(chunk_fixture.error().message);
  if (*chunk_fixture) {
    auto factory = FixtureCoordinator((*chunk_fixture)->catalog, config.root);
    if (!factory) return fail(factory.error().message);
    config.coordinator = std::move(*factory);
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
  std::vector<record::Record> fixture_files;
  if (*chunk_fixture) {
    if (auto ok = StoreChunkFixture(p, **chunk_fixture); !ok) return fail(ok.error().message);
    fixture_files = std::move((*chunk_fixture)->catalog.files);
    chunk_fixture->reset();
  }
  auto liar = flags.Bool("liar", false);
  if (!liar) return fail(liar.error().message);

  http::ServerSettings settings;
  settings.read_header_timeout = std::chrono::seconds(5);
  settings.idle_timeout = std::chrono::seconds(30);
  settings.header_limit = 65'536;
  auto server = http::Server::Listen(rt.executor(), listen->first, listen->second, settings,
                                     *liar ? LiarDispatch(p, p.Dispatcher()) : p.Dispatcher());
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
  auto commands = std::make_shared<Commands>(p, std::move(fixture_files));
  commands->Start([&request_stop, close = *stdin_close] {
    if (close) request_stop();
  });
  stopped.wait();

  commands->Stop();
  signals.cancel();
  lan.Cancel();
  lan.Wait();
  (*server)->CloseAndWait();
  BlockOn(rt.executor(), p.Close());
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(Parse(argc, argv)); }
