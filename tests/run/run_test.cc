// scripts/run as a newcomer runs it, on the build under test (QTB_MESH_BIN) with a fresh state
// directory (QTB_RUN_DIR) and HOME: a whole local mesh (three etcd members with mutual TLS, two
// coordinators, one client node) comes up on loopback, serves the local API (the README's
// walk-through, run as written, prints what the README shows), stops on a terminal's
// Ctrl-C, starts again on the same state (the walk-through's file downloads again), leaves nothing
// behind when the script is killed, names a saved port another program holds, and starts over with
// --fresh.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "cmd/quintarbloom-mesh/connection.h"
#include "mesh/store/testing/test_dir.h"
#include "tests/process/child_process.h"

namespace qtb {
namespace {

using qtb::testing::ChildProcess;
using qtb::testing::Eventually;
using qtb::testing::kProcessHangBound;
namespace testdir = store::testdir;

constexpr std::string_view kReady = "Ctrl-C stops everything.";
constexpr std::string_view kURLLine = "Local API:";

bool Alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool Listening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return connected;
}

// "name value" lines of a state file.
std::vector<std::pair<std::string, long>> NamedNumbers(const std::string& path) {
  std::vector<std::pair<std::string, long>> out;
  std::istringstream in(testdir::ReadAll(path));
  std::string name;
  long value = 0;
  while (in >> name >> value) out.emplace_back(name, value);
  return out;
}

struct Answer {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

// One request by curl, as the README's walk-through makes it.
Answer Curl(const std::string& method, const std::string& url, const std::string& capability) {
  ChildProcess::Options options;
  options.wait_first_line = false;
  auto child = ChildProcess::Start({"curl", "-sS", "-i", "--max-time", "120", "-X", method, "-H",
                                    "X-QTB-Local-Key: " + capability, url},
                                   options);
  Answer answer;
  if (!child) {
    ADD_FAILURE() << child.error().message;
    return answer;
  }
  EXPECT_EQ((*child)->Wait(), 0) << "curl " << method << " " << url;
  bool in_body = false;
  for (std::string line : (*child)->Lines()) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (in_body) {
      answer.body += line;
    } else if (line.empty()) {
      in_body = true;
    } else if (line.starts_with("HTTP/")) {
      answer.status = std::atoi(line.substr(line.find(' ') + 1).c_str());
    } else if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // A repeated field is one list, its values joined in order (Server-Timing comes once per
      // step).
      std::string& value = answer.headers[name];
      if (!value.empty()) value += ", ";
      value += line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return answer;
}

// The fenced block between "<!-- name -->" and "<!-- /name -->" of the README, without its fences.
std::string ReadmeBlock(const std::string& name) {
  const std::string readme = testdir::ReadAll(std::string(QTB_SOURCE_DIR) + "/README.md");
  const std::string open = "<!-- " + name + " -->\n", close = "<!-- /" + name + " -->";
  const std::size_t begin = readme.find(open);
  const std::size_t end = readme.find(close, begin);
  if (begin == std::string::npos || end == std::string::npos) return "";
  std::string block = readme.substr(begin + open.size(), end - begin - open.size());
  // The fence lines: the first line and the last.
  const std::size_t first = block.find('\n');
  const std::size_t last = block.rfind("```");
  if (first == std::string::npos || last == std::string::npos || last <= first) return "";
  return block.substr(first + 1, last - first - 1);
}

// The files of a folder listing, as far as the test reads them.
struct Listed {
  std::string id, path;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("path", self.path);
  }
};
struct Listing {
  std::vector<Listed> files;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("files", self.files);
  }
};

class RunScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(home());
    ASSERT_TRUE(std::filesystem::exists(QTB_NODE_BINARY));
  }

  std::string run_dir() const { return dir_ / "run"; }
  std::string home() const { return dir_ / "home"; }
  std::string err_path() const { return dir_ / "script.err"; }

  // The script picks free ports itself and checks them, but other tests starting beside this one
  // pick theirs through the machine-wide reservation, which the script does not see: one of them
  // once took the client's port between the script's pick and the node's bind. So the first start
  // gets ports reserved for the life of this test, through the saved-ports file the script reads
  // (with the marker that makes the directory the script's own). --fresh picks anew, as a user's.
  void ReservePorts(const std::vector<std::string>& args) {
    if (std::find(args.begin(), args.end(), "--fresh") != args.end()) return;
    if (std::filesystem::exists(run_dir() + "/ports")) return;
    auto ports = qtb::testing::FreePorts(9);
    ASSERT_TRUE(ports) << ports.error().message;
    static constexpr const char* kNames[] = {"etcd-client-1", "etcd-client-2", "etcd-client-3",
                                             "etcd-peer-1",   "etcd-peer-2",   "etcd-peer-3",
                                             "coordinator-a", "coordinator-b", "client"};
    std::filesystem::create_directories(run_dir());
    testdir::WriteAll(run_dir() + "/.quintarbloom-run", "");
    std::string lines;
    for (std::size_t i = 0; i < std::size(kNames); ++i) {
      lines += std::string(kNames[i]) + " " + std::to_string((*ports)[i]) + "\n";
    }
    testdir::WriteAll(run_dir() + "/ports", lines);
  }

  // Starts scripts/run as the leader of its own process group, as a terminal runs a command.
  std::unique_ptr<ChildProcess> Launch(std::vector<std::string> args = {}) {
    ReservePorts(args);
    std::vector<std::string> argv = {"setsid", std::string(QTB_SOURCE_DIR) + "/scripts/run"};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess::Options options;
    options.env = {"QTB_RUN_DIR=" + run_dir(), std::string("QTB_MESH_BIN=") + QTB_NODE_BINARY,
                   "HOME=" + home()};
    options.stderr_path = err_path();
    options.wait_first_line = false;
    auto child = ChildProcess::Start(std::move(argv), options);
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }

  // Starts the mesh and waits for the ready lines; the local API URL.
  std::string StartMesh(std::unique_ptr<ChildProcess>& script, std::vector<std::string> args = {}) {
    script = Launch(std::move(args));
    if (!script) return "";
    const bool ready =
        script->WaitFor([](const std::string& l) { return l == kReady; }, kProcessHangBound);
    std::string url;
    std::string all;
    for (const auto& line : script->Lines()) {
      all += line + "\n";
      if (line.starts_with(kURLLine)) url = line.substr(line.find("http://"));
      if (line.find("ready after") != std::string::npos) {
        std::printf("scripts/run %s\n", line.c_str() + line.find("ready after"));
      }
    }
    EXPECT_TRUE(ready) << "scripts/run did not print \"" << kReady << "\":\n"
                       << all << testdir::ReadAll(err_path());
    output_ = all + testdir::ReadAll(err_path());
    return url;
  }

  std::vector<std::pair<std::string, long>> Recorded() const {
    return NamedNumbers(run_dir() + "/pids");
  }
  std::vector<std::pair<std::string, long>> Ports() const {
    return NamedNumbers(run_dir() + "/ports");
  }
  long Port(std::string_view name) const {
    for (const auto& [n, p] : Ports()) {
      if (n == name) return p;
    }
    return 0;
  }
  node::ConnectionRecord Record() const {
    auto record =
        json::Read<node::ConnectionRecord>(testdir::ReadAll(run_dir() + "/client/connection.json"));
    EXPECT_TRUE(record) << record.error().message;
    return record ? *record : node::ConnectionRecord{};
  }

  // The owner space's account ID, through the client node's local API (owner requests need only
  // the capability), after checking that a space route refreshes through a coordinator.
  std::string OwnerAccount(const std::string& url) {
    const std::string capability = Record().capability;
    // Every space route refreshes first; the refresh's timing entry shows it got through (the
    // files routes may or may not be mounted yet: what matters is that it is no outage).
    Answer tree = Curl("GET", url + "/api/files/tree", capability);
    EXPECT_NE(tree.status, 503) << tree.body;
    EXPECT_NE(tree.status, 401) << tree.body;
    EXPECT_TRUE(tree.headers["server-timing"].starts_with("refresh;dur="))
        << tree.status << " " << tree.body;
    const Answer account = Curl("POST", url + "/api/mesh/local/import", capability);
    EXPECT_EQ(account.status, 200) << account.body;
    const std::string key = "\"account_id\":\"";
    const std::size_t at = account.body.find(key);
    if (at == std::string::npos) return "";
    return account.body.substr(at + key.size(), 64);
  }

  // The README's walk-through exactly as written, run by bash -euo pipefail from a directory
  // whose build/run is this run's state, as a newcomer runs it from the checkout; its output must
  // be the one the README shows.
  void WalkThrough() {
    const std::string script = ReadmeBlock("walk-through");
    const std::string want = ReadmeBlock("walk-through output");
    ASSERT_FALSE(script.empty()) << "README.md has no walk-through between its markers";
    ASSERT_FALSE(want.empty()) << "README.md shows no output of its walk-through";
    const std::filesystem::path checkout = dir_ / "checkout";
    std::filesystem::create_directories(checkout / "build");
    std::filesystem::create_symlink(run_dir(), checkout / "build" / "run");
    std::filesystem::create_symlink(std::string(QTB_SOURCE_DIR) + "/README.md",
                                    checkout / "README.md");
    testdir::WriteAll(dir_ / "walk-through.sh", script);
    ChildProcess::Options options;
    options.env = {"HOME=" + home()};
    options.stderr_path = dir_ / "walk-through.err";
    options.wait_first_line = false;
    auto child = ChildProcess::Start({"bash", "-c", "cd \"$1\" && exec bash -euo pipefail \"$2\"",
                                      "walk-through", checkout.string(), dir_ / "walk-through.sh"},
                                     options);
    ASSERT_TRUE(child) << child.error().message;
    const int status = (*child)->Wait(kProcessHangBound);
    std::string got;
    for (const auto& line : (*child)->Lines()) got += line + "\n";
    EXPECT_EQ(status, 0) << got << testdir::ReadAll(dir_ / "walk-through.err");
    EXPECT_EQ(got, want) << testdir::ReadAll(dir_ / "walk-through.err");
    std::filesystem::remove_all(checkout);
  }

  // The file the walk-through uploaded into docs downloads byte-equal to the README.
  void DownloadsTheReadme(const std::string& url) {
    const std::string capability = Record().capability;
    const Answer docs = Curl("GET", url + "/api/files/browse?path=docs", capability);
    auto listing = json::Read<Listing>(docs.body);
    ASSERT_TRUE(listing) << docs.status << " " << docs.body;
    std::string id;
    for (const auto& file : listing->files) {
      if (file.path == "docs/README.md") id = file.id;
    }
    ASSERT_FALSE(id.empty()) << "docs/README.md is not listed: " << docs.body;
    const std::string copy = dir_ / "README.copy";
    ChildProcess::Options options;
    options.wait_first_line = false;
    auto child = ChildProcess::Start(
        {"curl", "-sS", "--fail", "--max-time", "120", "-o", copy, "-H",
         "X-QTB-Local-Key: " + capability, url + "/api/files/" + id + "/download"},
        options);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ((*child)->Wait(kProcessHangBound), 0) << "the download failed";
    EXPECT_TRUE(testdir::ReadAll(copy) ==
                testdir::ReadAll(std::string(QTB_SOURCE_DIR) + "/README.md"))
        << "the downloaded README differs from the uploaded one";
    std::filesystem::remove(copy);
  }

  // Every recorded child and port is gone (ports: within the bound, as sockets close).
  void ExpectAllGone(const std::vector<std::pair<std::string, long>>& children,
                     const std::vector<std::pair<std::string, long>>& ports) {
    for (const auto& [name, recorded] : children) {
      const auto pid = static_cast<pid_t>(recorded);
      EXPECT_TRUE(Eventually([pid] { return !Alive(pid); }, kProcessHangBound))
          << name << " (pid " << pid << ") outlived scripts/run";
    }
    for (const auto& [name, saved] : ports) {
      const int port = static_cast<int>(saved);
      EXPECT_TRUE(Eventually([port] { return !Listening(port); }, kProcessHangBound))
          << "port " << port << " (" << name << ") still listening after scripts/run ended";
    }
  }

  testdir::TestDir dir_;
  std::string output_;  // what the script printed, both streams
};

TEST_F(RunScriptTest, StartsStopsRestartsAndStartsOver) {
  // First run: everything made and started.
  std::unique_ptr<ChildProcess> script;
  const std::string url = StartMesh(script);
  ASSERT_FALSE(url.empty()) << output_;
  ASSERT_EQ(Port("client"), std::stol(url.substr(url.rfind(':') + 1)));
  const auto children = Recorded();
  std::vector<std::string> names;
  for (const auto& [name, pid] : children) {
    names.push_back(name);
    EXPECT_TRUE(Alive(static_cast<pid_t>(pid))) << name;
    // Each child in a session of its own: a terminal's Ctrl-C reaches only the script.
    EXPECT_NE(::getsid(static_cast<pid_t>(pid)), script->pid()) << name;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"etcd-m1", "etcd-m2", "etcd-m3", "coordinator-a",
                                             "coordinator-b", "client"}));
  const auto ports = Ports();
  ASSERT_EQ(ports.size(), 9u);
  for (const auto& [name, port] : ports) EXPECT_TRUE(Listening(static_cast<int>(port))) << name;

  // The env file (private) names the URL and the capability; neither the capability nor the
  // owner key is ever printed.
  const node::ConnectionRecord record = Record();
  EXPECT_EQ(testdir::Mode(run_dir() + "/env"), 0600u);
  EXPECT_EQ(testdir::ReadAll(run_dir() + "/env"),
            "export QTB_URL=" + url + "\nexport QTB_CAP=" + record.capability + "\n");
  ASSERT_FALSE(record.capability.empty());
  ASSERT_FALSE(record.token.empty()) << "the client node has no owner key";
  EXPECT_EQ(output_.find(record.capability), std::string::npos);
  EXPECT_EQ(output_.find(record.token), std::string::npos);
  EXPECT_NE(testdir::ReadAll(run_dir() + "/client/config/mesh.json").find(record.token),
            std::string::npos)
      << "the owner key file is not the client configuration";

  const std::string account = OwnerAccount(url);
  ASSERT_EQ(account.size(), 64u);
  WalkThrough();

  // Ctrl-C as a terminal sends it, to the script's process group.
  ASSERT_EQ(::kill(-script->pid(), SIGINT), 0);
  EXPECT_EQ(script->Wait(kProcessHangBound), 0) << testdir::ReadAll(err_path());
  ExpectAllGone(children, ports);
  EXPECT_FALSE(testdir::Exists(run_dir() + "/pids"));

  // A later run restarts the same mesh: the same ports, the same owner space.
  const std::string again = StartMesh(script);
  EXPECT_EQ(again, url);
  EXPECT_EQ(Ports(), ports);
  EXPECT_EQ(OwnerAccount(again), account);
  DownloadsTheReadme(again);
  EXPECT_NE(Record().capability, record.capability) << "the capability is made per run";

  // The script killed outright: every child still goes.
  const auto killed_children = Recorded();
  ASSERT_EQ(killed_children.size(), 6u);
  script->Signal(SIGKILL);
  script->Wait(kProcessHangBound);
  ExpectAllGone(killed_children, ports);

  // A saved port another program holds stops the start, naming it.
  {
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(Port("coordinator-b")));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    auto refused = Launch();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->Wait(kProcessHangBound), 1);
    const std::string err = testdir::ReadAll(err_path());
    EXPECT_NE(err.find("port " + std::to_string(Port("coordinator-b")) + " (coordinator-b"),
              std::string::npos)
        << err;
    ::close(held);
    for (const auto& [name, pid] : Recorded()) {
      EXPECT_FALSE(Alive(static_cast<pid_t>(pid))) << name << " started despite the taken port";
    }
  }

  // --fresh starts over: a new owner space. SIGTERM to the script alone stops it as Ctrl-C does.
  const std::string fresh = StartMesh(script, {"--fresh"});
  ASSERT_FALSE(fresh.empty()) << output_;
  const std::string other = OwnerAccount(fresh);
  EXPECT_EQ(other.size(), 64u);
  EXPECT_NE(other, account);
  const auto fresh_children = Recorded();
  const auto fresh_ports = Ports();
  script->Signal(SIGTERM);
  EXPECT_EQ(script->Wait(kProcessHangBound), 0) << testdir::ReadAll(err_path());
  ExpectAllGone(fresh_children, fresh_ports);
}

}  // namespace
}  // namespace qtb
