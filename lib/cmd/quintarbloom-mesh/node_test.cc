// The node program: its library in process, and quintarbloom-mesh as a real process under a
// temporary HOME, relays off (but for one test's own relay on loopback) and LAN discovery off, its
// status and both output streams compared whole; a Python stdlib desktop host for the push.

#include "cmd/quintarbloom-mesh/node.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "base/options.h"
#include "base/relay_url.h"
#include "base/testing/wait.h"
#include "buildinfo/buildinfo.h"
#include "cmd/quintarbloom-mesh/connection.h"
#include "cmd/quintarbloom-mesh/lock.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "mesh/authority/config.h"
#include "mesh/peer/info.h"
#include "mesh/peer/offer.h"
#include "mesh/peer/testing/relay_process.h"
#include "mesh/record/key.h"
#include "mesh/store/testing/store_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "meshnet/http_auth.h"
#include "meshnet/policy.h"
#include "runtime/runtime.h"
#include "tests/process/child_process.h"

// The POSIX environment array, copied with exclusions into each child's environment below.
extern char** environ;

namespace qtb::node {
namespace {

using store::testdir::List;
using store::testdir::Mode;
using store::testdir::ReadAll;
using store::testdir::TestDir;
using store::testdir::WriteAll;

// ---- In process -------------------------------------------------------------------------------

TEST(StorageLock, OneHolderAtATimeAndReleasedOnClose) {
  TestDir dir;
  const std::string root = dir / "a/b";
  {
    // An flock lock belongs to the open file and not to the process, so the second Take here,
    // which opens the file anew, conflicts with the first one. No child process is needed to show
    // the exclusion.
    auto first = StorageLock::Take(root);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(Mode(root), 0700u);
    EXPECT_EQ(Mode(root + "/daemon.lock"), 0600u);
    auto second = StorageLock::Take(root);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message, "another native mesh process owns this storage directory");
  }
  // The first holder left its scope above and closed its file. This result is a temporary, so its
  // own lock is gone again at the end of the statement.
  EXPECT_TRUE(StorageLock::Take(root));
  EXPECT_EQ(List(root), "daemon.lock");  // Never removed.
}

TEST(ConnectionRecord, BothFormsInKeyOrderWrittenPrivately) {
  TestDir dir;
  ConnectionRecord record;
  record.capability = std::string(43, 'c');
  record.pid = 4242;
  record.token = "";
  record.url = "http://127.0.0.1:5";
  EXPECT_EQ(json::Write(record), "{\"capability\":\"" + std::string(43, 'c') +
                                     "\",\"mesh\":true,\"pid\":4242,\"token\":\"\","
                                     "\"url\":\"http://127.0.0.1:5\"}");
  // The flag picks the form, not the content: capability still holds its 43 characters, yet it is
  // left out together with mesh and token.
  record.store_only = true;
  EXPECT_EQ(json::Write(record), "{\"pid\":4242,\"url\":\"http://127.0.0.1:5\"}");

  const std::string path = dir / "run/conn.json";
  // The directory "run" does not exist yet, so the write has to create it as well, and the mode
  // check below shows it is created private.
  ASSERT_TRUE(WriteConnectionRecord(path, record));
  EXPECT_EQ(ReadAll(path), "{\"pid\":4242,\"url\":\"http://127.0.0.1:5\"}");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(dir / "run"), 0700u);
  ASSERT_TRUE(RemoveConnectionFile(path));
  EXPECT_TRUE(RemoveConnectionFile(path));  // Already gone is fine.

  // A directory in the way: the write fails, the target stays, nothing ".mesh-" is left.
  std::filesystem::create_directories(dir / "run/taken");
  EXPECT_FALSE(WriteConnectionRecord(dir / "run/taken", record));
  EXPECT_EQ(List(dir / "run"), "taken");
  // A removal that fails for another reason than absence is reported.
  WriteAll(dir / "run/taken/x", "");
  // Some removal calls accept an empty directory as well as a file. With x inside, the removal
  // must fail either way, and the failure must not be mistaken for a file already gone.
  EXPECT_FALSE(RemoveConnectionFile(dir / "run/taken"));
}

TEST(ConnectionRecord, ListenHostsAndTheAddressTheRecordNames) {
  // The columns follow one address through the three functions: bound is what ListenHost makes of
  // listen, url is what RecordURL names for it with port 7, and local_api tells whether
  // CheckLocalAPIListen accepts it.
  struct Case {
    std::string listen;
    std::string bound;  // "" when refused
    std::string url;
    bool local_api;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", "http://127.0.0.1:7", true},
      {"127.0.0.1", "127.0.0.1", "http://127.0.0.1:7", true},
      {"localhost", "127.0.0.1", "http://127.0.0.1:7", true},
      {"::", "::", "http://[::1]:7", true},
      {"::1", "::1", "http://[::1]:7", true},
      {"127.0.0.2", "127.0.0.2", "http://127.0.0.2:7", true},
      {"192.0.2.1", "192.0.2.1", "http://192.0.2.1:7", false},
      {"2001:db8::1", "2001:db8::1", "http://[2001:db8::1]:7", false},
      {"example.com", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    auto bound = ListenHost(c.listen);
    ASSERT_EQ(bound.has_value(), !c.bound.empty());
    if (!bound) continue;
    EXPECT_EQ(*bound, c.bound);
    EXPECT_EQ(RecordURL(*bound, 7), c.url);
    auto local = CheckLocalAPIListen(*bound);
    EXPECT_EQ(local.has_value(), c.local_api);
    if (!local) {
      EXPECT_EQ(local.error().message, "the local API needs a loopback or wildcard listen address");
    }
  }
}

TEST(ClientConfiguration, TokenReadWithoutQuotingTheFile) {
  TestDir dir;
  const std::string path = dir / "cfg/mesh.json";
  auto none = ReadClientToken(path);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");  // Missing: no key.
  ASSERT_TRUE(WriteClientToken(path, "qtb2.secret"));
  EXPECT_EQ(ReadAll(path), "{\"token\":\"qtb2.secret\"}");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(List(dir / "cfg"), "mesh.json");
  WriteAll(path, R"({"other":[1,2],"token":"qtb2.k"})");
  EXPECT_EQ(ReadClientToken(path).value(), "qtb2.k");
  // The file holds the space key, so an error about it must not quote it. The first text has a
  // number as its token, the second ends inside the string and the third is an array; the digits
  // and the word "secret" are what the two searches below look for.
  for (const std::string broken :
       {R"({"token":123456789e99})", R"({"token":"qtb2.x)", R"(["qtb2.secretvalue"])"}) {
    SCOPED_TRACE(broken);
    WriteAll(path, broken);
    auto read = ReadClientToken(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message.find("123456789"), std::string::npos);
    EXPECT_EQ(read.error().message.find("secret"), std::string::npos);
  }
  // Malformed content was an error above, but a path that cannot be read as a file counts as no
  // key, just as a missing one does.
  std::filesystem::remove(path);
  std::filesystem::create_directories(path);  // Unreadable as a file: no key.
  EXPECT_EQ(ReadClientToken(path).value(), "");
}

TEST(ClientConfiguration, TrustedAuthorityAsBareDescriptorOrWholeConfiguration) {
  TestDir dir;
  const std::string config = dir / "mesh.json";
  const record::FilesystemDescriptor descriptor = store::testing::NewDescriptor();
  // With no path given and no file at the default place, the result is a success that holds no
  // authority. A failure here would stop callers that have none configured.
  auto none = ReadTrustedAuthority("", config);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  authority::FilesystemConfig whole;
  whole.descriptor = descriptor;
  struct Case {
    std::string name, text;
    bool ok;
  } cases[] = {
      {"bare descriptor", json::Write(descriptor), true},
      {"whole configuration", json::Write(whole), true},
      {"neither", R"({"descriptor":7})", false},
      {"not JSON", "nope", false},
      {"an invalid descriptor", R"({"version":3,"nodes":[]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each text is read in two ways: from the default name beside the client configuration with an
    // empty path, and from a path given outright. Both must judge the content alike.
    for (const bool beside : {true, false}) {
      const std::string path = beside ? dir / "filesystem-authority.json" : dir / "other.json";
      WriteAll(path, c.text);
      auto read = ReadTrustedAuthority(beside ? "" : path, config);
      // The file goes before the next round. A filesystem-authority.json left behind could
      // otherwise be picked up in place of other.json and hide a path argument that is ignored.
      std::filesystem::remove(path);
      ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
      if (c.ok) {
        ASSERT_TRUE(*read);
        // A whole configuration must yield just the descriptor inside it, so both accepted forms
        // are compared with the same JSON text.
        EXPECT_EQ(json::Write(**read), json::Write(descriptor));
      }
    }
  }
  // A path given outright must exist. This differs from the default place, where absence means no
  // authority.
  EXPECT_FALSE(ReadTrustedAuthority(dir / "missing.json", config));
}

TEST(NodeOptions, TableDefaultsAndSplits) {
  Options options(OptionTable("/home/u"));
  // A boolean option takes its value only after "=", so the separate "true" is a plain argument.
  // It ends the parsing, and the --listen after it is not seen.
  ASSERT_TRUE(options.Parse({"--store-only", "true", "--listen", "127.0.0.1:9"}));
  NodeOptions o = ReadOptions(options);
  EXPECT_TRUE(o.store_only);
  EXPECT_EQ(o.listen, "0.0.0.0:0");  // Parsing stopped at "true".
  EXPECT_EQ(o.root, "/home/u/.local/share/quintarbloom/mesh-client");
  EXPECT_EQ(o.config, "/home/u/.config/quintarbloom/mesh.json");
  EXPECT_EQ(o.connection, "/home/u/.config/quintarbloom/mesh-connection.json");
  // The default quota is 8 GiB: 8 * 1024 * 1024 * 1024 bytes.
  EXPECT_EQ(o.quota, 8589934592);
  EXPECT_EQ(o.storage_mode, "balanced");
  EXPECT_TRUE(o.gossip && o.background && o.discover);

  EXPECT_EQ(SplitPeers(""), std::vector<std::string>{""});
  // The two splitters differ on white space: the peer list keeps " b" as it stands, while the
  // workspace list below trims the blank and the tab. Both keep the empty item after the last
  // comma.
  EXPECT_EQ(SplitPeers("a, b,"), (std::vector<std::string>{"a", " b", ""}));
  EXPECT_EQ(SplitWorkspaces(" a ,\tb ,"), (std::vector<std::string>{"a", "b", ""}));

  // An unset HOME and an empty one fail alike. An empty one let through would put the default
  // files under "/".
  EXPECT_FALSE(HomeDirectory([](std::string_view) { return std::nullopt; }));
  EXPECT_FALSE(HomeDirectory([](std::string_view) { return std::string(); }));
  EXPECT_EQ(HomeDirectory([](std::string_view) { return std::string("/h"); }).value(), "/h");
}

// ---- The program ------------------------------------------------------------------------------

constexpr auto kBound = std::chrono::minutes(5);  // Guards against hangs only.

// quintarbloom-mesh run as a child: standard input from a file, both output streams to files.
class Node {
 public:
  struct Options {
    std::optional<std::string> home;  // nullopt: HOME unset
    std::string stdin_path = "/dev/null";
    // "NAME=value" set last; QTB_RELAY_URLS=off unless it names another value.
    std::vector<std::string> env = {};
  };

  // Starts the child at once. A failed start leaves pid() at -1, which a test must check before it
  // waits.
  Node(const TestDir& dir, std::vector<std::string> args, Options options)
      : out_(dir / ("out-" + std::to_string(++count_))),
        err_(dir / ("err-" + std::to_string(count_))) {
    std::vector<std::string> env;
    // The child inherits the environment of the test except HOME and the QTB_ variables, so
    // settings of the person or machine running the test cannot change the outcome. Both are put
    // back below from the options.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string_view v = *e;
      if (v.starts_with("HOME=") || v.starts_with("QTB_")) continue;
      env.emplace_back(v);
    }
    if (options.home) env.push_back("HOME=" + *options.home);
    // The first of two equal names would win: the relay setting goes in once.
    if (std::none_of(options.env.begin(), options.env.end(),
                     [](const std::string& e) { return e.starts_with("QTB_RELAY_URLS="); })) {
      env.push_back("QTB_RELAY_URLS=off");
    }
    env.insert(env.end(), options.env.begin(), options.env.end());
    std::vector<std::string> argv = {QTB_NODE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> c_argv, c_env;
    // The pointers lead into the strings of argv and env. Both vectors must be complete before
    // this point and stay unchanged until posix_spawn returns, since growing one could move its
    // strings. The null pointer ends each array.
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
    // Output goes to files and not to pipes, so a child that writes much cannot block on a full
    // pipe that nobody reads, and the text can be read while the child runs and after it ended.
    posix_spawn_file_actions_addopen(&actions, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn returns its error number and leaves the pid unspecified on failure, so -1 is
    // stored to keep the destructor from signalling some other process.
    if (::posix_spawn(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Node() {
    // A stored status means the child has been reaped. Its pid may belong to another process by
    // then, so it is neither killed nor waited for again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // The exit status (128 + signal when killed); kills the child after the bound.
  int Wait() {
    // A child can be reaped just once, and Ended may have done it already, so the status is kept
    // and given again.
    if (status_) return *status_;
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    int status = 0;
    // With WNOHANG the call returns 0 as long as the child runs, which lets the loop watch the
    // deadline between its short sleeps.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the node did not end within the bound";
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child killed by a signal gets a value no test here takes for a normal end: SIGKILL, number
    // 9, gives 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *status_;
  }
  void Signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  std::string out() const { return ReadAll(out_); }
  std::string err() const { return ReadAll(err_); }
  // Waits for the start-up line on standard output.
  bool Started() {
    // The wait stops when the child ends, so a failed start shows at once and not after five
    // minutes. The last check also gives false for a child that printed its line and has ended
    // since; a run that ends by itself is therefore followed with Wait instead.
    return testing::Eventually(
               [&] { return out().find("mesh running\n") != std::string::npos || Ended(); },
               kBound) &&
           !Ended();
  }
  bool Ended() {
    // Polls without blocking and reaps the child when it has ended. The status must be stored
    // here, because a later waitpid in Wait would find no child.
    if (status_) return true;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return true;
  }

 private:
  static inline int count_ = 0;
  // The order of these two matters: members are initialized as declared, so out_ raises count_ and
  // err_ then reads the raised value. The first child writes to out-1 and err-1.
  std::string out_, err_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The expected help text is built from the program's own table, so a changed option needs no
// change here. The home directory matters because the defaults shown contain it.
std::string Usage(const std::string& home) {
  return Options(OptionTable(home)).Usage("quintarbloom-mesh");
}

// Every node of a test lives under the one dir_, in a subdirectory chosen by name. Two nodes with
// the same name share storage directory, configuration and connection record, which the tests use
// both for restarts and for conflicts; different names keep nodes apart.
class NodeProgram : public ::testing::Test {
 protected:
  // The arguments every run of a node gets here: its files under the test directory, relays and
  // LAN discovery off.
  std::vector<std::string> Args(const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> args = {"--root",           dir_ / (name + "/root"),
                                     "--config",         dir_ / (name + "/mesh.json"),
                                     "--connection",     dir_ / (name + "/connection.json"),
                                     "--listen",         "127.0.0.1:0",
                                     "--discover=false", "--network-mode",
                                     "disabled"};
    // The caller's arguments go last so that they win when an option is given twice. Tests that
    // pass their own --listen or --network-mode depend on this.
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
  // This directory is named but not created. CommandLineOutcomes relies on that to show that its
  // runs write nothing there.
  Node::Options Home() { return Node::Options{dir_ / "home"}; }

  TestDir dir_;
};

TEST_F(NodeProgram, CommandLineOutcomes) {
  const std::string home = dir_ / "home";
  // The revision this build recorded (buildinfo_test checks it against git).
  const std::string build_line = buildinfo::Json() + "\n";
  // The cases fix the order of the program's steps. HOME is looked up before the options are
  // parsed, so even --build-info fails without it. Once parsed, --build-info comes before
  // --new-key and before a storage directory that could not be made. A malformed command line ends
  // with 2 and the help text after the message, while asking for help ends with 0, also on
  // standard error.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // nullopt leaves HOME out of the child's environment, while an empty string sets it to
    // nothing. The program must answer both in the same way.
    std::optional<std::string> home;
    int status;
    std::string out, err;
  } cases[] = {
      {"--build-info", {"--build-info"}, home, 0, build_line, ""},
      {"build-info with other options",
       {"-store-only", "--build-info=true", "--quota", "3", "--root", "/nonexistent/x"},
       home,
       0,
       build_line,
       ""},
      {"-build-info and --new-key", {"--new-key", "-build-info"}, home, 0, build_line, ""},
      {"HOME unset",
       {"--build-info"},
       std::nullopt,
       1,
       "",
       "the home directory is unknown: HOME is not set\n"},
      {"HOME empty",
       {"--build-info"},
       std::string(),
       1,
       "",
       "the home directory is unknown: HOME is not set\n"},
      {"unknown flag", {"--bogus"}, home, 2, "", "unknown flag --bogus\n" + Usage(home)},
      {"bad quota",
       {"--quota", "1.5"},
       home,
       2,
       "",
       "invalid value \"1.5\" for --quota: not a decimal integer\n" + Usage(home)},
      {"missing value", {"--root"}, home, 2, "", "flag needs a value: --root\n" + Usage(home)},
      {"-h", {"-h"}, home, 0, "", Usage(home)},
      {"--help", {"--help"}, home, 0, "", Usage(home)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(dir_, c.args, Node::Options{c.home});
    // Waiting with a pid of -1 would wait for whichever child there is, so a failed start has to
    // stop the test here.
    ASSERT_GT(node.pid(), 0);
    EXPECT_EQ(node.Wait(), c.status);
    EXPECT_EQ(node.out(), c.out);
    EXPECT_EQ(node.err(), c.err);
  }
  // Nothing was written under HOME by any of these.
  EXPECT_FALSE(std::filesystem::exists(home));
}

TEST_F(NodeProgram, StoreOnlyNodeServesWritesItsRecordAndEndsOnSignals) {
  // Both rounds use the same directory. The second start therefore also shows that the first run
  // gave up its lock and left nothing that stands in the way.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    const std::string conn = dir_ / "a/connection.json";
    Node node(dir_, Args("a", {"--store-only"}), Home());
    ASSERT_TRUE(node.Started()) << node.err();
    EXPECT_EQ(node.out(), "Quintarbloom encrypted mesh running\n");
    const std::string text = ReadAll(conn);
    // The members are taken apart as raw text in file order, so the checks cover the order of the
    // keys and the exact form of the values, which a read into ConnectionRecord would not show.
    auto members = json::ObjectMembers(text);
    ASSERT_TRUE(members) << text;
    ASSERT_EQ(members->size(), 2u) << text;
    EXPECT_EQ((*members)[0].key, "pid");
    // The pid is that of the process started here, so the program must serve in that process and
    // not hand over to a child of its own.
    EXPECT_EQ((*members)[0].value, std::to_string(node.pid()));
    EXPECT_EQ((*members)[1].key, "url");
    // The node listens on port 0, which lets the system choose the port. The record is where a
    // client learns the chosen one, so the request below uses this URL and nothing else.
    const std::string url = json::Read<std::string>((*members)[1].value).value();
    EXPECT_TRUE(url.starts_with("http://127.0.0.1:")) << url;
    EXPECT_EQ(Mode(conn), 0600u);

    // The recorded address reaches the peer.
    Runtime rt(Runtime::Options{1, 1});
    auto client = http::Client::Make(rt.executor(), {}).value();
    http::ClientRequest request;
    request.url = url + "/api/mesh/v2/info";
    auto answer = BlockOn(rt.executor(), client->Do(Context(), std::move(request)));
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 200);
    auto info = json::Read<peer::PeerInfo>(answer->body);
    ASSERT_TRUE(info) << answer->body;

    // A second node on the same storage directory is refused and leaves the record alone.
    Node second(dir_, Args("a", {"--store-only"}), Home());
    EXPECT_EQ(second.Wait(), 1);
    EXPECT_EQ(second.out(), "");
    EXPECT_EQ(second.err(), "another native mesh process owns this storage directory\n");
    // The second node must fail on the lock before it touches the record. Had it written or
    // removed the file, clients would lose the address of the node that still serves.
    EXPECT_EQ(ReadAll(conn), text);

    node.Signal(sig);
    EXPECT_EQ(node.Wait(), 0);
    EXPECT_EQ(node.err(), "");
    EXPECT_FALSE(std::filesystem::exists(conn));
    // The lock is free as soon as the process has ended. The temporary result gives it back at the
    // end of the statement, or the next round could not start.
    EXPECT_TRUE(StorageLock::Take(dir_ / "a/root"));  // Released at once.
    // The record is gone, and no mesh.json appears because no space key was made. The settled
    // network policy and the storage directory stay for the next run.
    EXPECT_EQ(List(dir_ / "a"), "network.json root");
  }
}

// What a store-only node serves, and the address its record names, for several listen addresses
// and options.
TEST_F(NodeProgram, StoreOnlyListenAddressesQuotaAndWorkspaces) {
  const std::string w1(64, 'a'), w2(64, 'b');
  // The expected quota is what the node offers, not what it was given: 0 and -1 both become 1 <<
  // 40 bytes, which is 1 TiB, 5000000 passes unchanged, and without the option the default of 8
  // GiB applies.
  struct Case {
    std::string name, listen;
    std::vector<std::string> more;
    std::string url_prefix;
    std::int64_t quota;
    std::size_t workspaces;
  } cases[] = {
      {"wildcard, quota 0", "0.0.0.0:0", {"--quota", "0"}, "http://127.0.0.1:", 1LL << 40, 0},
      {"quota -1", "127.0.0.1:0", {"--quota=-1"}, "http://127.0.0.1:", 1LL << 40, 0},
      {"quota given", "127.0.0.1:0", {"--quota", "5000000"}, "http://127.0.0.1:", 5000000, 0},
      {"another loopback address", "127.0.0.2:0", {}, "http://127.0.0.2:", 8589934592, 0},
      {"IPv6 wildcard", "[::]:0", {}, "http://[::1]:", 8589934592, 0},
      {"IPv6 loopback", "[::1]:0", {}, "http://[::1]:", 8589934592, 0},
      {"workspaces, trimmed",
       "127.0.0.1:0",
       {"--storage-mode", "mirror", "--workspaces", w1 + ", " + w2 + "\t"},
       "http://127.0.0.1:",
       8589934592,
       2},
  };
  Runtime rt(Runtime::Options{1, 1});
  auto client = http::Client::Make(rt.executor(), {}).value();
  auto get = [&](const std::string& url) {
    http::ClientRequest request;
    request.url = url;
    return BlockOn(rt.executor(), client->Do(Context(), std::move(request)));
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> more = {"--store-only", "--listen", c.listen};
    more.insert(more.end(), c.more.begin(), c.more.end());
    Node node(dir_, Args("a", more), Home());
    // Where the machine has no such address the node fails to listen: nothing to check there.
    if (!node.Started() && node.Wait() == 1 &&
        (node.err().find("assign") != std::string::npos ||
         node.err().find("family") != std::string::npos)) {
      std::printf("skipped %s: %s", c.name.c_str(), node.err().c_str());
      continue;
    }
    const std::string text = ReadAll(dir_ / "a/connection.json");
    auto record = json::Read<ConnectionRecord>(text);
    ASSERT_TRUE(record) << text;
    EXPECT_TRUE(record->url.starts_with(c.url_prefix)) << record->url;
    auto answer = get(record->url + "/api/mesh/v2/storage");
    ASSERT_TRUE(answer) << answer.error().message;
    ASSERT_EQ(answer->status, 200);
    auto listing = json::Read<peer::StorageListing>(answer->body);
    ASSERT_TRUE(listing) << answer->body;
    EXPECT_EQ(listing->offer.quota_bytes, c.quota);
    EXPECT_TRUE(listing->offer.durable);
    // A policy without a workspace list counts as zero workspaces, so that the cases without the
    // option can share this check.
    EXPECT_EQ(listing->offer.policy.workspaces ? listing->offer.policy.workspaces->size() : 0u,
              c.workspaces);
    // Every path goes to the peer: the local API's paths get the peer's 404.
    auto tree = get(record->url + "/api/files/tree");
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree->status, 404);
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(), 0);
    EXPECT_EQ(node.err(), "");
  }

  // An empty workspace item (a trailing ",") is refused.
  Node refused(dir_, Args("a", {"--store-only", "--workspaces", w1 + ","}), Home());
  // The text splits into the valid ID and an empty item. One bad item is enough to end the start,
  // so a stray comma is reported and not dropped in silence.
  EXPECT_EQ(refused.Wait(), 1);
  EXPECT_EQ(refused.err(), "invalid workspace\n");
}

// A TCP connection to 127.0.0.1:port with receives bounded by kBound; -1 on failure.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The receive time-out turns a connection that stays open into a failed recv after 300 seconds,
  // so a test reports the fault and does not hang.
  timeval bound{std::chrono::duration_cast<std::chrono::seconds>(kBound).count(), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the peer closes: true when it did (false when the bound passed first).
bool ClosedByPeer(int fd) {
  // Whatever arrives before the end, such as an error answer, is read and dropped, since the end
  // of the stream shows up only after the data before it.
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A reset counts as closing too: the system may send one in place of an orderly end when the
    // node closes a connection with bytes it has not read, as with a stalled upload.
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
    // An interrupted call is repeated. Other errors, the passed time-out among them, mean that the
    // peer had not closed.
    if (n < 0 && errno != EINTR) return false;
  }
}

TEST_F(NodeProgram, SlowClientsHoldNeitherTheListenerNorTheShutdown) {
  Node node(dir_, Args("a", {"--store-only"}), Home());
  ASSERT_TRUE(node.Started()) << node.err();
  const std::string url = json::Read<ConnectionRecord>(ReadAll(dir_ / "a/connection.json"))->url;
  const int port = std::stoi(url.substr(url.rfind(':') + 1));

  // A head never finished is cut by the header time-out.
  const int slow_head = Connect(port);
  ASSERT_GE(slow_head, 0);
  // The blank line that ends a head is missing, so the server has to go on waiting for more header
  // lines.
  const std::string partial = "GET /api/mesh/v2/info HTTP/1.1\r\nHost: x\r\n";
  // Without MSG_NOSIGNAL, a connection the node has closed would raise SIGPIPE and end the whole
  // test program, not just fail this check.
  ASSERT_EQ(::send(slow_head, partial.data(), partial.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(partial.size()));
  EXPECT_TRUE(ClosedByPeer(slow_head)) << "the header time-out did not close the connection";
  ::close(slow_head);

  // An upload whose body stalls is cut when the node ends, on SIGTERM or SIGINT.
  for (const int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    // The SIGTERM round ends the node started above, which also served the slow head. The SIGINT
    // round needs a new one on the same directory; it lives in the optional, so it is destroyed
    // with the round.
    Node* serving = &node;
    std::optional<Node> again;
    if (sig == SIGINT) {
      again.emplace(dir_, Args("a", {"--store-only"}), Home());
      ASSERT_TRUE(again->Started()) << again->err();
      serving = &*again;
    }
    // The record is read again because a restarted node gets a new port from the system.
    const std::string at = json::Read<ConnectionRecord>(ReadAll(dir_ / "a/connection.json"))->url;
    const int slow_body = Connect(std::stoi(at.substr(at.rfind(':') + 1)));
    ASSERT_GE(slow_body, 0);
    // The head promises 1000000 bytes and three follow, so the upload is still waiting for 999997
    // bytes when the signal comes.
    const std::string head = "POST /api/mesh/v2/objects/" + std::string(64, 'a') +
                             " HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nabc";
    ASSERT_EQ(::send(slow_body, head.data(), head.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(head.size()));
    serving->Signal(sig);
    // A status of 0 shows that the end is orderly although a request is unfinished: the shutdown
    // cuts the upload and still releases the record and the lock, as checked below.
    EXPECT_EQ(serving->Wait(), 0) << serving->err();
    EXPECT_TRUE(ClosedByPeer(slow_body));
    ::close(slow_body);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a/connection.json"));
    EXPECT_TRUE(StorageLock::Take(dir_ / "a/root"));
  }
}

TEST_F(NodeProgram, OversizedHeadsGet431) {
  Node node(dir_, Args("a", {"--store-only"}), Home());
  ASSERT_TRUE(node.Started()) << node.err();
  const std::string url = json::Read<ConnectionRecord>(ReadAll(dir_ / "a/connection.json"))->url;
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  // The limit on a request head lies between the first two sizes: 60000 bytes are served, 62000
  // and 65536 are refused.
  for (const std::size_t size : {std::size_t{60'000}, std::size_t{62'000}, std::size_t{65'536}}) {
    SCOPED_TRACE(size);
    const std::string start = "GET /api/mesh/v2/info HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    const std::string end = "\r\n\r\n";
    // The padding brings the head to exactly the wanted size. The start takes 48 bytes and the end
    // 4, so a head of 60000 bytes gets 59948 of padding.
    const std::string head = start + std::string(size - start.size() - end.size(), 'p') + end;
    ASSERT_EQ(head.size(), size);
    const int fd = Connect(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(size));
    std::string answer;
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      // An end, a reset or a time-out stops the reading alike. What has arrived until then is
      // judged below, so a refusal followed by a reset still counts.
      if (n <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(n));
      // After a served request the connection may stay open for another one, so reading to its end
      // could last until the time-out. The end of the answer's head is enough here, because just
      // the status is checked.
      if (size <= 60'000 && answer.find("\r\n\r\n") != std::string::npos) break;
    }
    ::close(fd);
    EXPECT_TRUE(answer.starts_with(size <= 60'000 ? "HTTP/1.1 200" : "HTTP/1.1 431"))
        << answer.substr(0, 64);
  }
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

TEST_F(NodeProgram, EndOfStandardInputEndsARunThatAsksForIt) {
  WriteAll(dir_ / "input", "some bytes\nmore\n");
  // One input is at its end from the start, the other has bytes before it. The bytes must be read
  // past without effect, so that the end is noticed in both.
  for (const std::string& input : std::vector<std::string>{"/dev/null", dir_ / "input"}) {
    SCOPED_TRACE(input);
    Node node(dir_, Args("a", {"--store-only", "--exit-on-stdin-close"}),
              Node::Options{dir_ / "home", input});
    // No signal is sent and Started is not used, since the node may have ended before the first
    // look at its output.
    EXPECT_EQ(node.Wait(), 0);
    EXPECT_EQ(node.out(), "Quintarbloom encrypted mesh running\n");
    EXPECT_EQ(node.err(), "");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "a/connection.json"));
  }
}

// Spools a crashed run left in the storage directory hold plaintext: the next start removes them
// and keeps everything else.
TEST_F(NodeProgram, StartSweepsLeftoverSpools) {
  const std::string root = dir_ / "a/root";
  // This leftover is a directory with a file in it and the other two are plain files, so the sweep
  // has to remove both kinds.
  std::filesystem::create_directories(root + "/.upload-7");
  WriteAll(root + "/.upload-7/chunk", "plaintext");
  WriteAll(root + "/.incoming-1", "plaintext");
  WriteAll(root + "/.filesystem-api-2", "plaintext");
  WriteAll(root + "/notes", "kept");
  Node node(dir_, Args("a", {"--store-only", "--exit-on-stdin-close"}), Home());
  EXPECT_EQ(node.Wait(), 0) << node.err();
  // The node puts files of its own into the directory, so the listing is searched for the three
  // prefixes and not compared whole.
  const std::string listing = List(root);
  EXPECT_EQ(listing.find(".upload-"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".incoming-"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".filesystem-api-"), std::string::npos) << listing;
  EXPECT_EQ(ReadAll(root + "/notes"), "kept");
}

// A configured space key is opened once before serving: a key that does not parse ends the
// start with the parser's message, one that does lets the node serve.
TEST_F(NodeProgram, ConfiguredSpaceKeyIsCheckedAtStart) {
  // This run saves a valid key in a/mesh.json and ends. The next run uses the same name and finds
  // the key there.
  Node made(dir_, Args("a", {"--new-key"}), Home());
  ASSERT_EQ(made.Wait(), 0) << made.err();
  Node serving(dir_, Args("a", {"--store-only", "--exit-on-stdin-close"}), Home());
  EXPECT_EQ(serving.Wait(), 0) << serving.err();
  EXPECT_EQ(serving.out(), "Quintarbloom encrypted mesh running\n");

  std::filesystem::create_directories(dir_ / "b");
  WriteAll(dir_ / "b/mesh.json", R"({"token":"qtb2.not-a-key"})");
  Node broken(dir_, Args("b", {"--store-only", "--exit-on-stdin-close"}), Home());
  EXPECT_EQ(broken.Wait(), 1);
  EXPECT_EQ(broken.out(), "");
  EXPECT_NE(broken.err(), "");
  // The message comes from reading a secret, so it must not repeat any of the text after the
  // prefix.
  EXPECT_EQ(broken.err().find("not-a-key"), std::string::npos) << broken.err();
  // The key is checked before the record is written, so clients never see an address for a node
  // that did not come up.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "b/connection.json"));
}

TEST_F(NodeProgram, StartUpRefusals) {
  std::filesystem::create_directories(dir_ / "c/connection.json");
  std::filesystem::create_directories(dir_ / "d/root");
  // The policy file is looked for beside the client configuration, which case d places in the same
  // directory. Its mode is refused even though the command line asks for another mode and a new
  // key: flags do not repair a stored policy that is invalid.
  WriteAll(dir_ / "d/network.json", R"({"mode":"open","relays":null})");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    // An empty text stands for a message that depends on the system or a library. For those cases
    // the test asks just for one line of some content.
    std::string err;
  } cases[] = {
      {"coordinator credentials without store-only",
       Args("b", {"--filesystem-config", "/nonexistent"}),
       "filesystem authority credentials belong only to a storage coordinator\n"},
      {"a connection path naming a non-empty directory", Args("c", {"--store-only"}), ""},
      {"an invalid stored network policy despite the flags",
       {"--root", dir_ / "d/root", "--config", dir_ / "d/mesh.json", "--network-mode", "public",
        "--new-network-key"},
       "network mode must be public or private\n"},
      {"a listen address that is not an IP", Args("e", {"--store-only", "--listen", "host:1"}), ""},
      {"a local API off loopback", Args("f", {"--listen", "192.0.2.1:0"}),
       "the local API needs a loopback or wildcard listen address\n"},
  };
  // The file makes the directory non-empty, so that putting a record in its place cannot succeed
  // by removing or replacing it.
  WriteAll(dir_ / "c/connection.json/keep", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Node node(dir_, c.args, Home());
    EXPECT_EQ(node.Wait(), 1);
    EXPECT_EQ(node.out(), "");
    if (!c.err.empty()) {
      EXPECT_EQ(node.err(), c.err);
    } else {
      EXPECT_NE(node.err(), "");
      // The first newline is also the last character, so the message is exactly one line.
      EXPECT_EQ(node.err().find('\n'), node.err().size() - 1) << node.err();
    }
  }
  // The storage directory had been made when the run failed, which is why root is listed.
  EXPECT_EQ(List(dir_ / "c"), "connection.json root");  // No ".mesh-" left, nothing replaced.
}

TEST_F(NodeProgram, NewNetworkKeyThenModeOverrides) {
  const std::string network = dir_ / "a/network.json";
  // Args also passes --network-mode disabled, yet the saved policy is private: making a membership
  // key settles the mode.
  Node made(dir_, Args("a", {"--new-network-key"}), Home());
  EXPECT_EQ(made.Wait(), 0);
  EXPECT_EQ(made.out(),
            "Private network membership key saved in the private network "
            "configuration\n");
  EXPECT_EQ(made.err(), "");
  auto saved = json::Read<meshnet::Policy>(ReadAll(network));
  ASSERT_TRUE(saved) << ReadAll(network);
  EXPECT_EQ(saved->mode, "private");
  EXPECT_EQ(saved->key.size(), 51u);
  // Making a key is a run of its own. It ends without serving, so no record is written.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a/connection.json"));

  // "public" clears the stored key: the node saves what it settled.
  Node node(dir_,
            {"--root", dir_ / "a/root", "--config", dir_ / "a/mesh.json", "--connection",
             dir_ / "a/connection.json", "--listen", "127.0.0.1:0", "--discover=false",
             "--network-mode", "public", "--store-only", "--exit-on-stdin-close"},
            Home());
  EXPECT_EQ(node.Wait(), 0) << node.err();
  // The whole text is compared to show that the key member is gone, not merely empty.
  EXPECT_EQ(ReadAll(network), "{\"mode\":\"public\",\"relays\":null}");
}

TEST_F(NodeProgram, NewKeyIsSavedOnceAndNeverReplaced) {
  const std::string config = dir_ / "a/mesh.json";
  Node first(dir_, Args("a", {"--new-key"}), Home());
  EXPECT_EQ(first.Wait(), 0) << first.err();
  // Unlike the network key, the space key is saved without a word on either stream. A script that
  // makes one learns the result from the exit status.
  EXPECT_EQ(first.out(), "");
  EXPECT_EQ(first.err(), "");
  const std::string saved = ReadAll(config);
  EXPECT_TRUE(saved.starts_with("{\"token\":\"qtb2.")) << saved;
  EXPECT_EQ(Mode(config), 0600u);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a/connection.json"));

  Node second(dir_, Args("a", {"--new-key"}), Home());
  EXPECT_EQ(second.Wait(), 1);
  EXPECT_EQ(second.out(), "");
  EXPECT_EQ(second.err(), "space key already exists; refusing to replace it\n");
  // The refusal has to come before any write. Data sealed with a key that was overwritten could
  // not be opened again, so the file must be the same byte for byte.
  EXPECT_EQ(ReadAll(config), saved);
}

// With a trusted authority beside the client configuration, as a bare descriptor or inside a
// whole configuration, the new key carries its certificate.
TEST_F(NodeProgram, NewKeyCertifiesTheTrustedAuthority) {
  const record::FilesystemDescriptor descriptor = store::testing::NewDescriptor();
  authority::FilesystemConfig whole;
  whole.descriptor = descriptor;
  // Each text gets a directory of its own, k1 and k2, because a second --new-key beside an
  // existing key would be refused.
  int n = 0;
  for (const std::string& text : {json::Write(descriptor), json::Write(whole)}) {
    const std::string name = "k" + std::to_string(++n);
    std::filesystem::create_directories(dir_ / name);
    // No option names this file. The program has to find it by its default name beside mesh.json.
    WriteAll(dir_ / (name + "/filesystem-authority.json"), text);
    Node node(dir_, Args(name, {"--new-key"}), Home());
    ASSERT_EQ(node.Wait(), 0) << node.err();
    const std::string saved = ReadAll(dir_ / (name + "/mesh.json"));
    auto config = json::ObjectMembers(saved);
    ASSERT_TRUE(config);
    // The certificate travels inside the key's text, so the saved token is parsed again to reach
    // it. The token is the first member of the file.
    auto key = record::ParseKey(json::Read<std::string>(config->at(0).value).value());
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_FALSE(key->filesystem.text.empty());
    EXPECT_EQ(node.err(), "");
    EXPECT_EQ(node.out(), "");
  }
}

// ---- A node with the local API ----------------------------------------------------------------

// One request as the fake desktop host logs it (header names in lower case).
struct SeenRequest {
  std::string method, path, body;
  std::map<std::string, std::string> headers;
  // Names the JSON members for json::Read, which Pushes uses on the lines the fake host logs.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("body", self.body);
    v("headers", self.headers);
    v("method", self.method);
    v("path", self.path);
  }
};

// An HTTP client of the test, and one GET with optional headers.
class LocalNode : public NodeProgram {
 protected:
  Result<http::ClientResponse> Get(const std::string& url,
                                   std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest request;
    request.url = url;
    for (auto& [name, value] : headers) request.headers.Set(name, value);
    return BlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
  }
  ConnectionRecord Record(const std::string& name) {
    const std::string text = ReadAll(dir_ / (name + "/connection.json"));
    auto record = json::Read<ConnectionRecord>(text);
    // An ASSERT cannot be used in a function that returns a value. The failure is noted here, and
    // the caller goes on with an empty record, whose empty URL makes its requests fail too.
    EXPECT_TRUE(record) << text;
    return record ? *record : ConnectionRecord{};
  }
  // The fake desktop host (testdata/fake_desktop_host.py), answering 307 to redirect when given;
  // its base URL is "http://127.0.0.1:" + its first line.
  std::unique_ptr<qtb::testing::ChildProcess> FakeHost(const std::string& redirect = "") {
    std::vector<std::string> argv = {"python3", QTB_NODE_TESTDATA "/fake_desktop_host.py"};
    if (!redirect.empty()) argv.push_back(redirect);
    qtb::testing::ChildProcess::Options options;
    options.stdin_pipe = true;
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), options);
    EXPECT_TRUE(child) << child.error().message;
    return child ? std::move(*child) : nullptr;
  }
  static std::string HostURL(qtb::testing::ChildProcess& host) {
    return "http://127.0.0.1:" + host.first_line();
  }
  // The storage-policy pushes a fake host has logged so far (the node also probes a desktop host
  // as a known peer: those requests are left out).
  static std::vector<SeenRequest> Pushes(qtb::testing::ChildProcess& host) {
    std::vector<SeenRequest> out;
    const auto lines = host.Lines();
    // The first line is the port the host printed when it started, so the logged requests begin at
    // the second.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      auto seen = json::Read<SeenRequest>(lines[i]);
      EXPECT_TRUE(seen) << lines[i];
      if (seen && seen->path.ends_with("/policy")) out.push_back(std::move(*seen));
    }
    return out;
  }
  void WriteDesktop(const std::string& name, const std::string& url, const std::string& token) {
    std::filesystem::create_directories(dir_ / name);
    // The braces take the token first and the URL second, the reverse of the parameters here. Both
    // are strings, so a swap would compile and send the token to the wrong place.
    WriteAll(dir_ / (name + "/desktop.json"), json::Write(DesktopSettings{token, url}));
  }
  void MakeKey(const std::string& name) {
    Node made(dir_, Args(name, {"--new-key"}), Home());
    // A failed ASSERT leaves this function only. The calling test goes on without a key, and its
    // own checks then fail as well.
    ASSERT_EQ(made.Wait(), 0) << made.err();
  }

  // The runtime stands before the client because the client is made from its executor. Members are
  // destroyed in reverse order, so the client held here is let go while its executor still exists.
  Runtime rt_{Runtime::Options{1, 1}};
  std::shared_ptr<http::Client> client_ = http::Client::Make(rt_.executor(), {}).value();
};

// The gate's whole answer with its final newline, which tells a refusal by the local API from a
// 404 of the peer.
const std::string kGateRefusal = "{\"detail\":\"private local client capability required\"}\n";

TEST_F(LocalNode, RecordRoutingAndShutdown) {
  Node node(dir_, Args("a"), Home());
  ASSERT_TRUE(node.Started()) << node.err();
  const std::string conn = dir_ / "a/connection.json";
  const std::string text = ReadAll(conn);
  auto members = json::ObjectMembers(text);
  ASSERT_TRUE(members) << text;
  // A node with the local API writes the long form, three members more than a store-only node: the
  // capability, the mesh flag and the token.
  ASSERT_EQ(members->size(), 5u) << text;
  const std::vector<std::string> keys = {"capability", "mesh", "pid", "token", "url"};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ((*members)[i].key, keys[i]);
  EXPECT_EQ(json::Read<std::string>((*members)[0].value).value().size(), 43u);
  EXPECT_EQ((*members)[1].value, "true");
  EXPECT_EQ((*members)[2].value, std::to_string(node.pid()));
  EXPECT_EQ((*members)[3].value, "\"\"");
  EXPECT_EQ(Mode(conn), 0600u);
  EXPECT_EQ(text.back(), '}');
  const ConnectionRecord record = Record("a");

  // Peer paths go to the peer; "/api/mesh/v2" without the slash and every other path to the
  // local API's gate.
  auto info = Get(record.url + "/api/mesh/v2/info");
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->status, 200);
  EXPECT_TRUE(json::Read<peer::PeerInfo>(info->body)) << info->body;
  // The first path shows that the slash matters: without it the request does not count as one for
  // the peer and meets the gate like the two local paths.
  for (const std::string path : {"/api/mesh/v2", "/api/files/tree", "/api/mesh/local/peers"}) {
    SCOPED_TRACE(path);
    auto refused = Get(record.url + path);
    ASSERT_TRUE(refused) << refused.error().message;
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->body, kGateRefusal);
    EXPECT_EQ(refused->headers.Get("Content-Type"), "application/json");
  }
  // With the capability the local API answers past its gate.
  auto past = Get(record.url + "/api/mesh/local/peers", {{"X-QTB-Local-Key", record.capability}});
  ASSERT_TRUE(past) << past.error().message;
  EXPECT_EQ(past->status, 200) << past->body;

  node.Signal(SIGINT);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_EQ(node.err(), "");
  EXPECT_FALSE(std::filesystem::exists(conn));
  EXPECT_TRUE(StorageLock::Take(dir_ / "a/root"));
}

// The record names an address the listener really bound, and the local API answers callers
// there. Addresses the machine lacks are skipped.
TEST_F(LocalNode, RecordURLsReachTheListener) {
  // Each row pairs an address to listen on with the start of the URL the record must give. The
  // wildcards test that a client can reach the node through the loopback address named in their
  // place.
  struct Case {
    std::string listen, prefix;
  } cases[] = {
      {"0.0.0.0:0", "http://127.0.0.1:"},   {"[::]:0", "http://[::1]:"},
      {"127.0.0.2:0", "http://127.0.0.2:"}, {"[::1]:0", "http://[::1]:"},
      {"localhost:0", "http://127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listen);
    Node node(dir_, Args("a", {"--listen", c.listen}), Home());
    if (!node.Started() && node.Wait() == 1 &&
        (node.err().find("assign") != std::string::npos ||
         node.err().find("family") != std::string::npos)) {
      std::printf("skipped %s: %s", c.listen.c_str(), node.err().c_str());
      continue;
    }
    const ConnectionRecord record = Record("a");
    EXPECT_TRUE(record.url.starts_with(c.prefix)) << record.url;
    auto info = Get(record.url + "/api/mesh/v2/info");
    ASSERT_TRUE(info) << info.error().message;
    EXPECT_EQ(info->status, 200);
    // The peer answering is not enough. The local API applies its own checks to a caller, and they
    // too must accept a request sent to the recorded address.
    auto local =
        Get(record.url + "/api/mesh/local/peers", {{"X-QTB-Local-Key", record.capability}});
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(local->status, 200) << local->body;
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(), 0);
  }
}

TEST_F(LocalNode, PolicyPushedAtOnceWithoutFollowingARedirect) {
  auto elsewhere = FakeHost();
  ASSERT_TRUE(elsewhere);
  // The first fake host answers every push with a redirect to the second, whose log then shows
  // whether the node followed it.
  auto host = FakeHost(HostURL(*elsewhere) + "/api/mesh/v2/policy");
  ASSERT_TRUE(host);
  MakeKey("a");
  // The two slashes at the end must not reach the request: the path checked below has to be
  // exactly "/api/mesh/v2/policy".
  WriteDesktop("a", HostURL(*host) + "//", "");
  Node node(dir_, Args("a"), Home());
  ASSERT_TRUE(node.Started()) << node.err();
  // The start-up line says nothing about the push, so the test waits until the host has logged it.
  // A signal sent earlier could end the node first.
  ASSERT_TRUE(host->WaitFor(
      [](const std::string& line) { return line.find("/api/mesh/v2/policy") != std::string::npos; },
      qtb::testing::kProcessHangBound))
      << "no push reached the desktop host";
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  EXPECT_EQ(node.err(), "");

  const auto pushes = Pushes(*host);
  ASSERT_FALSE(pushes.empty());
  // A copy is taken because looking up a header with [] needs a map that can be changed, and the
  // list is const.
  SeenRequest first = pushes.front();
  SeenRequest* seen = &first;
  EXPECT_EQ(seen->method, "POST");
  EXPECT_EQ(seen->path, "/api/mesh/v2/policy");
  EXPECT_EQ(seen->headers["content-type"], "application/json");
  // This check must come before the lookup: [] adds an empty entry for a missing name, so a header
  // that was not sent would look like one sent empty.
  ASSERT_TRUE(seen->headers.contains("x-qtb-token"));  // Sent even when empty.
  EXPECT_EQ(seen->headers["x-qtb-token"], "");
  EXPECT_FALSE(seen->headers.contains("origin"));
  auto policy = json::Read<peer::StoragePolicy>(seen->body);
  ASSERT_TRUE(policy) << seen->body;
  EXPECT_EQ(policy->mode, "balanced");
  // The redirect was not followed.
  EXPECT_TRUE(elsewhere->Lines().size() == 1) << ::testing::PrintToString(elsewhere->Lines());
}

TEST_F(LocalNode, NoPushWithoutURLKeyOrLocalAPIAndNoneInClear) {
  auto host = FakeHost();
  ASSERT_TRUE(host);
  // An empty URL; a URL without a space key; a store-only node.
  MakeKey("a");
  // Each of the three nodes lacks one condition for a push. Node a has a key but no URL, b has a
  // URL but no key, and c has both but runs store-only.
  WriteDesktop("a", "", "t");
  WriteDesktop("b", HostURL(*host), "t");
  MakeKey("c");
  WriteDesktop("c", HostURL(*host), "t");
  for (const auto& [name, more] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"a", {}}, {"b", {}}, {"c", {"--store-only"}}}) {
    SCOPED_TRACE(name);
    Node node(dir_, Args(name, more), Home());
    ASSERT_TRUE(node.Started()) << node.err();
    node.Signal(SIGTERM);
    EXPECT_EQ(node.Wait(), 0);
    EXPECT_EQ(node.err(), "");
  }
  // The log is read after all three nodes have ended, so no push from them can still be on its
  // way.
  EXPECT_TRUE(Pushes(*host).empty());

  // A host that is neither https nor on loopback would get the token in clear: one line, no push.
  MakeKey("d");
  // Names under "invalid" are reserved and do not resolve, so even a wrongly attempted push would
  // reach no real host.
  WriteDesktop("d", "http://host.invalid/", "t");
  Node node(dir_, Args("d"), Home());
  ASSERT_TRUE(node.Started()) << node.err();
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  // Turning the push off is a notice and not a failure: the node starts, serves and ends with
  // status 0.
  EXPECT_EQ(node.err(),
            "storage-policy push off: the desktop host URL is neither https nor on loopback: its "
            "token would travel in clear\n");
}

TEST_F(LocalNode, ARealNodeAsDesktopHostInstallsThePushedPolicy) {
  Node host(dir_, Args("host", {"--store-only"}), Home());
  ASSERT_TRUE(host.Started()) << host.err();
  const std::string host_url = Record("host").url;
  const std::string workspace(64, 'c');
  MakeKey("a");
  WriteDesktop("a", host_url + "/", "");
  Node node(dir_, Args("a", {"--storage-mode", "mirror", "--workspaces", workspace}), Home());
  ASSERT_TRUE(node.Started()) << node.err();
  // Keeps the policy seen last, so that a failed wait can say what the host had in place of the
  // expected one.
  std::string last;
  EXPECT_TRUE(qtb::testing::Eventually(
      [&] {
        auto storage = Get(host_url + "/api/mesh/v2/storage");
        if (!storage || storage->status != 200) return false;
        auto listing = json::Read<peer::StorageListing>(storage->body);
        if (!listing) return false;
        last = json::Write(listing->offer.policy);
        const auto& policy = listing->offer.policy;
        // The host runs with the default mode "balanced" and no workspaces, so "mirror" together
        // with this workspace can have come only from the push.
        return policy.mode == "mirror" && policy.workspaces &&
               std::any_of(policy.workspaces->begin(), policy.workspaces->end(),
                           [&](const peer::Workspace& w) { return w.space == workspace; });
      },
      kBound))
      << "the host did not install the pushed policy: " << last;
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
  host.Signal(SIGTERM);
  EXPECT_EQ(host.Wait(), 0);
}

// Relayed streams reach the peer only: through the relay, local API paths get the peer's answer
// even with the capability, never one of the local API (whose answers carry its CORS headers).
TEST_F(LocalNode, RelayedRequestsNeverReachTheLocalAPI) {
  auto relay = peer::testing::RelayProcess::Start(QTB_RELAY_BINARY);
  ASSERT_TRUE(relay);
  meshnet::Policy policy;
  policy.mode = "private";
  policy.key = meshnet::NewPrivateKey();
  // A key file written by hand or by a tool usually ends in a newline, so the node must accept the
  // key with one after it.
  WriteAll(dir_ / "network.key", policy.key + "\n");
  // The identity is put in place before the node starts. The test can then work out the node's
  // public ID from the same seed, which it needs for signing requests and for the address at the
  // relay.
  const crypto::Key32 seed = crypto::RandomKey();
  std::filesystem::create_directories(dir_ / "a/root");
  WriteAll(dir_ / "a/root/identity.key",
           std::string(reinterpret_cast<const char*>(seed.data()), seed.size()));
  const std::string id = crypto::SigningKey(crypto::derive(ByteView(seed), "sign")).PublicHex();
  Node::Options options = Home();
  // With this entry the constructor does not add its own "off", so the child sees the setting
  // once.
  options.env = {"QTB_RELAY_URLS=" + relay->url()};
  Node node(dir_,
            Args("a", {"--network-mode", "private", "--network-key-file", dir_ / "network.key"}),
            options);
  ASSERT_TRUE(node.Started()) << node.err();
  const ConnectionRecord record = Record("a");
  // The caller is another member of the same private network: it shares the policy's key but signs
  // with a key of its own.
  const meshnet::RequestSigner member(policy, crypto::SigningKey(crypto::RandomKey()));
  // Signed as the direct request would be (the node sees the path without the relay's prefix),
  // then sent to base.
  auto call = [&](const std::string& base,
                  const std::string& path) -> Result<http::ClientResponse> {
    http::ClientRequest request;
    request.url = record.url + path;
    if (auto signed_ = meshnet::SignClientRequest(request, member, id); !signed_) {
      return Fail(signed_.error());
    }
    // The signature was made for the direct URL, so the address is changed only now. Signing after
    // this line would cover the relay's prefix, which the node does not see.
    request.url = base + path;
    // The capability is sent on purpose. A relayed request must stay away from the local API even
    // when it carries the right one.
    request.headers.Set("X-QTB-Local-Key", record.capability);
    return BlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
  };
  const std::string relayed = RelayPeerURL(relay->url(), policy.ID(), id);
  std::string last;
  ASSERT_TRUE(qtb::testing::Eventually(
      [&] {
        // The node may need some time after its start-up line to be reachable through the relay.
        // The pause spaces the attempts, and the first answer with 200 shows that the path works
        // before the refusals are tested.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        auto info = call(relayed, "/api/mesh/v2/info");
        last = info ? std::to_string(info->status) + " " + info->body : info.error().message;
        return info && info->status == 200;
      },
      kBound))
      << "the node did not answer through the relay: " << last;
  for (const std::string path : {"/api/files/tree", "/api/mesh/local/peers"}) {
    SCOPED_TRACE(path);
    auto answer = call(relayed, path);
    ASSERT_TRUE(answer) << answer.error().message;
    // Neither path may succeed, and the missing CORS header shows that the answer did not come
    // from the local API, not even as a refusal.
    EXPECT_NE(answer->status, 200) << answer->body;
    EXPECT_FALSE(answer->headers.Has("Access-Control-Allow-Origin")) << answer->body;
    // The same signed request sent directly is the counterpart: it does reach the local API and
    // carries the header. Without it, the missing header above could just mean that the header is
    // not set at all.
    auto direct = call(record.url, path);
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_TRUE(direct->headers.Has("Access-Control-Allow-Origin")) << direct->body;
  }
  node.Signal(SIGTERM);
  EXPECT_EQ(node.Wait(), 0);
}

}  // namespace
}  // namespace qtb::node
