// Writes through the space client against two coordinator processes (copies 2, named directly,
// no proxy) over a real metadata cluster:
//  - Mkdir of sibling folders, one call each (lock, refresh, view, build, journal, authority
//    call, removal, final refresh), beside the same one-record folder commits sent by RpcClient
//    straight to the first coordinator (no journal, no refresh); then each phase's cost measured
//    alone, as a share of one Mkdir;
//  - staging one file record of new 1 MiB chunks (StageFilesystem: attest, uploads, attest
//    again at both coordinators) in MB/s of file bytes, beside RpcClients staging the same number
//    of new chunks to both nodes at once, 8 in flight each; and the client's peak resident-size
//    growth while it stages.
// Usage: space_write_bench [runs] [folders per run] [chunks per record]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/series.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/authority/testing/rpc_client.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/space/namespace.h"
#include "mesh/space/write.h"
#include "mesh/store/disk_unix.h"
#include "mesh/store/store_files.h"
#include "mesh/store/testing/store_testing.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::Die;
using Clock = std::chrono::steady_clock;
using qtb::testing::Series;

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}
// Resets the peak resident size to the current one.
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Task<Result<space::Item>> MkdirOnce(space::Client& c, std::string name) {
  return c.Mkdir(authority::testing::BenchContext(), std::move(name));
}

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // Figures as they come, also when cut short.
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int folders = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int chunks = argc > 3 ? std::atoi(argv[3]) : 1024;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const record::FilesystemDescriptor d = bench->descriptor;
  peer::Peer& peer = *bench->peer;
  const auto owner = authority::testing::NewOwner(d);
  auto client = BlockOn(ex, space::NewClient(peer, record::Encode(owner.key), bench->env));
  if (!client) Die("client", client.error());
  space::Client& c = **client;
  auto refresh = [&] {
    if (auto ok = BlockOn(ex, c.Refresh(authority::testing::BenchContext())); !ok) {
      Die("refresh", ok.error());
    }
  };
  refresh();
  std::vector<authority::testing::RpcClient> direct;
  for (const auto& node : d.Nodes()) direct.emplace_back(ex, node.url, node);
  const auto generation = [&] { return peer.store().CanonicalGeneration(owner.space()); };

  // ---- Mkdir of sibling folders ----
  {
    Series through, baseline, ratio;
    for (int run = 0; run < runs; ++run) {
      auto start = Clock::now();
      for (int i = 0; i < folders; ++i) {
        auto made = BlockOn(ex, MkdirOnce(c, "m" + std::to_string(run) + "-" + std::to_string(i)));
        if (!made) Die("mkdir", made.error());
      }
      const double a = folders / Seconds(start);
      std::uint64_t base = generation();
      start = Clock::now();
      for (int i = 0; i < folders; ++i) {
        const record::Record folder = record::testing::NewItemIn(
            owner.key, record::testing::FolderSecret(owner.key), "folder",
            {record::testing::FolderID()},
            record::testing::NewPlain("r" + std::to_string(run) + "-" + std::to_string(i), true));
        record::FilesystemTransaction tx;
        tx.base = base;
        tx.records = std::vector<record::Record>{folder};
        tx.result = json::Raw{"null"};
        auto reply = direct[0].Call(record::testing::SignedRequest(owner.key, json::Write(tx)));
        if (!reply || !reply->code.empty()) {
          Die("direct commit", Error::Plain(authority::testing::Outcome(reply)));
        }
        base = json::Read<record::FilesystemCommit>(reply->result.text).value().generation;
      }
      const double b = folders / Seconds(start);
      refresh();  // The baseline's generations, pulled outside the measurement.
      through.Add(a);
      baseline.Add(b);
      ratio.Add(100 * a / b);
    }
    std::printf("Mkdir of %d sibling folders per run, one call each:\n", folders);
    std::printf("  Mkdir through the client:            %s\n", through.Text("folders/s").c_str());
    std::printf("  one-record commits, RpcClient direct: %s\n", baseline.Text("folders/s").c_str());
    std::printf("  ratio:                                %s (goal >= 40%%)\n",
                ratio.Text("%").c_str());

    // The phases of one Mkdir, each measured alone over `n` repetitions on the space as it now
    // stands, as shares of the median Mkdir.
    const int n = 200;
    auto each = [n](Clock::time_point start) { return Seconds(start) * 1e6 / n; };
    auto start = Clock::now();
    for (int k = 0; k < n; ++k) refresh();
    const double refresh_us = each(start);
    start = Clock::now();
    for (int k = 0; k < n; ++k) {
      auto view = BlockOn(ex, c.View(authority::testing::BenchContext(), false));
      if (!view) Die("view", view.error());
      record::Record r = c.MakeRecord("folder", "create", {record::testing::FolderID()});
      record::testing::SealUnder(r, record::testing::FolderSecret(owner.key),
                                 record::testing::NewPlain("x", true));
      if (!c.SignRecord(r)) Die("sign", Error::Plain("failed"));
    }
    const double build_us = each(start);
    const std::string path = c.PendingDirectory() + "/bench.json";
    const std::string bytes(2048, 'x');
    double journal_us = 0, removal_us = 0;
    for (int k = 0; k < n; ++k) {
      start = Clock::now();
      if (auto ok = store::atomicFile(*store::DefaultDisk(), path, bytes); !ok) {
        Die("atomicFile", ok.error());
      }
      journal_us += Seconds(start) * 1e6 / n;
      start = Clock::now();
      (void)store::DefaultDisk()->Remove(path);
      if (auto ok = store::syncDirectory(*store::DefaultDisk(), c.PendingDirectory()); !ok) {
        Die("sync", ok.error());
      }
      removal_us += Seconds(start) * 1e6 / n;
    }
    const double mkdir_us = 1e6 / through.Median();
    const double call_us = 1e6 / baseline.Median();
    std::printf(
        "  one Mkdir %.0f us; alone: refresh %.0f us (%.0f%%, twice per call: %.0f%%), view and "
        "build %.0f us (%.0f%%), journal entry %.0f us (%.0f%%), authority call %.0f us "
        "(%.0f%%), removal %.0f us (%.0f%%)\n",
        mkdir_us, refresh_us, 100 * refresh_us / mkdir_us, 200 * refresh_us / mkdir_us, build_us,
        100 * build_us / mkdir_us, journal_us, 100 * journal_us / mkdir_us, call_us,
        100 * call_us / mkdir_us, removal_us, 100 * removal_us / mkdir_us);
  }

  // ---- Staging one record of new chunks ----
  {
    const std::size_t kChunk = 1 << 20;
    // New chunks stored on the client node, upload-pinned, and a file record listing them.
    auto prepare = [&](bool store_them) {
      std::vector<store::testing::Chunk> list;
      std::vector<record::Blob> blobs;
      for (int i = 0; i < chunks; ++i) {
        list.push_back(store::testing::MakeChunk(kChunk));
        blobs.push_back(list.back().blob());
        if (store_them) {
          if (auto ok =
                  peer.store().PutBlob(list.back().hash, list.back().size(), list.back().bytes);
              !ok) {
            Die("put chunk", ok.error());
          }
        }
      }
      if (store_them) (void)peer.store().Pin(blobs, true);
      record::Record file = record::testing::NewItemIn(
          owner.key, record::testing::FolderSecret(owner.key), "file", {},
          record::testing::NewPlain(record::testing::FolderID()), blobs);
      return std::make_pair(std::move(list), std::move(file));
    };
    Series through, baseline, ratio, growth;
    const double mb = static_cast<double>(chunks) * kChunk / 1e6;
    for (int run = 0; run < runs; ++run) {
      auto [mine, file] = prepare(true);
      mine.clear();
      mine.shrink_to_fit();  // The client streams from its store, not from these.
      const long rss_before = StatusKiB("VmRSS");
      ResetPeak();
      auto start = Clock::now();
      std::vector<record::Record> records = {file};
      auto staged = BlockOn(
          ex, c.StageFilesystem(authority::testing::BenchContext(), std::move(records), {}));
      if (!staged) Die("stage", staged.error());
      const double a = mb / Seconds(start);
      growth.Add((StatusKiB("VmHWM") - rss_before) / 1024.0);
      (void)peer.store().Pin(file.blobs, false);

      auto [theirs, other] = prepare(false);
      const std::string record_json = json::Write(other);
      start = Clock::now();
      std::vector<std::thread> lanes;
      for (std::size_t node = 0; node < d.Nodes().size(); ++node) {
        for (int lane = 0; lane < 8; ++lane) {
          lanes.emplace_back([&, node, lane] {
            authority::testing::RpcClient rpc(ex, d.Nodes()[node].url, d.Nodes()[node]);
            for (int i = lane; i < chunks; i += 8) {
              const auto& chunk = theirs[static_cast<std::size_t>(i)];
              auto request = record::testing::SignedRequest(
                  owner.key,
                  "{\"record\":" + record_json + ",\"blob\":" + json::Write(chunk.blob()) + "}",
                  std::string(record::kOpStage));
              auto reply = rpc.Stage(request, std::string(AsText(chunk.bytes)));
              if (!reply || !reply->code.empty()) {
                Die("direct stage", Error::Plain(authority::testing::Outcome(reply)));
              }
            }
          });
        }
      }
      for (auto& t : lanes) t.join();
      const double b = mb / Seconds(start);
      through.Add(a);
      baseline.Add(b);
      ratio.Add(100 * a / b);
    }
    std::printf("staging one record of %d new 1 MiB chunks to both coordinators:\n", chunks);
    std::printf("  StageFilesystem:                 %s\n", through.Text("MB/s").c_str());
    std::printf("  RpcClients, 8 in flight per node: %s\n", baseline.Text("MB/s").c_str());
    std::printf("  ratio:                           %s (goal >= 85%%)\n", ratio.Text("%").c_str());
    std::printf("  client peak RSS growth:          %s (goal <= 32 MiB)\n",
                growth.Text("MiB").c_str());
  }

  bench->Stop();
  return 0;
}

}  // namespace
}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
