// Chunk movement between qtb-testpeer processes on 127.0.0.1 (relays off, no LAN discovery),
// each figure beside baselines measured on the same chunks in the same run:
//
// 1. ReplicateBatch ("replicate") of N upload-pinned chunks of 1 MiB (default 200) to 2 durable
//    peers: MB/s of chunk bytes delivered, both copies counted. Baselines: (a) a plain loop of
//    write + fsync + rename of the same chunks, both copies; (b) 8 parallel plain GETs of the same
//    chunks from the writer (our HTTP client, 8 connections). Goal: >= 400 MB/s, or >= 70% of the
//    smaller baseline. Then the all-held pass (the pins put back, everything already there: only
//    window proofs) beside a loop of ranged GETs of one window per chunk and peer.
// 2. A fresh mirror peer filling itself with M chunks of 1 MiB (default 1,000) from 2 sources
//    (the writer and a durable peer that already holds them), from its start until it holds all:
//    MB/s beside the same two baselines over the M chunks; same goal.
//
// Every run starts fresh peers. Prints the median and range of 5 runs (or the count given).
// Usage: chunk_process_bench [runs] [replicate chunks] [mirror chunks]

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/series.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "mesh/record/record.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/bounded_tasks.h"
#include "runtime/runtime.h"
#include "tests/peer/testing/test_peer.h"
#include "tests/process/child_process.h"

namespace qtb {
namespace {

using namespace std::chrono_literals;
using qtb::testing::ChildProcess;
using qtb::testing::Series;
using store::testdir::ReadAll;
using store::testdir::TestDir;
using SteadyClock = std::chrono::steady_clock;

struct TestPeer {
  std::unique_ptr<ChildProcess> process;
  std::string root;
  std::string port;
  std::string id;
  std::string url() const { return "http://127.0.0.1:" + port; }
};

TestPeer Start(const std::string& root, std::vector<std::string> args) {
  std::vector<std::string> argv = {"--root", root, "--network-mode", "disabled",
                                   "--exit-on-stdin-close"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto started = qtb::testing::StartTestPeer(std::move(argv), "", 300s);
  if (!started) {
    std::fprintf(stderr, "start %s: %s\n", root.c_str(), started.error().message.c_str());
    std::exit(1);
  }
  TestPeer peer;
  peer.root = root;
  peer.port = started->port;
  peer.id = started->id;
  peer.process = std::move(started->process);
  return peer;
}

std::string Ask(TestPeer& peer, const std::string& command) {
  auto answer = peer.process->Ask(command, 600s);
  return answer ? *answer : answer.error().message;
}

double Seconds(SteadyClock::time_point start) {
  return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

std::vector<record::Blob> ChunksOf(const TestPeer& peer) {
  auto chunks = json::Read<std::vector<record::Blob>>(ReadAll(peer.root + "/chunks.json"));
  return chunks ? *chunks : std::vector<record::Blob>{};
}

std::int64_t BytesOf(const std::vector<record::Blob>& chunks) {
  std::int64_t n = 0;
  for (const auto& c : chunks) n += c.size;
  return n;
}

// Plain GETs of the chunks, 8 at a time over 8 connections, spread over the sources in turn;
// the bodies come back verified, in chunk order. With window set, each GET asks for the first
// 4096 bytes only (the bodies are then not kept).
class Fetcher {
 public:
  Fetcher() {
    http::ClientSettings settings;
    settings.max_idle_per_host = 8;
    settings.max_response_body = 2u << 20;
    client_ = http::Client::Make(rt_.executor(), settings).value();
  }
  std::vector<std::string> Get(const std::vector<std::string>& sources,
                               const std::vector<record::Blob>& chunks, std::size_t width,
                               bool window) {
    std::vector<std::string> bodies(chunks.size());
    std::vector<BoundedJob> jobs;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      jobs.push_back([this, &bodies, &sources, &chunks, i, window] {
        return GetOne(this, sources[i % sources.size()], chunks[i], window, &bodies[i]);
      });
    }
    BlockOn(rt_.executor(), RunBoundedTasks(std::move(jobs), width));
    return bodies;
  }

 private:
  static Task<void> GetOne(Fetcher* self, std::string url, record::Blob chunk, bool window,
                           std::string* body) {
    http::ClientRequest request;
    request.url = url + "/api/mesh/v2/objects/" + chunk.hash;
    if (window) request.headers.Set("Range", "bytes=0-4095");
    auto answer = co_await self->client_->Do(Context(), std::move(request));
    const int want = window ? 206 : 200;
    if (!answer || answer->status != want ||
        (!window && crypto::digest(std::string_view(answer->body)) != chunk.hash)) {
      std::fprintf(stderr, "GET %s failed\n", chunk.hash.c_str());
      std::exit(1);
    }
    if (!window) *body = std::move(answer->body);
  }

  Runtime rt_{Runtime::Options{4, 2}};
  std::shared_ptr<http::Client> client_;
};

// The plain disk baseline: each body written to a new file, flushed, renamed into place, copies
// times over; MB/s of the bytes written.
double PlainWrites(const std::string& dir, const std::vector<std::string>& bodies, int copies) {
  std::filesystem::create_directories(dir);
  std::int64_t bytes = 0;
  const auto start = SteadyClock::now();
  for (int copy = 0; copy < copies; ++copy) {
    for (std::size_t i = 0; i < bodies.size(); ++i) {
      const std::string name = dir + "/" + std::to_string(copy) + "-" + std::to_string(i);
      const int fd = ::open((name + ".tmp").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 ||
          ::write(fd, bodies[i].data(), bodies[i].size()) !=
              static_cast<ssize_t>(bodies[i].size()) ||
          ::fsync(fd) != 0 || ::close(fd) != 0 ||
          ::rename((name + ".tmp").c_str(), name.c_str()) != 0) {
        std::fprintf(stderr, "plain write failed\n");
        std::exit(1);
      }
      bytes += static_cast<std::int64_t>(bodies[i].size());
    }
  }
  const double mbps = static_cast<double>(bytes) / 1e6 / Seconds(start);
  std::filesystem::remove_all(dir);
  return mbps;
}

void Goal(const char* what, const Series& ours, const Series& disk, const Series& gets) {
  const double smaller = std::min(disk.Median(), gets.Median());
  const double share = ours.Median() / smaller;
  const bool met = ours.Median() >= 400 || share >= 0.7;
  std::printf(
      "  %s: %.0f MB/s is %.0f%% of the smaller baseline (goal >= 400 MB/s or >= 70%%): %s\n", what,
      ours.Median(), 100 * share, met ? "met" : "NOT met");
}

void ReplicateRuns(int runs, int count) {
  Series ours, held, disk, gets, windows;
  Fetcher fetch;
  for (int run = 0; run < runs; ++run) {
    TestDir dir;
    std::vector<TestPeer> durable;
    for (const char* name : {"durable1", "durable2"}) {
      durable.push_back(Start(dir / name, {"--durable", "--storage-mode", "mirror"}));
    }
    TestPeer writer =
        Start(dir / "writer", {"--chunk-fixture", std::to_string(count), "--upload-pin",
                               "--authority-nodes", durable[0].id + "," + durable[1].id, "--peers",
                               durable[0].url() + "," + durable[1].url()});
    const std::vector<record::Blob> chunks = ChunksOf(writer);
    const double delivered = 2.0 * static_cast<double>(BytesOf(chunks)) / 1e6;

    auto start = SteadyClock::now();
    const std::vector<std::string> bodies = fetch.Get({writer.url()}, chunks, 8, false);
    gets.Add(static_cast<double>(BytesOf(chunks)) / 1e6 / Seconds(start));
    disk.Add(PlainWrites(dir / "plain", bodies, 2));

    start = SteadyClock::now();
    const std::string copies = Ask(writer, "replicate");
    const double took = Seconds(start);
    if (copies != "2") std::fprintf(stderr, "replicate answered %s\n", copies.c_str());
    ours.Add(delivered / took);

    // Everything held: the second pass only asks for proofs.
    (void)Ask(writer, "pin");
    start = SteadyClock::now();
    const std::string again = Ask(writer, "replicate");
    held.Add(1000 * Seconds(start));
    if (again != "2") std::fprintf(stderr, "all-held replicate answered %s\n", again.c_str());
    start = SteadyClock::now();
    for (const auto& d : durable) (void)fetch.Get({d.url()}, chunks, 1, true);
    windows.Add(1000 * Seconds(start));
    std::printf(
        "  run %d: replicate %.0f MB/s, GETs %.0f MB/s, disk %.0f MB/s, all-held %.0f ms, "
        "window GETs %.0f ms\n",
        run + 1, ours.values.back(), gets.values.back(), disk.values.back(), held.values.back(),
        windows.values.back());
    std::fflush(stdout);
  }
  std::printf("ReplicateBatch of %d x 1 MiB to 2 durable peers (MB/s delivered, both copies)\n",
              count);
  std::printf("  ours:                   %s\n", ours.Text("MB/s", 0).c_str());
  std::printf("  (a) write+fsync+rename: %s\n", disk.Text("MB/s", 0).c_str());
  std::printf("  (b) 8 parallel GETs:    %s\n", gets.Text("MB/s", 0).c_str());
  Goal("replicate", ours, disk, gets);
  std::printf("All-held pass (window proofs only) of %d chunks on 2 peers\n", count);
  std::printf("  ours:                       %s\n", held.Text("ms", 0).c_str());
  std::printf("  loop of ranged GETs (2 x %d): %s\n", count, windows.Text("ms", 0).c_str());
  std::printf("  ratio %.2f\n", held.Median() / windows.Median());
}

void MirrorRuns(int runs, int count) {
  Series ours, disk, gets;
  Fetcher fetch;
  TestDir dir;
  TestPeer writer = Start(dir / "writer", {"--chunk-fixture", std::to_string(count)});
  const std::vector<record::Blob> chunks = ChunksOf(writer);
  const std::string authority = writer.root + "/authority.json";
  // The second source fills itself from the writer first.
  TestPeer second =
      Start(dir / "second", {"--durable", "--storage-mode", "mirror", "--run", "--interval",
                             "200ms", "--authority", authority, "--peers", writer.url()});
  auto count_held = [&chunks](const std::string& root) {
    int held = 0;
    for (const auto& c : chunks) held += std::filesystem::exists(root + "/objects/" + c.hash);
    return held;
  };
  const auto give_up = SteadyClock::now() + 600s;
  while (count_held(second.root) < count && SteadyClock::now() < give_up) {
    std::this_thread::sleep_for(100ms);
  }
  const double bytes = static_cast<double>(BytesOf(chunks)) / 1e6;
  for (int run = 0; run < runs; ++run) {
    auto start = SteadyClock::now();
    const std::vector<std::string> bodies =
        fetch.Get({writer.url(), second.url()}, chunks, 8, false);
    gets.Add(bytes / Seconds(start));
    disk.Add(PlainWrites(dir / "plain", bodies, 1));

    const std::string root = dir / ("mirror" + std::to_string(run));
    start = SteadyClock::now();
    TestPeer mirror =
        Start(root, {"--storage-mode", "mirror", "--run", "--interval", "200ms", "--authority",
                     authority, "--peers", writer.url() + "," + second.url()});
    while (count_held(root) < count && SteadyClock::now() < give_up) {
      std::this_thread::sleep_for(20ms);
    }
    ours.Add(bytes / Seconds(start));
    mirror.process->CloseStdin();
    (void)mirror.process->Wait();
    std::filesystem::remove_all(root);
    std::printf("  run %d: mirror fill %.0f MB/s, GETs %.0f MB/s, disk %.0f MB/s\n", run + 1,
                ours.values.back(), gets.values.back(), disk.values.back());
    std::fflush(stdout);
  }
  std::printf("A fresh mirror filling %d x 1 MiB from 2 sources (MB/s, from its start)\n", count);
  std::printf("  ours:                   %s\n", ours.Text("MB/s", 0).c_str());
  std::printf("  (a) write+fsync+rename: %s\n", disk.Text("MB/s", 0).c_str());
  std::printf("  (b) 8 parallel GETs:    %s\n", gets.Text("MB/s", 0).c_str());
  Goal("mirror fill", ours, disk, gets);
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int replicate = argc > 2 ? std::atoi(argv[2]) : 200;
  const int mirror = argc > 3 ? std::atoi(argv[3]) : 1000;
  std::printf("chunk movement between test peer processes (shared, loaded machine)\n");
  std::fflush(stdout);
  if (replicate > 0) qtb::ReplicateRuns(runs, replicate);
  if (mirror > 0) qtb::MirrorRuns(runs, mirror);
  return 0;
}
