#pragma once

// Helpers for coordinator tests and benchmarks: one real metadata cluster per binary, coordinator
// nodes in temporary directories, owner keys certified to their authority, and commits planted
// straight into the metadata cluster. Not part of the library.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fsmeta/etcd.h"
#include "fsmeta/testing/etcd_cluster.h"
#include "mesh/authority/coordinator.h"
#include "mesh/peer/peer.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/record/key.h"
#include "mesh/store/store.h"
#include "runtime/runtime.h"

namespace qtb::authority::testing {

// The deadline of one call in a test: long enough for a loaded machine, short enough that a hang
// fails the test rather than the whole run.
inline Context Ctx(std::chrono::seconds s = std::chrono::seconds(30)) {
  return Context().WithTimeout(s);
}

// "ok", or the error's wire code and message. (A reply of the endpoint has its own overload in
// rpc_client.h, which also shows the reply's code.)
template <class T>
std::string Outcome(const Result<T>& r) {
  if (r) return "ok";
  return std::string(record::filesystemErrorCode(r.error())) + ": " + r.error().message;
}

// A runtime, a throwaway PKI and a three-member cluster with mutual TLS, all under one temporary
// directory.
struct ClusterFixture {
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<fsmeta::testing::TempDir> dir;
  std::unique_ptr<fsmeta::testing::Pki> pki;
  std::unique_ptr<fsmeta::testing::EtcdCluster> cluster;

  // Starts everything; options pick the members (a learner is added by the caller).
  static Result<std::unique_ptr<ClusterFixture>> Start(
      fsmeta::testing::EtcdCluster::Options options = {});
  Executor executor() const { return runtime->executor(); }
};

// One coordinator node's identity and storage directory; the store opens in canonical-only
// mode, as a running node's does.
struct NodeIdentity {
  crypto::Key32 seed = crypto::RandomKey();
  std::string id() const { return crypto::publicKey(seed); }
  std::string box() const { return crypto::boxPublic(seed); }
};

// A descriptor listing the nodes (URLs on loopback ports nobody listens on).
record::FilesystemDescriptor DescriptorFor(const std::vector<NodeIdentity>& nodes);

// An owner key of protocol 3 certified to the descriptor, and its certificate.
struct Owner {
  record::Key key;
  record::FilesystemSpec spec;
  const std::string& space() const { return key.capability.Space(); }
};
Owner NewOwner(const record::FilesystemDescriptor& descriptor);

// The owner's signed "initialize" request for its spec.
record::FilesystemRequest InitializeRequest(const Owner& owner, bool importing = false,
                                            std::string input_hash = "");

// A commit of generation g > 1 of the space with no records.
record::FilesystemCommit EmptyCommit(const std::string& space, std::uint64_t generation);

// Writes the log entries of generations from..to (empty commits) and sets the generation key to
// `to`, straight through the client, in transactions of at most 500 puts.
Result<> PlantLog(fsmeta::Client& client, Executor ex, const std::string& space, std::uint64_t from,
                  std::uint64_t to);
// Puts one key (a plain write through the client).
Result<> PutKey(fsmeta::Client& client, Executor ex, const std::string& key,
                const std::string& value);

// Opens a store in dir, canonical-only.
Result<std::unique_ptr<store::Store>> OpenNodeStore(const std::string& dir);

// A coordinator over a node's store, made directly (without a peer).
Result<std::unique_ptr<FilesystemCoordinator>> MakeCoordinator(
    ClusterFixture& fixture, const NodeIdentity& node, store::Store& store,
    const record::FilesystemDescriptor& d, CoordinatorOptions options = {});

// Opens a coordinator peer in root through OpenPeer: identity.key (the node's seed) is written
// first, the network is "disabled" and no background loop runs. The coordinator is made by the
// factory from the descriptor and the fixture's cluster. storage_mode: the node's storage mode.
Result<std::unique_ptr<peer::Peer>> OpenCoordinatorPeer(
    ClusterFixture& fixture, const std::string& root, const NodeIdentity& node,
    FilesystemConfig config, bool durable = true, CoordinatorOptions options = {},
    std::string storage_mode = "mirror");
// The coordinator of a peer opened by OpenCoordinatorPeer.
FilesystemCoordinator& CoordinatorOf(peer::Peer& peer);

}  // namespace qtb::authority::testing
