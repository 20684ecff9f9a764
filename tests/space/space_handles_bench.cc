// Writes and reads through file handles against two coordinator processes (copies 2, named
// directly, no proxy) over a real metadata cluster, each beside a baseline measured in the same
// run:
//  - sequential 1 MiB writes through a handle (each at the file's end, so each rewrites one new
//    chunk and commits), beside a 1 MiB Put of a new file; the ratio of their median latencies;
//  - sequential 1 MiB reads through a handle (a refresh, the file's lookup and one chunk), beside
//    one refresh plus one chunk read by a reader on the file;
//  - 4 KiB writes at random offsets of a 16 MiB file, per second.
// Usage: space_handles_bench [runs] [operations per run]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/testing/series.h"
#include "mesh/authority/testing/bench_setup.h"
#include "mesh/record/key.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/testing/file_node.h"
#include "tests/space/testing/space_bench.h"

namespace qtb {
namespace {

using authority::testing::BenchContext;
using authority::testing::Die;
using SteadyClock = std::chrono::steady_clock;
using qtb::testing::Series;

constexpr std::int64_t kMiB = 1'048'576;

double Millis(SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

space::CallValues Op(const std::string& tag) {
  space::CallValues values;
  values.identity =
      space::OperationIdentity{crypto::digest("id:" + tag), crypto::digest("in:" + tag)};
  return values;
}

}  // namespace

int Main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int ops = argc > 2 ? std::atoi(argv[2]) : 16;
  auto bench = space::testing::BenchSpace::Start();
  const Executor ex = bench->executor();
  const auto owner = authority::testing::NewOwner(bench->descriptor);
  auto opened = BlockOn(ex, space::NewClient(*bench->peer, record::Encode(owner.key), bench->env));
  if (!opened) Die("client", opened.error());
  space::Client& c = **opened;
  if (auto ok = BlockOn(ex, c.Refresh(BenchContext())); !ok) Die("refresh", ok.error());
  const std::string piece = space::testing::TestContent(kMiB);
  auto put = [&](const std::string& name, const std::string& content) {
    auto item = BlockOn(ex, c.Put(BenchContext(), name, "bench",
                                  std::make_shared<space::testing::DripSource>(content, kMiB)));
    if (!item) Die("put", item.error());
    return *item;
  };
  auto open = [&](const std::string& tag, const std::string& inode) {
    auto handle = BlockOn(ex, c.OpenHandle(BenchContext(), Op(tag), inode, true));
    if (!handle) Die("open", handle.error());
    return handle->handle;
  };
  auto write = [&](const std::string& handle, const std::string& data, std::int64_t offset) {
    auto with = c.HandleContext(space::CallValues(), handle, true);
    if (!with) Die("handle", with.error());
    auto done = BlockOn(ex, c.WriteAt(BenchContext(), with->first, with->second, data, offset,
                                      false, std::nullopt, ""));
    if (!done) Die("write", done.error());
  };

  Series handle_writes, puts, write_ratio, handle_reads, plain_reads, read_ratio, random_rate;
  for (int run = 0; run < runs; ++run) {
    const std::string r = std::to_string(run);
    // Sequential 1 MiB writes, beside 1 MiB Puts.
    const space::Item file = put("seq" + r, "");
    const std::string handle = open("seq" + r, file.id());
    std::vector<double> through, base;
    for (int i = 0; i < ops; ++i) {
      auto start = SteadyClock::now();
      write(handle, piece, i * kMiB);
      through.push_back(Millis(start));
      start = SteadyClock::now();
      put("put" + r + "-" + std::to_string(i), piece);
      base.push_back(Millis(start));
    }
    handle_writes.Add(Median(through));
    puts.Add(Median(base));
    write_ratio.Add(Median(through) / Median(base));

    // Sequential 1 MiB reads of that file, beside a refresh and one chunk through a reader.
    std::vector<double> reads, plain;
    for (int i = 0; i < ops; ++i) {
      auto start = SteadyClock::now();
      auto got = BlockOn(ex, c.ReadHandle(BenchContext(), handle, i * kMiB, kMiB));
      if (!got || static_cast<std::int64_t>(got->data.size()) != kMiB) {
        Die("read", got ? Error::Plain("short read") : got.error());
      }
      reads.push_back(Millis(start));
      start = SteadyClock::now();
      if (auto ok = BlockOn(ex, c.Refresh(BenchContext())); !ok) Die("refresh", ok.error());
      auto reader = BlockOn(ex, c.OpenFile(BenchContext(), file.id()));
      if (!reader) Die("reader", reader.error());
      (*reader)->set_read_ahead(1);
      if (!(*reader)->Seek(i * kMiB, 0)) Die("seek", Error::Plain("failed"));
      std::string buffer(kMiB, '\0');
      auto n = BlockOn(ex, (*reader)->Read(std::span<char>(buffer.data(), buffer.size())));
      if (!n || static_cast<std::int64_t>(*n) != kMiB) Die("reader read", Error::Plain("short"));
      (*reader)->Close();
      plain.push_back(Millis(start));
    }
    handle_reads.Add(Median(reads));
    plain_reads.Add(Median(plain));
    read_ratio.Add(Median(reads) / Median(plain));

    // 4 KiB writes at random offsets of the 16 MiB file.
    std::mt19937_64 random(run);
    const std::string small = piece.substr(0, 4096);
    const auto start = SteadyClock::now();
    for (int i = 0; i < ops; ++i) {
      write(handle, small,
            std::uniform_int_distribution<std::int64_t>(0, ops * kMiB - 4096)(random));
    }
    random_rate.Add(ops / (Millis(start) / 1000));
    std::printf("run %d done\n", run + 1);
  }
  std::printf("sequential 1 MiB writes, median latency per run:\n");
  std::printf("  through a handle:        %s\n", handle_writes.Text("ms").c_str());
  std::printf("  Put of 1 MiB:            %s\n", puts.Text("ms").c_str());
  std::printf("  ratio:                   %s (goal <= 1.25)\n", write_ratio.Text("x", 2).c_str());
  std::printf("sequential 1 MiB reads, median latency per run:\n");
  std::printf("  through a handle:        %s\n", handle_reads.Text("ms").c_str());
  std::printf("  refresh + reader chunk:  %s\n", plain_reads.Text("ms").c_str());
  std::printf("  ratio:                   %s (goal <= 1.2)\n", read_ratio.Text("x", 2).c_str());
  std::printf("4 KiB writes at random offsets: %s\n", random_rate.Text("writes/s").c_str());
  bench->Stop();
  return 0;
}

}  // namespace qtb

int main(int argc, char** argv) { return qtb::Main(argc, argv); }
