/*
 * Sets up what authority tests run against and gives them shortcuts past the normal write path. A
 * ClusterFixture comes first, since it holds the runtime and the etcd cluster that the coordinator
 * helpers use. Tests then build descriptors, owners and signed requests in memory, or write log
 * records straight to the metadata store. A coordinator is reached in two ways: created directly
 * over an open store, or opened inside a whole peer and then fetched from it.
 */
#include "mesh/authority/testing/authority_testing.h"

#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "mesh/authority/adapter/peer_coordinator.h"
#include "mesh/authority/layout.h"
#include "mesh/record/testing/filesystem_testing.h"
#include "runtime/testing/block_on.h"

namespace qtb::authority::testing {

// The steps depend on each other: the PKI is written under the temporary directory, and the
// cluster needs both the PKI and a data path there. An early return destroys the partly filled
// fixture along with whatever it already owns.
Result<std::unique_ptr<ClusterFixture>> ClusterFixture::Start(
    fsmeta::testing::EtcdCluster::Options options) {
  auto fixture = std::make_unique<ClusterFixture>();
  fixture->runtime =
      std::make_unique<Runtime>(Runtime::Options{.io_threads = 4, .blocking_threads = 4});
  auto dir = fsmeta::testing::TempDir::Create("qtb-authority");
  if (!dir) return Fail(dir.error());
  fixture->dir = std::move(*dir);
  auto pki = fsmeta::testing::Pki::Create(fixture->dir->path() + "/pki");
  if (!pki) return Fail(pki.error());
  fixture->pki = std::move(*pki);
  auto cluster = fsmeta::testing::EtcdCluster::Start(
      *fixture->pki, fixture->dir->path() + "/" + options.name, options);
  if (!cluster) return Fail(cluster.error());
  fixture->cluster = std::move(*cluster);
  return fixture;
}

// Ports follow list position, so three nodes get 1, 2 and 3. The cluster id is the same for every
// descriptor, and copies is 2 however many nodes are given.
record::FilesystemDescriptor DescriptorFor(const std::vector<NodeIdentity>& nodes) {
  record::FilesystemDescriptor d;
  d.cluster_id = crypto::digest(std::string_view("metadata cluster"));
  d.nodes.emplace();
  int port = 1;
  for (const auto& n : nodes) {
    d.nodes->push_back(
        record::FilesystemNode{n.id(), "http://127.0.0.1:" + std::to_string(port++), n.box()});
  }
  d.copies = 2;
  return d;
}

Owner NewOwner(const record::FilesystemDescriptor& descriptor) {
  Owner owner;
  owner.key = record::WithFilesystemAuthority(record::NewKey({}), json::Write(descriptor)).value();
  // The spec is parsed back from the key's own text, so the two agree.
  owner.spec = json::Read<record::FilesystemSpec>(owner.key.filesystem.text).value();
  return owner;
}

record::FilesystemRequest InitializeRequest(const Owner& owner, bool importing,
                                            std::string input_hash) {
  record::FilesystemRequest r;
  // A random id makes two calls with equal arguments distinct requests.
  r.id = crypto::digest(crypto::RandomKey());
  r.operation = "initialize";
  r.capability = owner.key.capability;
  r.input_hash = std::move(input_hash);
  r.arguments.text = "{\"spec\":" + json::Write(owner.spec) +
                     ",\"importing\":" + (importing ? "true" : "false") + "}";
  // Signing comes last because the signature is computed over the request; a field changed
  // afterwards would not be covered.
  r.signature = crypto::sign(record::testing::SeedOf(owner.key), r);
  return r;
}

record::FilesystemCommit EmptyCommit(const std::string& space, std::uint64_t generation) {
  record::FilesystemCommit c;
  c.space = space;
  c.generation = generation;
  // Both values depend on the generation alone, so replanting a generation gives the same commit,
  // and two spaces share ids at equal generations.
  c.request_id = crypto::digest(std::string_view("request " + std::to_string(generation)));
  c.request_hash = crypto::digest(std::string_view("hash " + std::to_string(generation)));
  // Engages the optional lists, leaving them present but empty rather than absent.
  c.records.emplace();
  c.heads.emplace();
  return c;
}

// Writes generations from through to, both inclusive, in several transactions. For 1 to 1200 these
// carry 500, 500 and 201 puts, the last being 200 log records plus the generation key. If a batch
// fails, earlier batches stay written.
Result<> PlantLog(fsmeta::Client& client, Executor ex, const std::string& space, std::uint64_t from,
                  std::uint64_t to) {
  std::vector<fsmeta::Put> puts;
  auto flush = [&]() -> Result<> {
    if (puts.empty()) return {};
    auto r = qtb::testing::BoundedBlockOn(ex, client.Txn(Ctx(), {}, std::move(puts), {}));
    // The vector was moved from, so clearing it gives a known empty state for the next batch.
    puts.clear();
    if (!r) return Fail(r.error());
    return {};
  };
  for (std::uint64_t g = from; g <= to; ++g) {
    puts.push_back(
        fsmeta::Put{ToBytes(LogKey(space, g)), ToBytes(json::Write(EmptyCommit(space, g))), 0});
    if (puts.size() == 500) {
      if (auto r = flush(); !r) return r;
    }
  }
  // The generation key goes in the final transaction, so it never names records that are not yet
  // written. When from exceeds to, it is the only put.
  puts.push_back(fsmeta::Put{ToBytes(GenerationKey(space)), ToBytes(GenerationText(to)), 0});
  return flush();
}

Result<> PutKey(fsmeta::Client& client, Executor ex, const std::string& key,
                const std::string& value) {
  auto r = qtb::testing::BoundedBlockOn(
      ex, client.Txn(Ctx(), {}, {fsmeta::Put{ToBytes(key), ToBytes(value), 0}}, {}));
  if (!r) return Fail(r.error());
  return {};
}

Result<std::unique_ptr<store::Store>> OpenNodeStore(const std::string& dir) {
  auto store = store::OpenStore(dir, 0);
  if (!store) return store;
  (*store)->SetRequireCanonical(true);
  (*store)->RebuildDerived();
  return store;
}

Result<std::unique_ptr<FilesystemCoordinator>> MakeCoordinator(
    ClusterFixture& fixture, const NodeIdentity& node, store::Store& store,
    const record::FilesystemDescriptor& d, CoordinatorOptions options) {
  Host host;
  // The host gets only a pointer, so the caller keeps ownership of the store.
  host.store = &store;
  host.id = node.id();
  host.seed = node.seed;
  host.durable = true;
  host.executor = fixture.executor();
  host.blocking = &fixture.runtime->blocking();
  FilesystemConfig config{d, fixture.cluster->config()};
  return qtb::testing::BoundedBlockOn(fixture.executor(),
                                      FilesystemCoordinator::Create(host, config, options));
}

Result<std::unique_ptr<peer::Peer>> OpenCoordinatorPeer(
    ClusterFixture& fixture, const std::string& root, const NodeIdentity& node,
    FilesystemConfig config, bool durable, CoordinatorOptions options, std::string storage_mode) {
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (ec) return Fail("create " + root + ": " + ec.message());
  {
    // The inner scope closes the stream, so the seed is flushed to the file before OpenPeer runs
    // on this root.
    std::ofstream out(root + "/identity.key", std::ios::binary);
    out.write(reinterpret_cast<const char*>(node.seed.data()),
              static_cast<std::streamsize>(node.seed.size()));
    if (!out) return Fail("write " + root + "/identity.key");
  }
  peer::PeerConfig pc;
  pc.root = root;
  pc.durable = durable;
  // Coordinators must admit every chunk staged to them: "mirror" (see CoordinatorFactoryFor).
  pc.storage_mode = std::move(storage_mode);
  pc.network = meshnet::Policy{"disabled", "", std::nullopt};
  pc.coordinator = CoordinatorFactoryFor(std::move(config), options);
  return peer::OpenPeer(std::move(pc),
                        peer::PeerEnv{fixture.executor(), &fixture.runtime->blocking()});
}

// The cast is unchecked: the peer must have been opened with a PeerCoordinator, as
// OpenCoordinatorPeer arranges through its factory.
FilesystemCoordinator& CoordinatorOf(peer::Peer& peer) {
  return static_cast<PeerCoordinator*>(peer.coordinator())->coordinator();
}

}  // namespace qtb::authority::testing
