#pragma once

// The end-to-end fixture of space client tests: the binary's metadata cluster (three etcd
// members with mutual TLS, through authority::testing::ClusterEnvironment), two (or more)
// coordinator processes (qtb-testpeer, durable, "mirror", relays off, no discovery or loop) each
// on a port picked first, an in-process CoordinatorProxy before each, a descriptor naming the
// proxies, a new owner key per test, and a client node in-process (not durable, network
// "disabled", no loop). Coordinators are killed, paused, resumed and restarted on their own port;
// TearDown resumes whatever a test left paused. Not part of the library.
//
// Node mode (NodeMode() true): the coordinators are the node program itself, quintarbloom-mesh
// --store-only --storage-mode mirror --filesystem-config F, each with its own storage directory,
// client configuration, connection file and temporary HOME, relays off (QTB_RELAY_URLS=off),
// network "disabled", no LAN discovery, its port picked first for --listen and --url; it is ready
// once its connection record names it. Client nodes (StartClientNode) are quintarbloom-mesh
// processes too. Fixtures whose coordinators need the test peer's own flags (a request log, a
// shorter operation deadline) stay out of node mode.
//
// Register the cluster in each binary at namespace scope:
//   const auto* const kCluster =
//       ::testing::AddGlobalTestEnvironment(new authority::testing::ClusterEnvironment());

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mesh/peer/peer.h"
#include "mesh/space/client.h"
#include "tests/authority/process_fixture.h"
#include "tests/space/testing/coordinator_proxy.h"

namespace qtb::space::testing {

class SpaceFixture : public authority::testing::CoordinatorProcess {
 protected:
  // One coordinator process and the proxy before it.
  struct Coordinator {
    authority::testing::NodeIdentity id;
    int port = 0;
    Node node;
    std::unique_ptr<CoordinatorProxy> proxy;
    std::string request_log;
    bool paused = false;
  };

  void SetUp() override;
  void TearDown() override;

  // How many coordinators run; a fixture asks for a spare by overriding.
  virtual int CoordinatorCount() const { return 2; }
  // Flags added to every coordinator's command line (fault tests pass --operation-deadline).
  virtual std::vector<std::string> CoordinatorFlags() const { return {}; }
  // The client node's network policy; none: "disabled".
  virtual std::optional<meshnet::Policy> ClientNetwork() const { return std::nullopt; }
  // Bounds of the client environment; tests that wait out hangs shorten the exchange.
  virtual ClientEnvOptions EnvOptions() const { return {}; }
  // Coordinators run quintarbloom-mesh instead of qtb-testpeer (no request log then).
  virtual bool NodeMode() const { return false; }

  // A client node: quintarbloom-mesh serving the local API on 127.0.0.1 with its own storage
  // directory, client configuration and connection file under dir, and what its connection
  // record says.
  struct ClientNode {
    std::string dir;
    std::unique_ptr<qtb::testing::ChildProcess> child;
    std::string url;
    std::string capability;
    std::string token;  // The space key of its configuration.
  };
  // Makes a client node under dir_/name: its owner key made by the node itself (--new-key, with
  // the fixture's descriptor as "filesystem-authority.json" beside the configuration, so the key
  // is certified to it), then the node started; waits for its connection record.
  // more: flags added to the serving run (e.g. "--quota", "1048576").
  void StartClientNode(const std::string& name, ClientNode& node,
                       std::vector<std::string> more = {});

  Executor ex() const { return fixture().executor(); }
  Context Ctx(std::chrono::seconds s = std::chrono::seconds(120)) const {
    return Context().WithTimeout(s);
  }

  // Starts coordinator i (again) on its own port.
  void Launch(int i);
  void Kill(int i);
  void Pause(int i);
  void Resume(int i);
  // The lines of coordinator i's request log.
  std::vector<std::string> RequestLog(int i) const;

  // A client of the owner's key on the client node.
  std::shared_ptr<Client> OwnerClient();
  Result<std::shared_ptr<Client>> Open(const record::Key& key);
  // Registers the owner's space with the authority (an "initialize" call through the proxies).
  void Initialize(Client& client);
  // One call through the client.
  Result<json::Raw> Call(Client& client, const record::FilesystemRequest& request);

  std::vector<Coordinator> coordinators_;
  authority::testing::Owner owner_;
  std::unique_ptr<peer::Peer> client_peer_;
  std::shared_ptr<ClientEnv> env_;
  std::vector<std::string> log_;  // The client environment's log lines.
  std::shared_ptr<Mutex> log_mu_ = std::make_shared<Mutex>();
};

// "ok <result>", or the wire code and the message.
std::string Outcome(const Result<json::Raw>& r);

}  // namespace qtb::space::testing
