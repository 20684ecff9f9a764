/*
 * Sets up the coordinator benchmarks and runs their raw baseline. Starting the cluster also fixes
 * the descriptor of its two nodes; coordinators are then made over stores below the cluster's
 * directory, and spaces are registered through one of them. The raw baseline goes past the
 * coordinator and sends its own compare-and-put transactions, each tied to the revision the
 * previous one returned. A step that fails ends the process through Die, so callers get plain
 * values and no Result.
 */
#include "mesh/authority/testing/bench_setup.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "mesh/authority/layout.h"

namespace qtb::authority::testing {

void Die(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message.c_str());
  std::exit(1);
}

BenchCluster BenchCluster::Start() {
  auto fixture = ClusterFixture::Start();
  if (!fixture) Die("start the metadata cluster", fixture.error());
  // Constructing the cluster draws the random seeds of a and b, so the descriptor must be built
  // from this object's nodes; another BenchCluster would have other ids.
  BenchCluster cluster;
  cluster.fixture = std::move(*fixture);
  cluster.descriptor = DescriptorFor({cluster.a, cluster.b});
  return cluster;
}

std::unique_ptr<fsmeta::Client> BenchCluster::RawClient() const {
  auto client = fsmeta::Client::New(fixture->cluster->config(), executor());
  if (!client) Die("client", client.error());
  return std::move(*client);
}

BenchCoordinator BenchCluster::Coordinator(const NodeIdentity& node, const std::string& name) {
  auto store = OpenNodeStore(dir() + "/" + name);
  if (!store) Die("open store", store.error());
  auto coordinator = MakeCoordinator(*fixture, node, **store, descriptor);
  if (!coordinator) Die("make coordinator", coordinator.error());
  // Moving the unique_ptr leaves the Store object where it is, so references to it stay good.
  // BenchCoordinator declares the store first, so it is destroyed after the coordinator.
  return BenchCoordinator{std::move(*store), std::move(*coordinator)};
}

void BenchCluster::Register(FilesystemCoordinator& c, const Owner& owner) {
  auto registered = BlockOn(
      executor(), c.Initialize(BenchContext(), InitializeRequest(owner), owner.spec, false));
  if (!registered) Die("register", registered.error());
}

Owner BenchCluster::NewSpace(FilesystemCoordinator& c) {
  Owner owner = NewOwner(descriptor);
  Register(c, owner);
  return owner;
}

void RunRaw(ClusterFixture& fx, fsmeta::Client& client, const RawCommits& w) {
  const std::string generation_key = GenerationKey(w.space) + "-raw";
  // This first write has no compares, so it resets the generation to 1 even when the key is left
  // from an earlier run. The request IDs must still be new to the space.
  std::vector<fsmeta::Put> first = {
      fsmeta::Put{ToBytes(generation_key), ToBytes(GenerationText(1)), 0}};
  std::vector<fsmeta::Compare> receipts;
  for (std::size_t i = 0; i < w.staged_receipts.size(); ++i) {
    const std::string key = SpacePrefix(w.space) + "raw-receipts/" + std::to_string(i);
    first.push_back(fsmeta::Put{ToBytes(key), ToBytes(w.staged_receipts[i]), 0});
    receipts.push_back(fsmeta::Compare{ToBytes(key), "VALUE", ToBytes(w.staged_receipts[i]), 0});
  }
  auto head = BlockOn(fx.executor(), client.Txn(BenchContext(), {}, std::move(first), {}));
  if (!head) Die("raw start", head.error());
  std::int64_t revision = head->header.revision;
  for (std::size_t i = 0; i < w.request_ids.size(); ++i) {
    // Generation 1 was written above, so request 0 commits generation 2, request 1 generation 3,
    // and so on. log_values and receipt_values are read at the same index and need an element for
    // each request.
    const std::uint64_t g = 2 + i;
    const std::string request_key = SpacePrefix(w.space) + "raw-requests/" + w.request_ids[i];
    std::vector<fsmeta::Compare> compares = receipts;
    // The generation key must still be at the revision of the previous transaction, which chains
    // the commits: a write to that key from elsewhere makes the next one fail.
    compares.push_back(fsmeta::Compare{ToBytes(generation_key), "MOD", {}, revision});
    compares.push_back(fsmeta::Compare{ToBytes(request_key), "VERSION", {}, 0});
    std::vector<fsmeta::Put> puts = {
        fsmeta::Put{ToBytes(SpacePrefix(w.space) + "raw-log/" + std::to_string(g)),
                    ToBytes(w.log_values[i]), 0},
        fsmeta::Put{ToBytes(generation_key), ToBytes(GenerationText(g)), 0},
        fsmeta::Put{ToBytes(request_key), ToBytes(w.receipt_values[i]), 0},
    };
    auto done = BlockOn(fx.executor(),
                        client.Txn(BenchContext(), std::move(compares), std::move(puts), {}));
    // A transaction that was answered but whose compares did not hold carries no error of its own,
    // so it is reported as "refused".
    if (!done || !done->succeeded) Die("raw txn", done ? Error::Plain("refused") : done.error());
    revision = done->header.revision;
  }
}

}  // namespace qtb::authority::testing
