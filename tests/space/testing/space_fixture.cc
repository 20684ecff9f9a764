/*
 * Brings up a small deployment for one test and takes it down again. SetUp builds in dependency
 * order: ports and proxies, the descriptor that carries the proxies' URLs, the coordinator
 * processes, then the owner key, the client peer and its environment. Launch has two branches, one
 * per kind of coordinator program, and both leave the running child in the coordinator's node,
 * where Kill, Pause, Resume and TearDown find it. Clients share the one peer and environment, so
 * they can be opened once SetUp has succeeded.
 */
#include "tests/space/testing/space_fixture.h"

#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

#include "base/testing/wait.h"
#include "cmd/quintarbloom-mesh/connection.h"
#include "mesh/record/key.h"
#include "runtime/testing/block_on.h"

namespace qtb::space::testing {

// Folds success and failure into one string that a test can compare or print: a result whose text
// is {} gives "ok {}".
std::string Outcome(const Result<json::Raw>& r) {
  if (r) return "ok " + r->text;
  return std::string(record::filesystemErrorCode(r.error())) + ": " + r.error().message;
}

void SpaceFixture::SetUp() {
  ASSERT_NE(authority::testing::ClusterEnvironment::fixture(), nullptr)
      << "the metadata cluster did not start";
  const int n = CoordinatorCount();
  // Identities and ports first, then the descriptor (naming the proxies), then the processes.
  auto ports = qtb::testing::FreePorts(n);
  ASSERT_TRUE(ports) << ports.error().message;
  coordinators_.resize(n);
  std::vector<authority::testing::NodeIdentity> ids;
  for (int i = 0; i < n; ++i) {
    auto& c = coordinators_[i];
    c.port = (*ports)[i];
    // The proxy is pointed at a port where nothing listens yet; Launch starts the coordinator
    // there later, and can do so again without the proxy's URL changing.
    c.proxy =
        std::make_unique<CoordinatorProxy>(ex(), "http://127.0.0.1:" + std::to_string(c.port));
    ASSERT_TRUE(c.proxy->ok());
    ids.push_back(c.id);
  }
  descriptor_ = authority::testing::DescriptorFor(ids);
  // Nodes and coordinators are paired by index, which relies on ids having been filled in
  // coordinator order.
  for (int i = 0; i < n; ++i) (*descriptor_.nodes)[i].url = coordinators_[i].proxy->url();
  for (int i = 0; i < n; ++i) {
    auto& c = coordinators_[i];
    c.node.root = Prepare("coordinator-" + std::to_string(i), c.id);
    c.request_log = c.node.root + ".requests";
    Launch(i);
    // A failed ASSERT inside Launch returns from Launch alone, so SetUp has to look for the
    // failure itself or it would go on with a coordinator missing.
    if (HasFatalFailure()) return;
  }

  owner_ = authority::testing::NewOwner(descriptor_);
  peer::PeerConfig config;
  config.root = dir_ / "client";
  config.network = ClientNetwork();
  if (!config.network) {
    meshnet::Policy disabled;
    disabled.mode = std::string(meshnet::kModeDisabled);
    config.network = disabled;
  }
  config.network_path = dir_ / "client-network.json";
  config.disable_gossip = true;
  auto peer = peer::OpenPeer(config, peer::PeerEnv{ex(), &fixture().runtime->blocking()});
  ASSERT_TRUE(peer) << peer.error().message;
  client_peer_ = std::move(*peer);
  auto env = ClientEnv::Make(ex(), EnvOptions());
  ASSERT_TRUE(env) << env.error().message;
  env_ = *env;
  // The sink holds its own reference to the mutex. A test that reads log_ while the client is
  // running must take the same lock.
  env_->log_sink = [this, mu = log_mu_](std::string_view line) {
    MutexLock lock(mu.get());
    log_.emplace_back(line);
  };
}

void SpaceFixture::TearDown() {
  // TearDown also runs after a SetUp that stopped halfway, hence the null checks here and on each
  // child.
  if (client_peer_) qtb::testing::BoundedBlockOn(ex(), client_peer_->Close());
  client_peer_.reset();
  for (auto& c : coordinators_) {
    // A stopped process acts on no signal but SIGKILL until it is continued, so it is woken before
    // its child object is destroyed.
    if (c.paused && c.node.child) c.node.child->Signal(SIGCONT);
    c.node.child.reset();
    c.proxy.reset();
  }
}

namespace {

// Compared with the program's entire first output line, for client nodes as well as node mode
// coordinators, so a change of wording there must be repeated here.
constexpr std::string_view kRunning = "Quintarbloom encrypted mesh running";

// quintarbloom-mesh on the storage directory root with its other files under base (client
// configuration, connection file, HOME and standard error), relays off, network "disabled", no
// LAN discovery, and more flags; a serving node ends with its standard input.
Result<std::unique_ptr<qtb::testing::ChildProcess>> StartNodeProgram(const std::string& root,
                                                                     const std::string& base,
                                                                     std::vector<std::string> more,
                                                                     bool serving) {
  std::vector<std::string> argv = {QTB_NODE_BINARY,
                                   "--root",
                                   root,
                                   "--config",
                                   base + "/config/mesh.json",
                                   "--connection",
                                   base + "/connection.json",
                                   "--network-mode",
                                   "disabled",
                                   "--discover=false"};
  if (serving) argv.push_back("--exit-on-stdin-close");
  argv.insert(argv.end(), more.begin(), more.end());
  std::filesystem::create_directories(base + "/home");
  qtb::testing::ChildProcess::Options options;
  options.env = {"QTB_RELAY_URLS=off", "HOME=" + base + "/home"};
  // The pipe belongs with --exit-on-stdin-close: when its write end closes, even because the test
  // process died, the node reads end of file and exits. The --new-key run ends by itself and gets
  // neither.
  options.stdin_pipe = serving;
  options.stderr_path = base + "/stderr";
  return qtb::testing::ChildProcess::Start(std::move(argv), options);
}

// The connection record of a node started under base, checked to be that child's.
Result<node::ConnectionRecord> ReadRecord(const std::string& base,
                                          const qtb::testing::ChildProcess& child) {
  const std::string text = store::testdir::ReadAll(base + "/connection.json");
  auto record = json::Read<node::ConnectionRecord>(text);
  if (!record) return Fail("connection record of " + base + ": " + record.error().message);
  // A relaunch uses the same base, so a connection.json from the previous process may still lie
  // there. Its pid differs, which turns a stale record into an error instead of an outdated URL.
  if (record->pid != child.pid())
    return Fail("connection record of " + base + " names another pid");
  return std::move(*record);
}

}  // namespace

void SpaceFixture::StartClientNode(const std::string& name, ClientNode& node,
                                   std::vector<std::string> more) {
  node.dir = dir_ / name;
  std::filesystem::create_directories(node.dir + "/config");
  store::testdir::WriteAll(node.dir + "/config/filesystem-authority.json",
                           json::Write(descriptor_));
  const std::string root = node.dir + "/root";
  auto made = StartNodeProgram(root, node.dir, {"--new-key"}, false);
  ASSERT_TRUE(made) << made.error().message;
  // The key-making run has to be over before the serving run below opens the same root.
  ASSERT_EQ((*made)->Wait(), 0) << store::testdir::ReadAll(node.dir + "/stderr");
  auto port = qtb::testing::FreePorts(1);
  ASSERT_TRUE(port) << port.error().message;
  const std::string address = "127.0.0.1:" + std::to_string(port->front());
  std::vector<std::string> flags = {"--listen", address, "--url", "http://" + address};
  flags.insert(flags.end(), more.begin(), more.end());
  auto child = StartNodeProgram(root, node.dir, std::move(flags), true);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_EQ((*child)->first_line(), kRunning) << store::testdir::ReadAll(node.dir + "/stderr");
  auto record = ReadRecord(node.dir, **child);
  ASSERT_TRUE(record) << record.error().message;
  node.url = record->url;
  node.capability = record->capability;
  node.token = record->token;
  // Handed over last: if an assertion above fails, the local pointer ends the new process and
  // node.child stays as it was.
  node.child = std::move(*child);
}

void SpaceFixture::Launch(int i) {
  auto& c = coordinators_[i];
  if (NodeMode()) {
    // The previous child is destroyed before its successor starts, because both use the same port
    // and storage directory.
    c.node.child.reset();
    c.paused = false;
    // The storage directory holds the identity the descriptor names; its configuration file
    // sits beside it (root + ".json"), the node's other files under root + ".node".
    const std::string base = c.node.root + ".node";
    std::filesystem::create_directories(base);
    const std::string address = "127.0.0.1:" + std::to_string(c.port);
    auto child =
        StartNodeProgram(c.node.root, base,
                         {"--store-only", "--storage-mode", "mirror", "--filesystem-config",
                          c.node.root + ".json", "--listen", address, "--url", "http://" + address},
                         true);
    ASSERT_TRUE(child) << child.error().message;
    ASSERT_EQ((*child)->first_line(), kRunning) << store::testdir::ReadAll(base + "/stderr");
    auto record = ReadRecord(base, **child);
    ASSERT_TRUE(record) << record.error().message;
    c.node.url = record->url;
    c.node.child = std::move(*child);
    // Node mode ends here, so neither CoordinatorFlags nor the request log applies to it.
    return;
  }
  std::vector<std::string> extra = {"--storage-mode", "mirror",
                                    "--listen",       "127.0.0.1:" + std::to_string(c.port),
                                    "--request-log",  c.request_log};
  for (auto& flag : CoordinatorFlags()) extra.push_back(std::move(flag));
  c.node.child.reset();
  c.paused = false;
  CoordinatorProcess::Launch(c.node, std::move(extra));
}

void SpaceFixture::Kill(int i) {
  auto& c = coordinators_[i];
  ASSERT_TRUE(c.node.child);
  // SIGKILL also ends a stopped process, so a paused coordinator needs no SIGCONT first. The child
  // object stays in place, already waited for, until Launch replaces it.
  c.node.child->Signal(SIGKILL);
  c.node.child->Wait(std::chrono::seconds(60));
  c.paused = false;
}

namespace {

// Whether every thread of a process has stopped. SIGSTOP is delivered asynchronously: a thread in
// the middle of a request on a loaded machine may still answer it after kill() returned.
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  bool any = false;
  for (const auto& task :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state letter follows the command name, which is in parentheses and may itself contain
    // spaces or parentheses, so the last one is searched for. In "42 (a) b) T 1" it is at index 8,
    // and index 10 holds T.
    const std::size_t close = stat.rfind(')');
    // A thread that exits between the listing and the read leaves an empty text; that counts as
    // not stopped, and Pause's polling looks again.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    const char state = stat[close + 2];
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // Without any thread seen, or with a listing error, nothing is proved, so the answer is false.
  return any && !ec;
}

}  // namespace

void SpaceFixture::Pause(int i) {
  auto& child = *coordinators_[i].node.child;
  child.Signal(SIGSTOP);
  // Set before the wait, so TearDown continues the process even when the wait below fails. Unlike
  // a killed coordinator, a stopped one keeps its listening socket: connections can still be made,
  // but requests hang.
  coordinators_[i].paused = true;
  EXPECT_TRUE(qtb::testing::Eventually([&] { return AllThreadsStopped(child.pid()); }))
      << "coordinator " << i << " did not stop on SIGSTOP";
}

void SpaceFixture::Resume(int i) {
  coordinators_[i].node.child->Signal(SIGCONT);
  coordinators_[i].paused = false;
}

std::vector<std::string> SpaceFixture::RequestLog(int i) const {
  std::vector<std::string> lines;
  // A log that cannot be opened reads as no lines, the same as a coordinator that received no
  // requests. A line still being written may come back cut short.
  std::ifstream in(coordinators_[i].request_log);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

Result<std::shared_ptr<Client>> SpaceFixture::Open(const record::Key& key) {
  return qtb::testing::BoundedBlockOn(ex(), NewClient(*client_peer_, record::Encode(key), env_));
}

std::shared_ptr<Client> SpaceFixture::OwnerClient() {
  auto client = Open(owner_.key);
  EXPECT_TRUE(client) << client.error().message;
  // On failure the test is marked failed but continues, so the caller has to check for null before
  // using the client.
  return client ? *client : nullptr;
}

void SpaceFixture::Initialize(Client& client) {
  const auto request = client.FilesystemRequestOf(record::kOpInitialize,
                                                  record::InitializeArguments{owner_.spec, false});
  auto result = Call(client, request);
  ASSERT_TRUE(result) << Outcome(result);
}

Result<json::Raw> SpaceFixture::Call(Client& client, const record::FilesystemRequest& request) {
  // Two limits apply: the context's default 120 seconds for the call itself, and BoundedBlockOn's
  // own for this thread's wait.
  return qtb::testing::BoundedBlockOn(ex(), client.FilesystemCall(Ctx(), request));
}

}  // namespace qtb::space::testing
