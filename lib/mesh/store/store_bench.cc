// Store figures:
//   ApplyBatch of 1,024 new records (durable)            records/s
//   OpenStore of a store holding 100,000 records          seconds
//   Changes paging through 10,000 records                 records/s and bytes/s
//   PutBlob of 1,024 chunks of 1 MiB + 28 from 8 threads  beside write + fsync + rename of the
//                                                         same files from 8 threads
//   Blob reads with verification                          bytes/s
// The directory is QTB_BENCH_DIR, or a fresh one under the current directory (not /tmp, which
// may be a memory file system where a flush costs nothing).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/bounded.h"
#include "mesh/store/store.h"

namespace qtb::store {
namespace {

// Deletes what an earlier run left under the same name, so each benchmark starts from an empty
// directory. For "batch" the directory is qtb-store-bench-batch below the base.
std::string BenchDir(const char* name) {
  const char* base = std::getenv("QTB_BENCH_DIR");
  std::filesystem::path dir = base ? base : std::filesystem::current_path();
  dir /= std::string("qtb-store-bench-") + name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// One key is made on first use and shared by all records. The initialization of a function's
// static is thread safe, which matters because the workers in Files call this concurrently.
const record::Key& Owner() {
  static const record::Key key = record::NewKey({});
  return key;
}

// n new file records, made on 8 workers.
std::vector<record::Record> Files(std::size_t n) {
  std::vector<record::Record> records(n);
  std::vector<std::function<void()>> tasks;
  // The vector already has its full size, so the tasks fill separate ranges without a lock. For
  // 100,000 records this gives 196 tasks, the last one making 160.
  for (std::size_t begin = 0; begin < n; begin += 512) {
    tasks.push_back([&records, begin, n] {
      for (std::size_t i = begin; i < std::min(n, begin + 512); ++i) {
        records[i] = record::testing::NewFile(Owner());
      }
    });
  }
  RunBounded(std::move(tasks), 8);
  return records;
}

// Ends the run when the store cannot be opened, so callers may use the result without a check.
std::unique_ptr<Store> MustOpen(const std::string& root, std::int64_t quota = 0) {
  auto store = OpenStore(root, quota);
  if (!store) Fatal("open: " + store.error().message);
  return std::move(*store);
}

void BM_ApplyBatch1024(benchmark::State& state) {
  const auto records = Files(1024);
  const std::string dir = BenchDir("batch");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Each round needs a store of its own: ApplyBatch skips records it already holds, so a second
    // round on the same store would measure only the duplicate check. Opening it is kept out of
    // the timing.
    auto store = MustOpen(dir + "/" + std::to_string(round++));
    state.ResumeTiming();
    if (!store->ApplyBatch(records, true)) state.SkipWithError("ApplyBatch");
  }
  state.SetItemsProcessed(state.iterations() * 1024);
  std::filesystem::remove_all(dir);
}
// Wall time is used because much of the work runs on worker threads and waits for the disk, which
// the CPU time of the calling thread would not show.
BENCHMARK(BM_ApplyBatch1024)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_OpenStore100k(benchmark::State& state) {
  const std::string dir = BenchDir("open");
  {
    // The inner scope closes the filling store before the timed loop opens the same directory
    // again.
    auto store = MustOpen(dir);
    const auto records = Files(100'000);
    for (std::size_t i = 0; i < records.size(); i += 1024) {
      // Records go in by slices of 1,024, 98 batches in all; the last one holds the remaining 672,
      // which is why the end is clamped.
      std::vector<record::Record> batch(records.begin() + i,
                                        records.begin() + std::min(records.size(), i + 1024));
      if (!store->ApplyBatch(batch, true)) Fatal("ApplyBatch");
    }
  }
  for (auto _ : state) {
    auto store = MustOpen(dir);
    // Confirms that the opening loaded every record. The inventory call is part of the timed body.
    if (store->Inventory().size() != 100'000) state.SkipWithError("records lost");
  }
  state.SetItemsProcessed(state.iterations() * 100'000);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_OpenStore100k)->UseRealTime()->Unit(benchmark::kSecond)->Iterations(2);

void BM_ChangesPaging(benchmark::State& state) {
  const std::string dir = BenchDir("changes");
  auto store = MustOpen(dir);
  const auto records = Files(10'240);
  for (std::size_t i = 0; i < records.size(); i += 1024) {
    // No clamp is needed because 10,240 is exactly ten batches of 1,024.
    std::vector<record::Record> batch(records.begin() + i, records.begin() + i + 1024);
    if (!store->ApplyBatch(batch, true)) Fatal("ApplyBatch");
  }
  std::int64_t bytes = 0;
  for (auto _ : state) {
    std::int64_t after = 0;
    for (;;) {
      // Passing the store's own epoch and starting at 0 keeps the cursor valid, so an empty page
      // here means the end of the feed. A page may hold fewer than 1,024 records when the byte
      // limit cuts it, so the loop follows next instead of adding a fixed step.
      const auto page = store->Changes(store->epoch(), after, 1024);
      if (page.records.empty()) break;
      for (const auto& r : page.records) bytes += static_cast<std::int64_t>(r->json.size());
      after = page.next;
    }
  }
  state.SetItemsProcessed(state.iterations() * 10'240);
  // bytes already adds up over all iterations, unlike the item count above, so it is not
  // multiplied.
  state.SetBytesProcessed(bytes);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ChangesPaging)->UseRealTime()->Unit(benchmark::kMillisecond);

// The hash is the digest of the bytes, as PutBlob demands.
struct Chunk {
  Bytes bytes;
  std::string hash;
};

// Built once and kept until the process ends, which holds a little over 1 GiB in memory. The
// benchmarks call it before their timed loops so that generating the data is not measured.
const std::vector<Chunk>& Chunks() {
  static const std::vector<Chunk> chunks = [] {
    std::vector<Chunk> out(1024);
    std::vector<std::function<void()>> tasks;
    for (std::size_t t = 0; t < 8; ++t) {
      tasks.push_back([&out, t] {
        // Worker t takes every eighth index: worker 3 fills 3, 11 and so on up to 1,019. No
        // element is shared, so no lock is needed.
        for (std::size_t i = t; i < out.size(); i += 8) {
          out[i].bytes.resize(static_cast<std::size_t>(record::kMaxBlobSize));
          // Random contents give each chunk its own hash, so no PutBlob is cut short by finding an
          // equal chunk stored.
          crypto::RandomBytes(out[i].bytes);
          out[i].hash = crypto::digest(out[i].bytes);
        }
      });
    }
    RunBounded(std::move(tasks), 8);
    return out;
  }();
  return chunks;
}

// Runs fn(i) for every chunk index on 8 threads, each taking every eighth index.
void OnEightThreads(const std::function<void(std::size_t)>& fn) {
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 8; ++t) {
    threads.emplace_back([&fn, t] {
      for (std::size_t i = t; i < Chunks().size(); i += 8) fn(i);
    });
  }
  // The threads hold fn by reference, so they must all end before this returns.
  for (auto& thread : threads) thread.join();
}

void BM_PutBlob8Threads(benchmark::State& state) {
  const auto& chunks = Chunks();
  const std::string dir = BenchDir("putblob");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh store per round makes every PutBlob write its file; a chunk already stored would
    // return early.
    auto store = MustOpen(dir + "/" + std::to_string(round++));
    state.ResumeTiming();
    // Atomic because any of the eight threads may clear it.
    std::atomic<bool> ok{true};
    OnEightThreads([&](std::size_t i) {
      if (!store->PutBlob(chunks[i].hash, record::kMaxBlobSize, chunks[i].bytes)) ok = false;
    });
    if (!ok) state.SkipWithError("PutBlob");
    state.PauseTiming();
    // round was already advanced when the store was opened, so the directory of this pass is round
    // - 1. Removing it here keeps the disk use to about one round of chunks.
    std::filesystem::remove_all(dir + "/" + std::to_string(round - 1));
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 1024 * record::kMaxBlobSize);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PutBlob8Threads)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The baseline for BM_PutBlob8Threads: the same chunks and thread pattern, but with no hashing,
// accounting or directory flush.
void BM_PlainWrite8Threads(benchmark::State& state) {
  const auto& chunks = Chunks();
  const std::string dir = BenchDir("plain");
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string objects = dir + "/" + std::to_string(round++);
    std::filesystem::create_directories(objects);
    state.ResumeTiming();
    std::atomic<bool> ok{true};
    OnEightThreads([&](std::size_t i) {
      const std::string path = objects + "/" + chunks[i].hash;
      const std::string temp = objects + "/.pending-" + chunks[i].hash;
      int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const auto size = static_cast<ssize_t>(chunks[i].bytes.size());
      // A short write counts as a failure and is not continued. Each later step runs only if the
      // earlier ones succeeded, while the descriptor is closed in either case.
      bool good = fd >= 0 && ::write(fd, chunks[i].bytes.data(), chunks[i].bytes.size()) == size;
      good = good && ::fsync(fd) == 0;
      if (fd >= 0) ::close(fd);
      good = good && ::rename(temp.c_str(), path.c_str()) == 0;
      if (!good) ok = false;
    });
    if (!ok) state.SkipWithError("plain write");
    state.PauseTiming();
    std::filesystem::remove_all(objects);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * 1024 * record::kMaxBlobSize);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PlainWrite8Threads)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Stores 64 chunks and reads them in turn. Blob hashes the whole file on every call, so the figure
// covers both reading and digesting.
void BM_BlobRead(benchmark::State& state) {
  const auto& chunks = Chunks();
  const std::string dir = BenchDir("read");
  auto store = MustOpen(dir);
  for (std::size_t i = 0; i < 64; ++i) {
    if (!store->PutBlob(chunks[i].hash, record::kMaxBlobSize, chunks[i].bytes)) Fatal("PutBlob");
  }
  std::size_t i = 0;
  for (auto _ : state) {
    if (!store->Blob(chunks[i++ % 64].hash)) state.SkipWithError("Blob");
  }
  // Each iteration reads one whole chunk.
  state.SetBytesProcessed(state.iterations() * record::kMaxBlobSize);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_BlobRead)->UseRealTime();

}  // namespace
}  // namespace qtb::store

BENCHMARK_MAIN();
