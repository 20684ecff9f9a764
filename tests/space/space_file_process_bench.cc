// Files through the driver (qtb-space processes) against two coordinator processes (copies 2,
// named directly, no proxy) over a real metadata cluster, each figure beside its baselines in the
// same run; median and range over the runs:
//  - put of N MiB (512 by default) of random bytes from a file on node A, in MB/s of content:
//    the whole command and the operation alone (its own timings), with the operation's phases;
//    beside (a) the same bytes through SHA-256 while eight threads encrypt and PutBlob them in
//    this process, and (b) the chunks posted over 8 connections to each of two plain sinks of our
//    HTTP server (in this process) that write and flush each body;
//  - get of that file on node A (warm) to /dev/null, the digest checked in a separate run, beside
//    its chunks read in place (unhashed, as the file reader reads them) and decrypted in this
//    process; get on a fresh node B (cold) beside 8
//    parallel curl processes fetching the same chunks from the coordinators;
//  - the peak resident size (VmHWM, /usr/bin/time) of put and get minus that of ls.
// Usage (TMPDIR on disk, inside the build directory: each run stores the content about four
// times over and the cluster directory is removed at the end):
//   TMPDIR=$PWD/build/bench-tmp space_file_process_bench [runs] [MiB]

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/testing/series.h"
#include "base/testing/wait.h"
#include "cmd/quintarbloom-mesh/lock.h"
#include "http/router.h"
#include "http/server.h"
#include "mesh/space/chunks.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/testing/upload_baseline.h"
#include "mesh/store/testing/test_dir.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;
using qtb::testing::Series;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs a shell command; its seconds, or the end of the benchmark when it fails.
double Timed(const std::string& command) {
  const auto start = Clock::now();
  const int status = std::system(command.c_str());
  const double seconds = Seconds(start);
  if (status != 0) Die(command, Error::Plain("exit status " + std::to_string(status)));
  return seconds;
}

// A number after "key": in a JSON line.
double Field(const std::string& line, const std::string& key) {
  const auto at = line.find("\"" + key + "\":");
  if (at == std::string::npos) Die("field " + key, Error::Plain(line));
  return std::atof(line.c_str() + at + key.size() + 3);
}

// The peak resident size in MiB that /usr/bin/time wrote to path (KiB).
double PeakMiB(const std::string& path) {
  return std::atof(store::testdir::ReadAll(path).c_str()) / 1024.0;
}

// Two plain sinks of our HTTP server: each body is written to a file of its own and flushed.
class Sinks {
 public:
  Sinks(Executor ex, BlockingPool& pool, std::string dir) : pool_(pool), dir_(std::move(dir)) {
    for (int i = 0; i < 2; ++i) {
      http::Router router;
      http::RouteOptions options;
      options.body_limit = 2u << 20;
      router.Handle(
          "POST", "/sink", [this](http::Request request) { return Write(std::move(request)); },
          options);
      auto listening = http::Server::Listen(
          ex, "127.0.0.1", 0, http::ServerSettings{},
          http::Router::Dispatcher(std::make_shared<const http::Router>(std::move(router))));
      if (!listening) Die("sink", listening.error());
      servers_.push_back(std::move(*listening));
    }
  }
  ~Sinks() {
    for (auto& s : servers_) s->CloseAndWait();
  }
  std::string url(int i) const { return "http://" + servers_[i]->address() + "/sink"; }

 private:
  Task<http::Response> Write(http::Request request) {
    const std::string path = dir_ + "/" + std::to_string(next_.fetch_add(1));
    auto written = co_await RunBlocking(pool_, [&path, &request]() -> Result<> {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) return Fail(Error::Os("sink open", errno));
      const std::string& body = request.body;
      for (std::size_t done = 0; done < body.size();) {
        const ssize_t n = ::write(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
          ::close(fd);
          return Fail(Error::Os("sink write", errno));
        }
        done += static_cast<std::size_t>(n);
      }
      const int synced = ::fsync(fd);
      ::close(fd);
      if (synced != 0) return Fail(Error::Os("sink fsync", errno));
      return {};
    });
    if (!written) co_return http::Response::Text(500, written.error().message);
    co_return http::Response::Text(200, "ok");
  }

  BlockingPool& pool_;
  const std::string dir_;
  std::atomic<int> next_{0};
  std::vector<std::unique_ptr<http::Server>> servers_;
};

// Baseline (b): every chunk of content posted to both sinks, 8 connections per sink at once.
double PostToSinks(Executor ex, const Sinks& sinks, const std::string& content) {
  const std::int64_t pieces =
      (static_cast<std::int64_t>(content.size()) + space::kPieceSize - 1) / space::kPieceSize;
  const auto start = Clock::now();
  std::vector<std::thread> lanes;
  for (int sink = 0; sink < 2; ++sink) {
    for (int lane = 0; lane < 8; ++lane) {
      lanes.emplace_back([&, sink, lane] {
        auto client = http::Client::Make(ex, space::testing::PlainPost::Settings()).value();
        for (std::int64_t i = lane; i < pieces; i += 8) {
          const auto at = static_cast<std::size_t>(i * space::kPieceSize);
          // A chunk's size: the piece and 28 bytes of nonce and tag.
          http::ClientRequest r;
          r.method = "POST";
          r.url = sinks.url(sink);
          r.headers.Set("Content-Type", "application/octet-stream");
          r.body = content.substr(at, static_cast<std::size_t>(space::kPieceSize));
          r.body.append(static_cast<std::size_t>(space::kChunkOverhead), 'x');
          auto answer = BlockOn(ex, client->Do(authority::testing::BenchContext(), std::move(r)));
          if (!answer || answer->status != 200) {
            Die("sink post", answer ? Error::Plain(answer->body) : answer.error());
          }
        }
      });
    }
  }
  for (auto& t : lanes) t.join();
  return Seconds(start);
}

struct Opened {
  space::Item item;
  double warm_seconds = 0;  // The chunks read in place and decrypted.
};

// On node A's directory, in this process (holding its storage lock): the file's item, and its
// chunks read in place and decrypted one after another.
Opened OpenOnNode(space::testing::BenchSpace& bench, const std::string& root,
                  const std::string& key_text, const std::string& id) {
  const Executor ex = bench.executor();
  auto lock = node::StorageLock::Take(root);
  if (!lock) Die("lock " + root, lock.error());
  peer::PeerConfig config;
  config.root = root;
  config.disable_gossip = true;
  meshnet::Policy disabled;
  disabled.mode = std::string(meshnet::kModeDisabled);
  config.network = disabled;
  config.network_path = root + "/network.json";
  auto peer =
      peer::OpenPeer(config, peer::PeerEnv{ex, &bench.cluster.fixture->runtime->blocking()});
  if (!peer) Die("open node A", peer.error());
  Opened out;
  {
    auto client = BlockOn(ex, space::NewClient(**peer, key_text, bench.env));
    if (!client) Die("client on node A", client.error());
    auto reader = BlockOn(ex, (*client)->OpenFile(authority::testing::BenchContext(), id));
    if (!reader) Die("open file", reader.error());
    out.item = (*reader)->item();
    const crypto::Key32 key = *space::CheckManifest(out.item.rec(), out.item.entry());
    const auto start = Clock::now();
    Bytes plain;
    const auto& blobs = out.item.rec().blobs;
    for (std::size_t i = 0; i < blobs.size(); ++i) {
      auto raw = (*peer)->store().UncheckedChunk(blobs[i].hash, blobs[i].size);
      if (!raw) Die("range", raw.error());
      plain.resize(raw->size() - space::kChunkOverhead);
      if (auto ok = crypto::decryptInto(key, *raw,
                                        space::ChunkAAD(id, static_cast<std::int64_t>(i)), plain);
          !ok) {
        Die("decrypt", ok.error());
      }
    }
    out.warm_seconds = Seconds(start);
  }
  BlockOn(ex, (*peer)->Close());
  return out;
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // Figures as they come, also when cut short.
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const long long mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 512;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const std::string dir = bench->cluster.dir();
  const std::string space_bin = QTB_SPACE_BINARY;

  // The space: a new owner key made and registered by the driver itself.
  const std::string descriptor = dir + "/descriptor.json";
  store::testdir::WriteAll(descriptor, json::Write(bench->descriptor));
  const std::string key_file = dir + "/owner.key";
  const std::string node_a = dir + "/node-a";
  ::setenv("QTB_RELAY_URLS", "off", 1);  // Every run of the driver: no relays.
  const std::string driver = space_bin + " --deadline 10m ";
  Timed(driver + "--root " + node_a + " init --descriptor " + descriptor + " --key-file " +
        key_file + " > /dev/null");
  const std::string key_text = store::testdir::ReadAll(key_file);
  const std::string on_a = driver + "--root " + node_a + " --key-file " + key_file + " ";
  // QTB_BENCH_WRAP, when set, goes before the measured runs of put and warm get (a profiler);
  // QTB_BENCH_WRAP_COLD before those of cold get.
  auto prefix = [](const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) + " " : std::string();
  };
  const std::string wrap = prefix("QTB_BENCH_WRAP"), wrap_cold = prefix("QTB_BENCH_WRAP_COLD");

  // The fixed cost of a run of get: a file of one byte.
  const std::string tiny = dir + "/tiny.bin";
  store::testdir::WriteAll(tiny, "x");
  const std::string tiny_out = dir + "/tiny.json";
  Timed(on_a + "put tiny '' " + tiny + " > " + tiny_out);
  const std::string tiny_line = store::testdir::ReadAll(tiny_out);
  const std::string tiny_id = tiny_line.substr(tiny_line.find("\"id\":\"") + 6, 36);

  std::string content(static_cast<std::size_t>(mib) << 20, '\0');
  crypto::RandomBytes(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
  const std::string source = dir + "/content.bin";
  store::testdir::WriteAll(source, content);
  const std::string expected = crypto::digest(std::string_view(content));
  const double mb = static_cast<double>(content.size()) / 1e6;
  const std::string sink_dir = dir + "/sinks";
  std::filesystem::create_directories(sink_dir);
  Sinks sinks(ex, bench->cluster.fixture->runtime->blocking(), sink_dir);
  const std::string peak = dir + "/peak.txt";
  const std::string timed = "/usr/bin/time -f %M -o " + peak + " ";

  Series put, put_op, base_a, base_b, ratio_a, ratio_b;
  Series read_encrypt, sign, store_ms, stage_ms;
  Series warm, warm_base, warm_ratio, cold, cold_base, cold_ratio;
  Series put_peak, get_peak, ls_peak, get_fixed;
  for (int run = 0; run < runs; ++run) {
    const std::string name = "f" + std::to_string(run);
    // put, its timings, its peak.
    const std::string out = dir + "/put.json";
    double seconds =
        Timed(timed + wrap + on_a + "put " + name + " '' " + source + " --timings > " + out);
    put_peak.Add(PeakMiB(peak));
    const std::string line = store::testdir::ReadAll(out);
    put.Add(mb / seconds);
    put_op.Add(mb / (Field(line, "total_ms") / 1000));
    read_encrypt.Add(Field(line, "read_encrypt_ms"));
    sign.Add(Field(line, "sign_ms"));
    store_ms.Add(Field(line, "store_ms"));
    stage_ms.Add(Field(line, "stage_ms"));
    const auto id_at = line.find("\"id\":\"");
    const std::string id = line.substr(id_at + 6, 36);

    // Baseline (a) in this process, (b) the plain sinks.
    {
      store::testdir::TestDir other;
      auto baseline_store = store::OpenStore(other.path(), 0);
      if (!baseline_store) Die("baseline store", baseline_store.error());
      base_a.Add(mb / space::testing::BaselineUpload(content, **baseline_store));
    }
    base_b.Add(mb / PostToSinks(ex, sinks, content));
    std::filesystem::remove_all(sink_dir);
    std::filesystem::create_directories(sink_dir);
    ratio_a.Add(100 * put.values.back() / base_a.values.back());
    ratio_b.Add(100 * put.values.back() / base_b.values.back());

    // Warm get on A, its digest apart; beside the chunks read in place and decrypted.
    // The digest first: that run also brings the chunks into the page cache, as warm means.
    const std::string digest = qtb::testing::RunCommand(on_a + "get " + id + " | sha256sum");
    if (digest.substr(0, 64) != expected) Die("warm get", Error::Plain("digest differs"));
    seconds = Timed(timed + wrap + on_a + "get " + id + " > /dev/null");
    get_peak.Add(PeakMiB(peak));
    warm.Add(mb / seconds);
    get_fixed.Add(1000 * Timed(on_a + "get " + tiny_id + " > /dev/null"));
    const Opened opened = OpenOnNode(*bench, node_a, key_text, id);
    warm_base.Add(mb / opened.warm_seconds);
    warm_ratio.Add(100 * warm.values.back() / warm_base.values.back());
    (void)Timed(timed + on_a + "ls > /dev/null");
    ls_peak.Add(PeakMiB(peak));

    // Cold get on a fresh node B; beside 8 curl processes fetching its chunks, alternating
    // between the coordinators.
    const std::string node_b = dir + "/node-b";
    seconds = Timed(wrap_cold + driver + "--root " + node_b + " --key-file " + key_file + " get " +
                    id + " > /dev/null");
    cold.Add(mb / seconds);
    std::filesystem::remove_all(node_b);
    const auto& nodes = bench->descriptor.Nodes();
    std::string curls;
    for (int lane = 0; lane < 8; ++lane) {
      std::string urls;
      const auto& blobs = opened.item.rec().blobs;
      for (std::size_t i = static_cast<std::size_t>(lane); i < blobs.size(); i += 8) {
        urls += " " + nodes[i % nodes.size()].url + "/objects/" + blobs[i].hash;
      }
      curls += "curl -sf" + urls + " > /dev/null & ";
    }
    seconds = Timed("sh -c '" + curls + "wait'");
    cold_base.Add(mb / seconds);
    cold_ratio.Add(100 * cold.values.back() / cold_base.values.back());
    std::printf(
        "run %d: put %.0f MB/s (operation %.0f; baselines (a) %.0f, (b) %.0f); warm get %.0f "
        "(in place %.0f); cold get %.0f (curl %.0f); peaks put %.0f get %.0f ls %.0f MiB\n",
        run + 1, put.values.back(), put_op.values.back(), base_a.values.back(),
        base_b.values.back(), warm.values.back(), warm_base.values.back(), cold.values.back(),
        cold_base.values.back(), put_peak.values.back(), get_peak.values.back(),
        ls_peak.values.back());
  }
  Series put_growth, get_growth;
  for (int run = 0; run < runs; ++run) {
    put_growth.Add(put_peak.values[run] - ls_peak.values[run]);
    get_growth.Add(get_peak.values[run] - ls_peak.values[run]);
  }
  std::printf("space_file_process_bench: %lld MiB of random bytes, %d runs\n", mib, runs);
  std::printf("  put, whole command        %s (goal >= 250)\n", put.Text("MB/s").c_str());
  std::printf("  put, operation            %s (goal >= 250)\n", put_op.Text("MB/s").c_str());
  std::printf("    read+encrypt+stage      %s\n", read_encrypt.Text("ms").c_str());
  std::printf("    entry+sign              %s\n", sign.Text("ms", 2).c_str());
  std::printf("    pin+store               %s\n", store_ms.Text("ms").c_str());
  std::printf("    staging to coordinators %s\n", stage_ms.Text("ms").c_str());
  std::printf("  baseline (a) in process   %s\n", base_a.Text("MB/s").c_str());
  std::printf("    put / (a)               %s\n", ratio_a.Text("%").c_str());
  std::printf("  baseline (b) plain sinks  %s\n", base_b.Text("MB/s").c_str());
  std::printf("    put / (b)               %s\n", ratio_b.Text("%").c_str());
  std::printf("  get warm on A             %s (goal >= 800)\n", warm.Text("MB/s").c_str());
  std::printf("    get of one byte         %s\n", get_fixed.Text("ms").c_str());
  std::printf("    in place + decrypt      %s\n", warm_base.Text("MB/s").c_str());
  std::printf("    share                   %s\n", warm_ratio.Text("%").c_str());
  std::printf("  get cold on B             %s\n", cold.Text("MB/s").c_str());
  std::printf("    8 curl GETs             %s\n", cold_base.Text("MB/s").c_str());
  std::printf("    share                   %s (goal >= 50%%)\n", cold_ratio.Text("%").c_str());
  std::printf("  peak RSS put - ls         %s (goal <= 64 MB)\n", put_growth.Text("MiB").c_str());
  std::printf("  peak RSS get - ls         %s (goal <= 64 MB)\n", get_growth.Text("MiB").c_str());
  std::printf("  peak RSS ls               %s\n", ls_peak.Text("MiB").c_str());
  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
