// Records validated per second on one core: a stream of 10,000 records of one space, all signed
// through the same 3-grant chain (half first revisions, half updates with their previous
// revision), as replication receives them.
#include <benchmark/benchmark.h>

#include "mesh/record/testing/record_testing.h"
#include "mesh/record/validate.h"

namespace {

using namespace qtb;
using namespace qtb::record;

struct Stream {
  std::vector<Record> records;
  std::vector<const Record*> previous;
  std::vector<std::string> texts;
};

const Stream& TheStream() {
  static const Stream stream = [] {
    const std::vector<std::string> all = {"create", "delete", "read", "share", "update"};
    const Key owner = NewKey({});
    const std::vector<std::string> scope = {testing::FolderID()};
    const Key chained = testing::Delegate(
        testing::Delegate(testing::Delegate(owner, scope, all), scope, all), scope);
    Stream s;
    constexpr int kPairs = 5000;
    s.records.reserve(2 * kPairs);
    for (int i = 0; i < kPairs; ++i) s.records.push_back(testing::NewFile(chained, scope));
    for (int i = 0; i < kPairs; ++i) s.records.push_back(testing::Next(s.records[i], chained));
    s.previous.assign(2 * kPairs, nullptr);
    for (int i = 0; i < kPairs; ++i) s.previous[kPairs + i] = &s.records[i];
    for (const Record& r : s.records) s.texts.push_back(json::Write(r));
    return s;
  }();
  return stream;
}

// Validation alone, with a cache that starts empty for each pass over the stream.
void BM_ValidateStream(benchmark::State& state) {
  const Stream& s = TheStream();
  for (auto _ : state) {
    ChainCache cache;
    for (std::size_t i = 0; i < s.records.size(); ++i) {
      if (!Validate(s.previous[i], s.records[i], cache)) state.SkipWithError("invalid record");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.records.size()));
}
BENCHMARK(BM_ValidateStream)->Unit(benchmark::kMillisecond);

// Reading each record from its JSON text, then validating it.
void BM_ReadAndValidateStream(benchmark::State& state) {
  const Stream& s = TheStream();
  for (auto _ : state) {
    ChainCache cache;
    for (std::size_t i = 0; i < s.texts.size(); ++i) {
      auto r = json::Read<Record>(s.texts[i]);
      if (!r || !Validate(s.previous[i], *r, cache)) state.SkipWithError("invalid record");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.texts.size()));
}
BENCHMARK(BM_ReadAndValidateStream)->Unit(benchmark::kMillisecond);

// The same stream with the chain verified for every record (no cache), for comparison.
void BM_ValidateStreamWithoutCache(benchmark::State& state) {
  const Stream& s = TheStream();
  for (auto _ : state) {
    for (std::size_t i = 0; i < s.records.size(); ++i) {
      ChainCache cache;
      if (!Validate(s.previous[i], s.records[i], cache)) state.SkipWithError("invalid record");
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(s.records.size()));
}
BENCHMARK(BM_ValidateStreamWithoutCache)->Unit(benchmark::kMillisecond)->Iterations(1);

// The bound: one Ed25519 check of a record-sized message, the part of a record's validation that
// no cache can remove.
void BM_Ed25519VerifyOneRecord(benchmark::State& state) {
  const Stream& s = TheStream();
  const Record& r = s.records.front();
  const std::string message = crypto::canonical(r);
  const std::string& actor = r.capability.Public();
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::verifyCanonical(actor, message, r.signature));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ed25519VerifyOneRecord);

}  // namespace

BENCHMARK_MAIN();
