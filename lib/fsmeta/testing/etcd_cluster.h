#pragma once

// A real etcd cluster for tests: Debian's etcd-server started on free loopback ports with mutual
// TLS, certificates from a throwaway CA made with openssl, and the coordinators' limits
// (--max-txn-ops 8192, --max-request-bytes 14680064). Members are this process's children; they
// are stopped by PID (and die with the process that started them, should it crash).
//
// Thread safety: none; a test drives one cluster from one thread.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "fsmeta/etcd.h"

namespace qtb::fsmeta::testing {

// Runs a program (looked up in PATH) and waits for it; stdout is returned, stderr goes to
// stderr_path (or /dev/null). A non-zero exit fails with the program's name and status.
Result<std::string> RunProgram(const std::vector<std::string>& argv,
                               const std::string& stderr_path = "");

// A throwaway PKI in a directory: a CA, serving certificates for loopback ("IP:127.0.0.1,
// DNS:localhost", usable by any member), a client certificate for the coordinator, and a rogue CA
// with a client certificate of its own for negative tests.
class Pki {
 public:
  static Result<std::unique_ptr<Pki>> Create(std::string dir);

  const std::string& dir() const { return dir_; }
  std::string ca() const { return dir_ + "/ca.pem"; }
  std::string member_cert() const { return dir_ + "/member.pem"; }
  std::string member_key() const { return dir_ + "/member-key.pem"; }
  std::string client_cert() const { return dir_ + "/client.pem"; }
  std::string client_key() const { return dir_ + "/client-key.pem"; }
  std::string rogue_ca() const { return dir_ + "/rogue-ca.pem"; }
  std::string rogue_client_cert() const { return dir_ + "/rogue-client.pem"; }
  std::string rogue_client_key() const { return dir_ + "/rogue-client-key.pem"; }

 private:
  explicit Pki(std::string dir) : dir_(std::move(dir)) {}
  std::string dir_;
};

// A scratch directory removed with everything in it when the object goes away.
class TempDir {
 public:
  static Result<std::unique_ptr<TempDir>> Create(const std::string& prefix);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

class EtcdCluster {
 public:
  struct Options {
    std::string name = "a";  // Names members and the cluster token; unique per PKI directory.
    int members = 3;
    std::chrono::seconds wait{30};  // For the cluster to become healthy.
  };

  // Starts the members in dir (created) and waits until every member answers healthy.
  static Result<std::unique_ptr<EtcdCluster>> Start(const Pki& pki, std::string dir,
                                                    Options options);
  ~EtcdCluster();  // Stop().
  EtcdCluster(const EtcdCluster&) = delete;
  EtcdCluster& operator=(const EtcdCluster&) = delete;

  // Client URLs of the voting members ("https://127.0.0.1:port"), in member order.
  const std::vector<std::string>& endpoints() const { return endpoints_; }
  std::uint64_t cluster_id() const { return cluster_id_; }
  // The client configuration: these endpoints, the CA, the client identity, the pinned ID.
  Config config() const;

  // Adds a learner member and starts it.
  Result<> AddLearner();
  // The "is learner" flag of every member the cluster lists, as etcdctl reports them.
  Result<std::vector<bool>> Learners() const;
  // Suspends (SIGSTOP) or resumes (SIGCONT) voting member i (0-based). Pause returns once every
  // thread of the member has stopped.
  Result<> Pause(int i);
  Result<> Resume(int i);
  // Compacts the key-value history at revision (etcdctl compact, waiting until it is physically
  // done): reads at an older revision fail from then on.
  Result<> Compact(std::int64_t revision);
  // Waits until every voting member answers healthy.
  Result<> WaitHealthy(std::chrono::seconds wait);
  // Resumes and terminates every member by PID (SIGTERM, SIGKILL after 10 s) and reaps it.
  void Stop();

 private:
  struct Member {
    std::string name;
    int client_port = 0;
    int peer_port = 0;
    pid_t pid = -1;
  };

  EtcdCluster(const Pki& pki, std::string dir, Options options)
      : pki_(pki), dir_(std::move(dir)), options_(std::move(options)) {}
  Result<> Launch(Member& member, const std::string& initial_cluster, bool existing);
  std::vector<std::string> Etcdctl(const std::string& endpoints) const;

  const Pki& pki_;
  const std::string dir_;
  const Options options_;
  std::vector<Member> members_;  // Voting members first, then learners.
  std::vector<std::string> endpoints_;
  std::uint64_t cluster_id_ = 0;
};

}  // namespace qtb::fsmeta::testing
