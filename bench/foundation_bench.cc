// Throughput of the crypto wrappers and the exact JSON codec. Compare the 1 MiB figures with
//   openssl speed -evp aes-256-gcm -bytes 1048576
//   openssl speed -evp sha256 -bytes 1048576
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "crypto/crypto.h"
#include "mesh/record/testing/record_testing.h"

namespace {

using namespace qtb;

// The input shared by the crypto benchmarks: 1 << 20 = 1,048,576 bytes, built on the first call
// and kept until exit. Later calls only return the reference, so calling it inside a timed loop
// adds next to nothing.
const Bytes& MiB() {
  static Bytes data(1 << 20, 0x5a);
  return data;
}

void BM_Encrypt1MiB(benchmark::State& state) {
  auto key = crypto::RandomKey();
  // A fresh result is returned on each pass, so its allocation is part of the measured time.
  // DoNotOptimize keeps the compiler from dropping a call whose result is otherwise unused.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::encrypt(key, MiB(), "chunk:id:0"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_Encrypt1MiB);

void BM_Decrypt1MiB(benchmark::State& state) {
  auto key = crypto::RandomKey();
  // Sealing happens once, before the loop, so that only decryption is timed. The loop must repeat
  // the key and the string given here.
  Bytes sealed = crypto::encrypt(key, MiB(), "chunk:id:0").value();
  for (auto _ : state) benchmark::DoNotOptimize(crypto::decrypt(key, sealed, "chunk:id:0"));
  // The rate counts the plaintext, not the longer sealed text, so it compares directly with the
  // encryption figure.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_Decrypt1MiB);

// The same into a reused buffer: the wrapper's own cost without allocating and zeroing 1 MiB.
void BM_EncryptInto1MiB(benchmark::State& state) {
  auto key = crypto::RandomKey();
  // The output needs 28 bytes more than the input: 1,048,576 + 28 = 1,048,604, the same sum as the
  // blob sizes in MakeRecord.
  Bytes out(MiB().size() + 28);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::encryptInto(key, MiB(), "chunk:id:0", out));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_EncryptInto1MiB);

void BM_DecryptInto1MiB(benchmark::State& state) {
  auto key = crypto::RandomKey();
  Bytes sealed = crypto::encrypt(key, MiB(), "chunk:id:0").value();
  // Going the other way, the buffer has the plaintext size, without the extra 28 bytes.
  Bytes out(MiB().size());
  for (auto _ : state)
    benchmark::DoNotOptimize(crypto::decryptInto(key, sealed, "chunk:id:0", out));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_DecryptInto1MiB);

void BM_Digest1MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(crypto::digest(MiB()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_Digest1MiB);

// A file record of four chunks under a two-grant capability (about 2.7 KB of JSON).
record::Record MakeRecord() {
  using namespace record::testing;
  record::Key owner = record::NewKey({});
  std::string folder = FolderID();
  record::Key member = Delegate(Delegate(owner, {folder}, record::AllPermissions()), {folder});
  record::Record r = NewFile(member, {folder});
  // Drops whatever blobs NewFile supplied, so the record ends up with exactly four.
  r.blobs.clear();
  for (int i = 0; i < 4; ++i) r.blobs.push_back(record::Blob{FolderID(), (1 << 20) + 28});
  // Must follow the last change to the record, so that it covers the new blobs.
  Resign(r, member);
  return r;
}

void BM_SignRecord(benchmark::State& state) {
  auto r = MakeRecord();
  auto seed = crypto::RandomKey();
  // The record itself is passed, not bytes prepared beforehand, so any conversion inside sign is
  // timed too.
  for (auto _ : state) benchmark::DoNotOptimize(crypto::sign(seed, r));
}
BENCHMARK(BM_SignRecord);

void BM_VerifyRecord(benchmark::State& state) {
  auto r = MakeRecord();
  auto seed = crypto::RandomKey();
  // Signature and public key come from the same seed and the record stays unchanged, so the loop
  // times a matching signature rather than a refusal.
  auto sig = crypto::sign(seed, r);
  auto pub = crypto::publicKey(seed);
  for (auto _ : state) benchmark::DoNotOptimize(crypto::verify(pub, r, sig));
}
BENCHMARK(BM_VerifyRecord);

void BM_JsonWriteRecord(benchmark::State& state) {
  auto r = MakeRecord();
  std::size_t bytes = json::Write(r).size();
  std::string out;
  for (auto _ : state) {
    // clear keeps the string's capacity, so passes after the first write into storage that is
    // already large enough.
    out.clear();
    json::WriteTo(out, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonWriteRecord);

void BM_JsonReadRecord(benchmark::State& state) {
  std::string text = json::Write(MakeRecord());
  for (auto _ : state) benchmark::DoNotOptimize(json::Read<record::Record>(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonReadRecord);

void BM_CanonicalRecord(benchmark::State& state) {
  auto r = MakeRecord();
  // The rate is based on the length of the json::Write text, not of the canonical form, so it uses
  // the same byte count as BM_JsonWriteRecord.
  std::size_t bytes = json::Write(r).size();
  for (auto _ : state) benchmark::DoNotOptimize(json::Canonical(r));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CanonicalRecord);

}  // namespace

BENCHMARK_MAIN();
