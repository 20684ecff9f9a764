// A file's content through the space client on one node, no network, each figure beside its
// baseline in the same run; 5 runs (or argv[1]) of 512 MiB (or argv[2] MiB) of random bytes,
// median and range:
//  - PrepareFile (read, digest, encrypt, stage, sign, pin, store) in MB/s of content, with its
//    phases, beside the same bytes through SHA-256 on one thread while eight threads encrypt
//    pieces, name them and hand them to PutBlob of another store (no staging, no record);
//  - a warm read of the stored file through the file reader (4 MiB reads, the digest checked
//    apart) beside the chunks read in place (UncheckedChunk, as the reader reads them) and
//    decrypted one after another.
// The stores live under $TMPDIR (run it with TMPDIR in the build directory: two copies of the
// content are written per run, then removed).
//
//   TMPDIR=$PWD build/release/lib/mesh/space/file_bench [runs] [MiB]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/testing/series.h"
#include "mesh/peer/peer.h"
#include "mesh/record/key.h"
#include "mesh/space/chunks.h"
#include "mesh/space/client.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/testing/upload_baseline.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/testing/block_on.h"

namespace qtb::space {
namespace {

using Clock = std::chrono::steady_clock;
using qtb::testing::Series;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <class T>
T Must(Result<T> r, const char* what) {
  if (!r) Fatal(std::string(what) + ": " + r.error().message);
  return std::move(*r);
}
void MustOk(const Result<>& r, const char* what) {
  if (!r) Fatal(std::string(what) + ": " + r.error().message);
}

// Hands out views of content held in memory, 1 MiB at most per read.
class MemorySource : public http::BodySource {
 public:
  explicit MemorySource(const std::string& data) : data_(data) {}
  std::optional<std::uint64_t> Size() const override { return data_.size(); }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), data_.size() - at_, std::size_t{1} << 20});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    co_return n;
  }

 private:
  const std::string& data_;
  std::size_t at_ = 0;
};

int Run(int runs, std::int64_t mib) {
  Runtime rt(Runtime::Options{
      4, std::getenv("QTB_BLOCKING") ? std::atoi(std::getenv("QTB_BLOCKING")) : 4});
  store::testdir::TestDir dir;
  peer::PeerConfig config;
  config.root = dir / "node";
  auto peer = Must(peer::OpenPeer(config, peer::PeerEnv{rt.executor(), &rt.blocking()}), "peer");
  auto env = Must(ClientEnv::Make(rt.executor()), "environment");
  const auto space = store::testing::NewCertifiedSpace();
  auto client = Must(
      qtb::testing::BoundedBlockOn(rt.executor(), NewClient(*peer, record::Encode(space.key), env)),
      "client");
  const Item root =
      Must(qtb::testing::BoundedBlockOn(rt.executor(), client->View(Context(), false)), "view")
          .root;

  std::string content(static_cast<std::size_t>(mib) << 20, '\0');
  crypto::RandomBytes(
      std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(content.data()), content.size()));
  const std::string expected = crypto::digest(std::string_view(content));
  const double mb = static_cast<double>(content.size()) / 1e6;

  Series upload, upload_base, upload_ratio, read, read_base, read_ratio;
  Series read_encrypt, sign, stores;
  for (int run = 0; run < runs; ++run) {
    UploadTimings timings;
    PrepareOptions options;
    options.timings = &timings;
    auto start = Clock::now();
    const Item item =
        Must(qtb::testing::BoundedBlockOn(
                 rt.executor(),
                 client->PrepareFile(Context(), root, std::nullopt, "f" + std::to_string(run),
                                     std::make_shared<MemorySource>(content), "", options),
                 std::chrono::minutes(10)),
             "prepare");
    const double up = mb / Seconds(Clock::now() - start);
    if (item.entry().hash != expected) Fatal("the prepared digest differs");
    read_encrypt.Add(std::chrono::duration<double, std::milli>(timings.read_encrypt).count());
    sign.Add(std::chrono::duration<double, std::milli>(timings.sign).count());
    stores.Add(std::chrono::duration<double, std::milli>(timings.store).count());

    double base = 0;
    {
      store::testdir::TestDir other;
      auto baseline_store = Must(store::OpenStore(other.path(), 0), "baseline store");
      base = mb / testing::BaselineUpload(content, *baseline_store);
    }
    upload.Add(up);
    upload_base.Add(base);
    upload_ratio.Add(100 * up / base);

    // Warm read through the reader, the digest checked apart.
    auto reader = Must(client->NewFileReader(Context(), item), "reader");
    std::string out(static_cast<std::size_t>(4) << 20, '\0');
    crypto::Sha256Stream digest;
    start = Clock::now();
    double hashing = 0;
    for (;;) {
      const std::size_t n =
          Must(qtb::testing::BoundedBlockOn(rt.executor(), reader->Read(out)), "read");
      if (n == 0) break;
      const auto h = Clock::now();
      digest.Update(AsBytes(std::string_view(out.data(), n)));
      hashing += Seconds(Clock::now() - h);
    }
    const double warm = mb / (Seconds(Clock::now() - start) - hashing);
    if (HexEncode(ByteView(digest.Finish())) != expected) Fatal("the read digest differs");

    // Baseline: the chunks read in place and decrypted one after another.
    const crypto::Key32 key = *CheckManifest(item.rec(), item.entry());
    start = Clock::now();
    Bytes plain;
    for (std::size_t i = 0; i < item.rec().blobs.size(); ++i) {
      const auto& b = item.rec().blobs[i];
      Bytes raw = Must(peer->store().UncheckedChunk(b.hash, b.size), "read in place");
      plain.resize(raw.size() - kChunkOverhead);
      MustOk(
          crypto::decryptInto(key, raw, ChunkAAD(item.id(), static_cast<std::int64_t>(i)), plain),
          "decrypt");
    }
    const double warm_base = mb / Seconds(Clock::now() - start);
    read.Add(warm);
    read_base.Add(warm_base);
    read_ratio.Add(100 * warm / warm_base);

    // Drop the chunks so that the runs do not pile up on disk.
    MustOk(peer->store().Pin(item.rec().blobs, false), "unpin");
    for (const auto& b : item.rec().blobs) (void)peer->store().removeBlob(b.hash);
    std::fprintf(stderr, "run %d: upload %.0f MB/s (baseline %.0f), warm read %.0f MB/s (%.0f)\n",
                 run + 1, up, base, warm, warm_base);
  }
  std::printf("file_bench: %lld MiB, %d runs, runtime 4 I/O + 4 blocking threads\n",
              static_cast<long long>(mib), runs);
  std::printf("  PrepareFile            %s\n", upload.Text("MB/s").c_str());
  std::printf("    baseline (a)         %s\n", upload_base.Text("MB/s").c_str());
  std::printf("    share of baseline    %s\n", upload_ratio.Text("%").c_str());
  std::printf("    read+encrypt+stage   %s\n", read_encrypt.Text("ms").c_str());
  std::printf("    entry+sign           %s\n", sign.Text("ms", 2).c_str());
  std::printf("    pin+store            %s\n", stores.Text("ms").c_str());
  std::printf("  warm read (reader)     %s\n", read.Text("MB/s").c_str());
  std::printf("    in-place+decrypt     %s\n", read_base.Text("MB/s").c_str());
  std::printf("    share of baseline    %s\n", read_ratio.Text("%").c_str());
  client.reset();
  qtb::testing::BoundedBlockOn(rt.executor(), peer->Close());
  return 0;
}

}  // namespace
}  // namespace qtb::space

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const long long mib = argc > 2 ? std::atoll(argv[2]) : 512;
  return qtb::space::Run(runs < 1 ? 1 : runs, mib < 1 ? 1 : mib);
}
