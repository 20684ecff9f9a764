#include "mesh/authority/testing/bench_setup.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace qtb::authority::testing {

void Die(const std::string& what, const Error& error) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), error.message.c_str());
  std::exit(1);
}

BenchCluster BenchCluster::Start() {
  auto fixture = ClusterFixture::Start();
  if (!fixture) Die("start the metadata cluster", fixture.error());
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

}  // namespace qtb::authority::testing
