#pragma once

// Set-up shared by the coordinator benchmarks. They are plain programs on a cluster of their own:
// a step that fails ends the program with its message. Not part of the library.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fsmeta/etcd.h"
#include "mesh/authority/coordinator.h"
#include "mesh/authority/testing/authority_testing.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/store/store.h"

namespace qtb::authority::testing {

// Prints "what: message" to stderr and ends the program with status 1.
[[noreturn]] void Die(const std::string& what, const Error& error);

// The deadline of one benchmark step: generous, so that only a hang reaches it.
inline Context BenchContext() { return Ctx(std::chrono::minutes(5)); }

// A store of its own and a coordinator over it, made directly (without a peer).
struct BenchCoordinator {
  std::unique_ptr<store::Store> store;
  std::unique_ptr<FilesystemCoordinator> coordinator;
};

// A three-member metadata cluster on loopback and an authority of two nodes, A and B, over it.
// Nothing runs for A or B until a benchmark makes a coordinator or opens a peer for them.
struct BenchCluster {
  std::unique_ptr<ClusterFixture> fixture;
  NodeIdentity a, b;
  record::FilesystemDescriptor descriptor;

  static BenchCluster Start();

  Executor executor() const { return fixture->executor(); }
  // The cluster's temporary directory; benchmarks keep their stores below it.
  std::string dir() const { return fixture->dir->path(); }
  // A plain client of the cluster, for baselines that bypass the coordinator.
  std::unique_ptr<fsmeta::Client> RawClient() const;
  // node's coordinator over a fresh store in dir()/name.
  BenchCoordinator Coordinator(const NodeIdentity& node, const std::string& name);
  // Certifies owner's space through c.
  void Register(FilesystemCoordinator& c, const Owner& owner);
  // A new owner, its space certified through c.
  Owner NewSpace(FilesystemCoordinator& c);
};

// The baseline of the commit benchmarks: raw transactions of the metadata client shaped like one
// space's commits, on a key set of their own under the space's prefix. Each compares the MOD of a
// generation key, VERSION 0 of a new request key and, by value, every staged receipt of the
// commit's new chunks; and puts a log entry, the generation and the stored receipt, of the sizes
// given.
struct RawCommits {
  std::string space;
  std::vector<std::string> request_ids;  // One per transaction.
  std::vector<std::string> log_values, receipt_values;
  // The staged receipts each transaction compares (one per copy of each new chunk): their values.
  // Written once before the first transaction under keys of their own.
  std::vector<std::string> staged_receipts;
};

// Runs w's transactions one after another through client; the first failure ends the program.
void RunRaw(ClusterFixture& fx, fsmeta::Client& client, const RawCommits& w);

}  // namespace qtb::authority::testing
