#pragma once

// A stand-in for the filesystem coordinator, for tests of the peer's coordinator duties without
// a metadata cluster: its descriptor names the test peer, its catch-up of a space applies the
// commits a test scripted, and it notes every catch-up asked of it. Also a small generator of a
// canonical fixture (a certified space with signed file records and their commits) for it to
// serve. Not part of the library.

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync.h"
#include "http/router.h"
#include "mesh/peer/coordinator.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"

namespace qtb::peer::testing {

// What the double does and saw; shared between the test and the double.
struct CoordinatorScript {
  Mutex mu;
  // Space ID to the commits a catch-up of that space may apply, in generation order.
  std::map<std::string, std::vector<record::FilesystemCommit>> commits GUARDED_BY(mu);
  // The spaces each catch-up was asked for, in order.
  std::vector<std::string> calls GUARDED_BY(mu);
  // When set, every catch-up fails (after noting the call).
  bool fail GUARDED_BY(mu) = false;

  std::vector<std::string> Calls() {
    MutexLock lock(&mu);
    return calls;
  }
};

class CoordinatorDouble final : public Coordinator {
 public:
  CoordinatorDouble(Peer& peer, record::FilesystemDescriptor descriptor,
                    std::shared_ptr<CoordinatorScript> script)
      : peer_(peer), descriptor_(std::move(descriptor)), script_(std::move(script)) {}

  const record::FilesystemDescriptor& Descriptor() const override { return descriptor_; }

  http::Route FilesystemRoute(const http::Request&) override {
    return http::MakeRoute(
        [](http::Request) -> Task<http::Response> {
          co_return DetailAnswer(503, "filesystem authority is not configured");
        },
        http::RouteOptions{});
  }

  Task<Result<std::uint64_t>> Sync(Context ctx, std::string space) override {
    if (auto ok = ctx.Check(); !ok) co_return Fail(std::move(ok.error()));
    auto apply = [this, &space]() -> Result<std::uint64_t> {
      std::vector<record::FilesystemCommit> commits;
      {
        MutexLock lock(&script_->mu);
        script_->calls.push_back(space);
        if (script_->fail) return Fail(Code::kUnavailable, "metadata cluster unavailable");
        commits = script_->commits[space];
      }
      for (const auto& commit : commits) {
        if (commit.generation <= peer_.store().CanonicalGeneration(space)) continue;
        if (auto ok = peer_.store().ApplyCanonical(commit); !ok) return Fail(std::move(ok.error()));
      }
      return peer_.store().CanonicalGeneration(space);
    };
    co_return co_await RunBlocking(peer_.blocking(), apply);
  }

  void CloseIdleConnections() override {}

 private:
  Peer& peer_;
  const record::FilesystemDescriptor descriptor_;
  const std::shared_ptr<CoordinatorScript> script_;
};

// The factory installing the double on the peer being opened.
inline CoordinatorFactory DoubleFactory(record::FilesystemDescriptor descriptor,
                                        std::shared_ptr<CoordinatorScript> script) {
  return [descriptor = std::move(descriptor),
          script = std::move(script)](Peer& peer) -> Result<std::unique_ptr<Coordinator>> {
    return std::unique_ptr<Coordinator>(new CoordinatorDouble(peer, descriptor, script));
  };
}

// A canonical fixture: an authority of two coordinators (the first to be the test peer, its seed
// to be written as the peer's identity first), a space certified to it, and file records
// committed in generations of at most per_commit records each.
struct CatalogFixture {
  record::testing::Coordinator self;
  record::testing::Coordinator other;
  record::FilesystemDescriptor descriptor;
  store::testing::CertifiedSpace space;
  std::vector<record::Record> files;
  std::vector<record::FilesystemCommit> commits;

  const std::string& space_id() const { return space.key.capability.Space(); }
};

// A fixture whose file records list the given chunks, one record per entry of file_chunks, in
// that order. self_seed, when given, is the seed of the first coordinator. node_ids, when not
// empty, are the descriptor's nodes after the first (peers that are no coordinators, their box
// keys made up), in place of a made-up second coordinator.
inline CatalogFixture MakeFixtureOf(const std::vector<std::vector<record::Blob>>& file_chunks,
                                    std::size_t per_commit = record::kMaxFilesystemRecords,
                                    const crypto::Key32* self_seed = nullptr,
                                    const std::vector<std::string>& node_ids = {}) {
  using namespace record::testing;
  CatalogFixture f;
  f.self = NewCoordinator("https://127.0.0.1:1");
  if (self_seed) {
    f.self.seed = *self_seed;
    f.self.node.id = crypto::publicKey(f.self.seed);
    f.self.node.box = crypto::boxPublic(f.self.seed);
  }
  f.other = NewCoordinator("https://127.0.0.1:2");
  std::vector<record::testing::Coordinator> nodes = {f.self};
  if (node_ids.empty()) nodes.push_back(f.other);
  for (const auto& id : node_ids) {
    record::testing::Coordinator named =
        NewCoordinator("https://127.0.0.1:" + std::to_string(nodes.size() + 1));
    named.node.id = id;
    nodes.push_back(std::move(named));
  }
  f.descriptor = DescriptorOf(nodes);
  f.space = store::testing::NewCertifiedSpace(f.descriptor);
  const std::size_t files = file_chunks.size();
  for (const auto& chunks : file_chunks) {
    record::Record r = NewFile(f.space.key);
    r.blobs = chunks;
    Resign(r, f.space.key);
    f.files.push_back(std::move(r));
  }
  std::uint64_t generation = 1;
  for (std::size_t start = 0; start < files || generation == 1; start += per_commit) {
    const std::size_t end = std::min(files, start + per_commit);
    std::vector<record::Record> part(f.files.begin() + static_cast<std::ptrdiff_t>(start),
                                     f.files.begin() + static_cast<std::ptrdiff_t>(end));
    auto heads = store::testing::HeadsOf(part);
    f.commits.push_back(store::testing::Commit(f.space, generation++, std::move(part), heads));
    if (end >= files) break;
  }
  return f;
}

// One chunk list per file, for files files: the first held.size() files list one of the held
// chunks each, the rest one made-up chunk of 1028 bytes that nobody stores.
inline std::vector<std::vector<record::Blob>> OneChunkPerFile(const std::vector<record::Blob>& held,
                                                              std::size_t files) {
  std::vector<std::vector<record::Blob>> out;
  out.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    out.push_back(
        {i < held.size() ? held[i] : record::Blob{crypto::digest(crypto::RandomKey()), 1028}});
  }
  return out;
}

// A fixture of files records, each listing one chunk of chunk_size stored bytes (the chunks
// themselves are not made). self_seed, when given, is the seed of the first coordinator.
inline CatalogFixture MakeCatalogFixture(std::size_t files,
                                         std::size_t per_commit = record::kMaxFilesystemRecords,
                                         std::int64_t chunk_size = 1028,
                                         const crypto::Key32* self_seed = nullptr) {
  std::vector<std::vector<record::Blob>> file_chunks;
  file_chunks.reserve(files);
  for (std::size_t i = 0; i < files; ++i) {
    file_chunks.push_back({record::Blob{crypto::digest(crypto::RandomKey()), chunk_size}});
  }
  return MakeFixtureOf(file_chunks, per_commit, self_seed);
}

// Writes the seed as the peer identity of the storage directory root.
inline void WriteIdentity(const std::string& root, const crypto::Key32& seed) {
  std::filesystem::create_directories(root);
  store::testdir::WriteAll(root + "/" + std::string(kIdentityFile),
                           std::string(reinterpret_cast<const char*>(seed.data()), seed.size()));
}

}  // namespace qtb::peer::testing
