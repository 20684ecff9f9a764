/*
 * Runs throwaway etcd clusters on loopback, with mutual TLS, for tests. A temporary directory and
 * a set of openssl-made certificates come first; starting a cluster then picks ports, launches one
 * etcd process per member and polls etcdctl until the cluster is healthy. External tools go
 * through one fork-and-exec helper, and a blocking wrapper around it collects their output. A
 * member's stored process ID is the shared state: a positive value means a child that still has to
 * be reaped, and -1 means there is none. Pausing, resuming and stopping act on that ID, so
 * whatever reaps a child must also reset it.
 */
#include "fsmeta/testing/etcd_cluster.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>

#include "base/json.h"
#include "tests/process/child_process.h"

namespace qtb::fsmeta::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The absolute path of a program found in PATH, resolved before fork so that the child only
// makes async-signal-safe calls.
Result<std::string> FindProgram(const std::string& name) {
  // A name with a slash counts as a path and is returned unchecked; a bad one shows up later as
  // exit status 127 from the child.
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  // The bound is inclusive so that the last directory is tried too. For "/a:/b" start takes the
  // values 0 and 3, then becomes 6, past the size of 5, and the loop ends.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return Fail(name + " not found in PATH");
}

// Starts argv with stdout and stderr on the given descriptors (-1: /dev/null). With
// die_with_parent the child is killed when this process ends, so that a crashed test leaves no
// server behind.
Result<pid_t> Spawn(const std::vector<std::string>& argv, int out_fd, int err_fd,
                    bool die_with_parent) {
  auto program = FindProgram(argv.at(0));
  if (!program) return Fail(std::move(program.error()));
  // The array is built before fork because allocating memory in the child is not
  // async-signal-safe. It borrows the strings of argv, and execv needs the null pointer at its
  // end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return Fail(Error::Os("fork", errno));
  if (pid == 0) {
    // The kernel ties this signal to the thread that called fork, so the thread that starts a
    // long-lived child should outlive it.
    if (die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // If the parent died between fork and prctl, the signal would never come. The child then has
      // a different parent already and leaves by itself.
      if (::getppid() != parent) ::_exit(127);
    }
    // dup2 gives copies without the close-on-exec flag, so descriptors 0 to 2 survive execv. The
    // originals and whatever else was inherited are closed from 3 upwards, which keeps a
    // long-running server from holding another child's pipe open.
    int null_fd = ::open("/dev/null", O_RDWR);
    ::dup2(null_fd, 0);
    ::dup2(out_fd >= 0 ? out_fd : null_fd, 1);
    ::dup2(err_fd >= 0 ? err_fd : null_fd, 2);
    ::close_range(3, ~0u, 0);
    ::execv(program->c_str(), args.data());
    ::_exit(127);
  }
  return pid;
}

std::string Quoted(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Does not block. True means that this call has reaped the child, so its ID may be reused by the
// system and must not be signalled or waited for again; callers set the stored ID to -1.
bool Exited(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == pid;
}

// etcdctl's JSON, which writes 64-bit integers as plain numbers.
struct MemberListJson {
  struct HeaderJson {
    // Zero doubles as "not present": Start refuses a member list that leaves it at zero.
    std::uint64_t cluster_id = 0;
    template <class V, class Self>
    static void Fields(V& v, Self& self) {
      v("cluster_id", self.cluster_id);
    }
  } header;
  struct MemberJson {
    bool is_learner = false;
    template <class V, class Self>
    static void Fields(V& v, Self& self) {
      v("isLearner", self.is_learner);
    }
  };
  std::vector<MemberJson> members;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("header", self.header);
    v("members", self.members);
  }
};

}  // namespace

// Waits for the program to finish and returns its stdout; an exit code other than 0, or death by a
// signal, is an error. Stderr is appended to stderr_path, or goes to /dev/null when that is empty
// or cannot be opened.
Result<std::string> RunProgram(const std::vector<std::string>& argv,
                               const std::string& stderr_path) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return Fail(Error::Os("pipe", errno));
  int err_fd = -1;
  if (!stderr_path.empty()) {
    err_fd = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  }
  // The parent's copy of the write end has to be closed before reading, or the loop below would
  // never see end of file.
  auto pid = Spawn(argv, pipe_fds[1], err_fd, true);
  ::close(pipe_fds[1]);
  if (err_fd >= 0) ::close(err_fd);
  if (!pid) {
    ::close(pipe_fds[0]);
    return Fail(std::move(pid.error()));
  }
  std::string out;
  char buffer[4096];
  // Output is drained before waiting for the child. In the other order, a child that fills the
  // pipe would block on its write while this process waits for it to exit.
  while (true) {
    ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      // End of file and read errors both end the loop; only an interrupted read is repeated.
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The number is the raw wait status, not the exit code: exit code 1 appears as 256, and death
    // by SIGKILL as 9.
    return Fail(argv[0] + " failed (status " + std::to_string(status) + "): " + Quoted(argv));
  }
  return out;
}

// ---- Pki ----------------------------------------------------------------------------------------

Result<std::unique_ptr<Pki>> Pki::Create(std::string dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + dir + ": " + ec.message());
  std::unique_ptr<Pki> pki(new Pki(std::move(dir)));
  // The directory is read back from the object because dir has been moved from.
  const std::string& d = pki->dir_;
  const std::string log = d + "/openssl.log";

  // Makes a self-signed CA as name.pem and name-key.pem. With -nodes the key is unencrypted, so
  // openssl does not stop to ask for a passphrase.
  auto make_ca = [&](const std::string& name, const std::string& subject) -> Result<> {
    auto r = RunProgram({"openssl",
                         "req",
                         "-x509",
                         "-newkey",
                         "ec",
                         "-pkeyopt",
                         "ec_paramgen_curve:P-256",
                         "-nodes",
                         "-days",
                         "30",
                         "-keyout",
                         d + "/" + name + "-key.pem",
                         "-out",
                         d + "/" + name + ".pem",
                         "-subj",
                         subject,
                         "-addext",
                         "basicConstraints=critical,CA:TRUE",
                         "-addext",
                         "keyUsage=critical,keyCertSign,cRLSign"},
                        log);
    if (!r) return Fail(std::move(r.error()));
    return {};
  };
  // Issues a certificate in two steps: a new key with a signing request, then a signature by the
  // given CA. The extensions come from a file at the second step, since "openssl x509 -req" does
  // not by default take them from the request. The CA's files must exist already.
  auto make_cert = [&](const std::string& ca, const std::string& name, const std::string& cn,
                       const std::string& eku, const std::string& san) -> Result<> {
    const std::string ext = d + "/" + name + ".ext";
    {
      // The inner scope closes the stream, so the file is complete on disk before openssl reads
      // it.
      std::ofstream f(ext);
      f << "basicConstraints=critical,CA:FALSE\n"
        << "keyUsage=critical,digitalSignature,keyEncipherment\n"
        << "extendedKeyUsage=" << eku << "\n";
      if (!san.empty()) f << "subjectAltName=" << san << "\n";
      if (!f) return Fail("write " + ext);
    }
    const std::string csr = d + "/" + name + ".csr";
    auto r = RunProgram(
        {"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
         "-keyout", d + "/" + name + "-key.pem", "-out", csr, "-subj", "/CN=" + cn},
        log);
    if (!r) return Fail(std::move(r.error()));
    r = RunProgram({"openssl", "x509", "-req", "-in", csr, "-CA", d + "/" + ca + ".pem", "-CAkey",
                    d + "/" + ca + "-key.pem", "-CAcreateserial", "-days", "30", "-extfile", ext,
                    "-out", d + "/" + name + ".pem"},
                   log);
    if (!r) return Fail(std::move(r.error()));
    // The request and extension files are needed only for signing. Failing to remove them does not
    // matter, so ec is not looked at.
    std::filesystem::remove(csr, ec);
    std::filesystem::remove(ext, ec);
    return {};
  };

  if (auto r = make_ca("ca", "/CN=qtb-test-metadata-ca"); !r) return Fail(r.error());
  // Members dial each other too, so their certificate serves both ends.
  if (auto r = make_cert("ca", "member", "member", "serverAuth,clientAuth",
                         "IP:127.0.0.1,DNS:localhost");
      !r) {
    return Fail(r.error());
  }
  if (auto r = make_cert("ca", "client", "qtb-coordinator", "clientAuth", ""); !r) {
    return Fail(r.error());
  }
  // A second, unrelated CA issues a client certificate of the same kind as the real one. Members
  // are given only the first CA as trusted, so a test can present this one and expect to be
  // refused.
  if (auto r = make_ca("rogue-ca", "/CN=qtb-test-rogue-ca"); !r) return Fail(r.error());
  if (auto r = make_cert("rogue-ca", "rogue-client", "rogue-coordinator", "clientAuth", ""); !r) {
    return Fail(r.error());
  }
  return pki;
}

// ---- TempDir ------------------------------------------------------------------------------------

Result<std::unique_ptr<TempDir>> TempDir::Create(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset. With the prefix "x" the pattern is then "/tmp/x-XXXXXX".
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp writes the chosen name over the X characters in place, so afterwards pattern is the
  // real path.
  if (::mkdtemp(pattern.data()) == nullptr) return Fail(Error::Os("mkdtemp " + pattern, errno));
  return std::unique_ptr<TempDir>(new TempDir(std::move(pattern)));
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor. Members
  // keep writing to their data directories while they run, so a cluster stored below this path
  // should be destroyed first.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// ---- EtcdCluster --------------------------------------------------------------------------------

Result<std::unique_ptr<EtcdCluster>> EtcdCluster::Start(const Pki& pki, std::string dir,
                                                        Options options) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail("create " + dir + ": " + ec.message());
  // A port picked free can be taken by someone else before the member binds it; try again with
  // fresh ports and data directories then.
  Error last = Error::Plain("no attempt");
  for (int attempt = 0; attempt < 3; attempt++) {
    // Each attempt has its own object, so ports, names and endpoints do not carry over. Its
    // destructor stops members already launched on the early returns below.
    std::unique_ptr<EtcdCluster> cluster(new EtcdCluster(pki, dir, options));
    auto ports = qtb::testing::FreePorts(2 * options.members);
    if (!ports) return Fail(std::move(ports.error()));
    std::string initial;
    // Each member takes two neighbouring ports: member 0 gets entries 0 and 1, member 2 gets 4 and
    // 5. The attempt number is part of the name, as in "a1-0" and then "a1-1", and the name
    // selects the data directory, so a retry starts with an empty one.
    for (int i = 0; i < options.members; i++) {
      Member m;
      m.name = options.name + std::to_string(i + 1) + "-" + std::to_string(attempt);
      m.client_port = (*ports)[2 * i];
      m.peer_port = (*ports)[2 * i + 1];
      initial += (initial.empty() ? "" : ",") + m.name +
                 "=https://127.0.0.1:" + std::to_string(m.peer_port);
      cluster->endpoints_.push_back("https://127.0.0.1:" + std::to_string(m.client_port));
      cluster->members_.push_back(std::move(m));
    }
    Result<> started;
    // Launching needs a second loop because every member must be given the complete initial
    // cluster list, including peers that come after it.
    for (Member& m : cluster->members_) {
      started = cluster->Launch(m, initial, false);
      if (!started) break;
    }
    if (started) started = cluster->WaitHealthy(options.wait);
    if (started) {
      // The cluster ID is known only once the cluster is up. A failure from here on is returned at
      // once rather than retried, since lost ports are no longer the likely cause.
      std::vector<std::string> argv = cluster->Etcdctl(cluster->endpoints_[0]);
      argv.insert(argv.end(), {"member", "list", "-w", "json"});
      auto out = RunProgram(argv, dir + "/etcdctl.log");
      if (!out) return Fail(std::move(out.error()));
      auto list = json::Read<MemberListJson>(*out);
      if (!list || list->header.cluster_id == 0) {
        return Fail("no cluster ID in the member list: " + *out);
      }
      cluster->cluster_id_ = list->header.cluster_id;
      return cluster;
    }
    last = started.error();
    cluster->Stop();
  }
  return Fail(std::move(last));
}

EtcdCluster::~EtcdCluster() { Stop(); }

// Returns only the common front part of a command line; callers append the subcommand. Several
// endpoints are joined with commas. The timeouts bound each call, so the polling loops get to
// check their deadlines.
std::vector<std::string> EtcdCluster::Etcdctl(const std::string& endpoints) const {
  return {"etcdctl",
          "--endpoints=" + endpoints,
          "--cacert=" + pki_.ca(),
          "--cert=" + pki_.client_cert(),
          "--key=" + pki_.client_key(),
          "--dial-timeout=2s",
          "--command-timeout=3s"};
}

// Success means only that the process was forked. A missing flag, a taken port or a failed exec
// shows up later as an exited member, which WaitHealthy reports during startup. The initial
// cluster list must contain this member's own name and peer URL, and existing is true for a member
// joining a running cluster.
Result<> EtcdCluster::Launch(Member& m, const std::string& initial_cluster, bool existing) {
  const std::string client = "https://127.0.0.1:" + std::to_string(m.client_port);
  const std::string peer = "https://127.0.0.1:" + std::to_string(m.peer_port);
  const std::string log = dir_ + "/" + m.name + ".log";
  std::vector<std::string> argv = {
      "etcd",
      "--name",
      m.name,
      "--data-dir",
      dir_ + "/" + m.name,
      "--listen-client-urls",
      client,
      "--advertise-client-urls",
      client,
      "--listen-peer-urls",
      peer,
      "--initial-advertise-peer-urls",
      peer,
      "--initial-cluster",
      initial_cluster,
      "--initial-cluster-state",
      existing ? "existing" : "new",
      "--initial-cluster-token",
      "qtb-test-" + options_.name + "-" + std::to_string(::getpid()),
      "--cert-file",
      pki_.member_cert(),
      "--key-file",
      pki_.member_key(),
      "--client-cert-auth",
      "--trusted-ca-file",
      pki_.ca(),
      "--peer-cert-file",
      pki_.member_cert(),
      "--peer-key-file",
      pki_.member_key(),
      "--peer-client-cert-auth",
      "--peer-trusted-ca-file",
      pki_.ca(),
      "--max-txn-ops",
      "8192",
      "--max-request-bytes",
      "14680064",
      "--logger",
      "zap",
      "--log-outputs",
      log,
  };
  // Whatever etcd writes to stderr outside its logger lands in the same log file, which is the one
  // error messages point to.
  int err_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  auto pid = Spawn(argv, -1, err_fd, true);
  if (err_fd >= 0) ::close(err_fd);
  if (!pid) return Fail(std::move(pid.error()));
  m.pid = *pid;
  return {};
}

Result<> EtcdCluster::WaitHealthy(std::chrono::seconds wait) {
  std::string all;
  for (const std::string& e : endpoints_) all += (all.empty() ? "" : ",") + e;
  std::vector<std::string> argv = Etcdctl(all);
  argv.insert(argv.end(), {"endpoint", "health"});
  const auto deadline = Clock::now() + wait;
  // The probe comes before the deadline check, so a wait of zero still gets one try. A member that
  // has exited ends the wait early, which lets Start move on to fresh ports without sitting out
  // the full time.
  while (true) {
    if (RunProgram(argv)) return {};
    for (Member& m : members_) {
      if (m.pid > 0 && Exited(m.pid)) {
        // Exited has reaped the process, so Stop must not signal this ID.
        m.pid = -1;
        return Fail("etcd member " + m.name + " exited; see " + dir_ + "/" + m.name + ".log");
      }
    }
    if (Clock::now() >= deadline) {
      return Fail("etcd cluster not healthy within " + std::to_string(wait.count()) + " s; see " +
                  dir_);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
}

Config EtcdCluster::config() const {
  Config config;
  config.endpoints = endpoints_;
  config.ca_file = pki_.ca();
  config.cert_file = pki_.client_cert();
  config.key_file = pki_.client_key();
  // Set at the end of a successful Start.
  config.expected_cluster_id = cluster_id_;
  return config;
}

// Registers a non-voting member with the running cluster, then launches it; etcd expects that
// order. It does not wait for the learner to become healthy. The learner's client URL is not added
// to endpoints_, so config() and the etcdctl calls keep to the members from Start.
Result<> EtcdCluster::AddLearner() {
  auto ports = qtb::testing::FreePorts(2);
  if (!ports) return Fail(std::move(ports.error()));
  Member m;
  m.name = options_.name + "-learner" + std::to_string(members_.size() + 1);
  m.client_port = (*ports)[0];
  m.peer_port = (*ports)[1];
  const std::string peer = "https://127.0.0.1:" + std::to_string(m.peer_port);
  std::string all;
  for (const std::string& e : endpoints_) all += (all.empty() ? "" : ",") + e;
  std::vector<std::string> argv = Etcdctl(all);
  argv.insert(argv.end(), {"member", "add", m.name, "--learner", "--peer-urls=" + peer});
  // A cluster refuses new members until its members have been connected for a few seconds.
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (true) {
    auto out = RunProgram(argv, dir_ + "/etcdctl.log");
    if (out) break;
    if (Clock::now() >= deadline) return Fail(out.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  // A joining member needs the peers already in the cluster as well as itself, under the names and
  // URLs they were started with.
  std::string initial;
  for (const Member& other : members_) {
    initial += other.name + "=https://127.0.0.1:" + std::to_string(other.peer_port) + ",";
  }
  initial += m.name + "=" + peer;
  // Launch is given the stored element, not the local copy, so that the process ID ends up where
  // Stop will find it. Growing the vector can invalidate references to earlier members.
  members_.push_back(m);
  return Launch(members_.back(), initial, true);
}

// With --physical, etcdctl returns only after the old revisions have been removed from the
// backend, not merely marked as compacted.
Result<> EtcdCluster::Compact(std::int64_t revision) {
  std::vector<std::string> argv = Etcdctl(endpoints_[0]);
  argv.insert(argv.end(), {"compact", std::to_string(revision), "--physical"});
  auto out = RunProgram(argv, dir_ + "/etcdctl.log");
  if (!out) return Fail(std::move(out.error()));
  return {};
}

// The flags follow the order of etcd's reply, which need not match the order of members_, so an
// index here is not one for Pause or Resume.
Result<std::vector<bool>> EtcdCluster::Learners() const {
  std::vector<std::string> argv = Etcdctl(endpoints_[0]);
  argv.insert(argv.end(), {"member", "list", "-w", "json"});
  auto out = RunProgram(argv, dir_ + "/etcdctl.log");
  if (!out) return Fail(std::move(out.error()));
  auto list = json::Read<MemberListJson>(*out);
  if (!list) return Fail("unreadable member list: " + *out);
  std::vector<bool> learners;
  for (const auto& m : list->members) learners.push_back(m.is_learner);
  return learners;
}

namespace {
// True when every thread of the process is stopped. kill() only marks SIGSTOP pending: until a
// thread of the member has been scheduled to take it, the member's other threads keep running
// (on a busy machine for milliseconds) and may still, say, acknowledge a heartbeat.
bool AllThreadsStopped(pid_t pid) {
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  bool any = false;
  for (const auto& entry : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // "<tid> (<comm>) <state> ...": the comm may hold spaces and parentheses; the state follows
    // the last ")".
    auto close = stat.rfind(')');
    // In "12 (etcd) T 1" the last parenthesis is at 8 and the state at 10. A thread that ends
    // during the scan can leave the text empty; that counts as not stopped, and the caller looks
    // again.
    if (close == std::string::npos || close + 2 >= stat.size()) return false;
    char state = stat[close + 2];
    // T is a thread stopped by a signal, t one stopped by a tracer.
    if (state != 'T' && state != 't') return false;
    any = true;
  }
  // A scan that found no threads proves nothing, so it does not count as stopped.
  return any && !ec;
}
}  // namespace

// Returns only when the member can no longer act, so a test may rely on its silence from then on.
// Indexes follow members_: those from Start first, then learners. One out of range, negative ones
// included, makes at() throw.
Result<> EtcdCluster::Pause(int i) {
  const Member& m = members_.at(static_cast<std::size_t>(i));
  if (m.pid <= 0 || ::kill(m.pid, SIGSTOP) != 0) return Fail("cannot pause member " + m.name);
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (!AllThreadsStopped(m.pid)) {
    if (Clock::now() > deadline) return Fail("member " + m.name + " did not stop");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return {};
}

// Does not wait for the member to run again or to catch up with the others.
Result<> EtcdCluster::Resume(int i) {
  const Member& m = members_.at(static_cast<std::size_t>(i));
  if (m.pid <= 0 || ::kill(m.pid, SIGCONT) != 0) return Fail("cannot resume member " + m.name);
  return {};
}

void EtcdCluster::Stop() {
  // One member at a time: a leader that is asked to stop hands its leadership to a live follower,
  // which is quick, rather than waiting for one that is stopping too.
  for (Member& m : members_) {
    // This makes a second call harmless, as when the destructor follows an explicit Stop. It also
    // matters because kill() with 0 or -1 would signal a whole process group or every process it
    // may reach.
    if (m.pid <= 0) continue;
    ::kill(m.pid, SIGCONT);  // A paused member would not act on SIGTERM.
    ::kill(m.pid, SIGTERM);
    // The limit applies to each member separately, so three hanging members can take about 30
    // seconds.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!Exited(m.pid)) {
      if (Clock::now() >= deadline) {
        ::kill(m.pid, SIGKILL);
        // SIGKILL cannot be ignored, so a blocking wait is fine here, and it keeps the child from
        // staying behind as a zombie.
        int status = 0;
        ::waitpid(m.pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m.pid = -1;
  }
}

}  // namespace qtb::fsmeta::testing
