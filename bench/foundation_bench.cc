// Throughput of the crypto wrappers and the exact JSON codec. Compare the 1 MiB figures with
//   openssl speed -evp aes-256-gcm -bytes 1048576
//   openssl speed -evp sha256 -bytes 1048576
#include <benchmark/benchmark.h>

#include "base/json.h"
#include "mesh/record/crypto.h"

namespace {

using namespace qtb;

const Bytes& MiB() {
  static Bytes data(1 << 20, 0x5a);
  return data;
}

void BM_Encrypt1MiB(benchmark::State& state) {
  auto key = record::RandomKey();
  for (auto _ : state) benchmark::DoNotOptimize(record::encrypt(key, MiB(), "chunk:id:0"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_Encrypt1MiB);

void BM_Decrypt1MiB(benchmark::State& state) {
  auto key = record::RandomKey();
  Bytes sealed = record::encrypt(key, MiB(), "chunk:id:0").value();
  for (auto _ : state) benchmark::DoNotOptimize(record::decrypt(key, sealed, "chunk:id:0"));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_Decrypt1MiB);

void BM_Digest1MiB(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(record::digest(MiB()));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(MiB().size()));
}
BENCHMARK(BM_Digest1MiB);

struct Grant {
  std::string id, space, parent, issuer, public_key, box;
  std::vector<std::string> scope, permissions;
  std::string signature;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("space", self.space);
    v("parent", self.parent);
    v("issuer", self.issuer);
    v("public", self.public_key);
    v("box", self.box);
    v("scope", self.scope);
    v("permissions", self.permissions);
    v("signature", self.signature);
  }
};

struct Blob {
  std::string hash;
  std::int64_t size = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("hash", self.hash);
    v("size", self.size);
  }
};

// Shaped like a file record with a two-grant capability and four chunks (about 2 KB).
struct TypicalRecord {
  int version = 2;
  std::vector<Grant> chain;
  std::string id, kind, action;
  std::optional<std::vector<std::string>> path;
  std::string nonce, previous;
  std::int64_t clock = 0;
  std::string payload, plain_hash, name_tag;
  std::vector<Blob> blobs;
  std::string signature;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("capability", self.chain);
    v("id", self.id);
    v("kind", self.kind);
    v("action", self.action);
    v("path", self.path);
    v("nonce", self.nonce);
    v("previous", self.previous, json::kOmitEmpty);
    v("clock", self.clock);
    v("payload", self.payload);
    v("plain_hash", self.plain_hash, json::kOmitEmpty);
    v("name_tag", self.name_tag, json::kOmitEmpty);
    v("blobs", self.blobs, json::kOmitEmpty);
    v("signature", self.signature, json::kOmitEmpty);
  }
};

TypicalRecord MakeRecord() {
  auto seed = record::RandomKey();
  std::string hex = record::digest(std::string_view("x"));
  TypicalRecord r;
  for (int i = 0; i < 2; ++i) {
    Grant g{
        hex, hex, hex, hex, hex, record::boxPublic(seed), {hex, hex}, {"create", "read", "update"},
        ""};
    g.signature = record::sign(seed, g);
    r.chain.push_back(g);
  }
  r.id = "0123abcd-0123-4567-89ab-0123456789ab";
  r.kind = "file";
  r.action = "update";
  r.path = std::vector<std::string>{hex, hex};
  r.nonce = hex;
  r.previous = hex;
  r.clock = 1765000000123456789;
  r.payload = Base64URLEncode(Bytes(300, 7));
  r.name_tag = hex;
  for (int i = 0; i < 4; ++i) r.blobs.push_back(Blob{hex, (1 << 20) + 28});
  r.signature = record::sign(seed, r);
  return r;
}

void BM_SignRecord(benchmark::State& state) {
  auto r = MakeRecord();
  auto seed = record::RandomKey();
  for (auto _ : state) benchmark::DoNotOptimize(record::sign(seed, r));
}
BENCHMARK(BM_SignRecord);

void BM_VerifyRecord(benchmark::State& state) {
  auto r = MakeRecord();
  auto seed = record::RandomKey();
  auto sig = record::sign(seed, r);
  auto pub = record::publicKey(seed);
  for (auto _ : state) benchmark::DoNotOptimize(record::verify(pub, r, sig));
}
BENCHMARK(BM_VerifyRecord);

void BM_JsonWriteRecord(benchmark::State& state) {
  auto r = MakeRecord();
  std::size_t bytes = json::Write(r).size();
  std::string out;
  for (auto _ : state) {
    out.clear();
    json::WriteTo(out, r);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonWriteRecord);

void BM_JsonReadRecord(benchmark::State& state) {
  std::string text = json::Write(MakeRecord());
  for (auto _ : state) benchmark::DoNotOptimize(json::Read<TypicalRecord>(text));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonReadRecord);

void BM_CanonicalRecord(benchmark::State& state) {
  auto r = MakeRecord();
  std::size_t bytes = json::Write(r).size();
  for (auto _ : state) benchmark::DoNotOptimize(json::Canonical(r));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
}
BENCHMARK(BM_CanonicalRecord);

}  // namespace

BENCHMARK_MAIN();
