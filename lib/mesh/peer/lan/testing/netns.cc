/*
 * Builds a disposable test network by running `ip` one step at a time. Create starts the janitor
 * process, then makes the bridge namespace and, host by host, a namespace with its veth pair. Add
 * records each new namespace twice: in namespaces_ for the destructor and in the janitor's pipe.
 * StartIn launches programs inside a namespace.
 */
#include "mesh/peer/lan/testing/netns.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace qtb::peer::testing {
namespace {

// Runs argv and waits; its output goes to /dev/null. Only async-signal-safe calls after fork.
int RunQuiet(char* const argv[]) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// args passes through a shell, which splits it at spaces and would interpret metacharacters.
// Stderr joins the pipe so that a failure can quote it.
Result<> RunIp(const std::string& args) {
  std::string command = "ip " + args + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return Fail("popen failed");
  std::string out;
  char buf[512];
  for (std::size_t n; (n = fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  int rc = pclose(pipe);
  if (rc != 0) return Fail("ip " + args + ": " + out);
  return {};
}

// The write end of the janitor's pipe. The janitor is a child in its own session that collects
// namespace names and, once the pipe closes (this process ended, however), deletes them: a
// crashed or killed test leaves nothing behind.
int JanitorFd() {
  // The initializer runs once, so one janitor serves the whole process and a stored -1 is not
  // retried.
  static int fd = [] {
    int p[2];
    // Close-on-exec keeps the write end out of launched programs; a copy there would hold the pipe
    // open past this process's end.
    if (pipe2(p, O_CLOEXEC) != 0) return -1;
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
      setsid();
      // Ignored signals stay ignored across exec, so the janitor's `ip` children survive them too.
      signal(SIGINT, SIG_IGN);
      signal(SIGTERM, SIG_IGN);
      signal(SIGHUP, SIG_IGN);
      // With its own copy of the write end open, the janitor would never read end of file.
      close(p[1]);
      static char names[16384];
      std::size_t used = 0;
      for (;;) {
        ssize_t n = read(p[0], names + used, sizeof names - 1 - used);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        used += static_cast<std::size_t>(n);
        if (used >= sizeof names - 1) break;
      }
      names[used] = 0;
      char* save = nullptr;
      // Names the destructor has already removed are still listed; `ip` fails on those and the
      // result is ignored.
      for (char* name = strtok_r(names, "\n", &save); name; name = strtok_r(nullptr, "\n", &save)) {
        char ip[] = "ip", netns[] = "netns", del[] = "del";
        char* argv[] = {ip, netns, del, name, nullptr};
        RunQuiet(argv);
      }
      _exit(0);
    }
    close(p[0]);
    return p[1];
  }();
  return fd;
}

std::string RandomSuffix() {
  std::random_device rd;
  char buf[8];
  // 24 bits give six hex digits: 0x12345678 becomes "345678", seven bytes with the terminator.
  // Linux limits interface names to 15 characters, and "qv345678h1" takes 10.
  std::snprintf(buf, sizeof buf, "%06x", static_cast<unsigned>(rd()) & 0xFFFFFF);
  return buf;
}

}  // namespace

Result<std::unique_ptr<Netns>> Netns::Create(Options options) {
  if (geteuid() != 0) return Fail("network namespace tests need root");
  if (JanitorFd() < 0) return Fail("cannot start the namespace janitor");
  // From here on an early return destroys n, whose destructor removes what Add has recorded.
  std::unique_ptr<Netns> n(new Netns(RandomSuffix()));
  const std::string br = "qtb" + n->suffix_ + "br";
  if (auto ok = n->Add(br); !ok) return Fail(ok.error().Wrap("ip netns add"));
  auto step = [&](const std::string& args) { return RunIp(args); };
  const std::string bridge = "qb" + n->suffix_;
  // Snooping off: the bridge would otherwise hold back ff02::fb until MLD reports settle.
  for (const std::string& args :
       {"-n " + br + " link set lo up",
        "-n " + br + " link add " + bridge + " type bridge mcast_snooping 0",
        "-n " + br + " link set " + bridge + " up"}) {
    if (auto ok = step(args); !ok) return Fail(ok.error());
  }
  for (int i = 1; i <= options.hosts; ++i) {
    const std::string host = n->Host(i), veth = n->Veth(i);
    const std::string port = "qp" + n->suffix_ + std::to_string(i);
    if (auto ok = n->Add(host); !ok) return Fail(ok.error());
    // Moving an interface to another namespace leaves it down, so the host's end is brought up
    // after the move.
    std::vector<std::string> steps = {
        "-n " + host + " link set lo up",
        "-n " + br + " link add " + veth + " type veth peer name " + port,
        "-n " + br + " link set " + veth + " netns " + host,
        "-n " + br + " link set " + port + " master " + bridge + " up",
        "-n " + host + " link set " + veth + " up",
    };
    if (options.addresses) {
      steps.push_back("-n " + host + " addr add " + IPv4(i) + "/24 dev " + veth);
      steps.push_back("-n " + host + " addr add " + IPv6(i) + "/64 dev " + veth + " nodad");
    }
    if (options.addresses && options.default_route) {
      steps.push_back("-n " + host + " route add default via 10.77.0.254 dev " + veth);
    }
    for (const auto& args : steps) {
      if (auto ok = step(args); !ok) return Fail(ok.error());
    }
  }
  return n;
}

Result<> Netns::Add(const std::string& name) {
  // Recorded only after success, so the destructor does not delete an existing namespace whose
  // name collided.
  if (auto ok = RunIp("netns add " + name); !ok) return ok;
  namespaces_.push_back(name);
  std::string line = name + "\n";
  (void)!write(JanitorFd(), line.data(), line.size());
  return {};
}

Netns::~Netns() {
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) {
    (void)RunIp("netns del " + *it);
  }
}

std::string Netns::Host(int i) const { return "qtb" + suffix_ + "h" + std::to_string(i); }
std::string Netns::Veth(int i) const { return "qv" + suffix_ + "h" + std::to_string(i); }

Result<> Netns::Ip(int i, const std::string& args) const {
  return RunIp("-n " + Host(i) + " " + args);
}

Result<std::unique_ptr<Child>> StartIn(const std::string& ns, std::vector<std::string> env,
                                       std::vector<std::string> argv) {
  // `env` reads leading NAME=value words as variables and the next word as the program, so env
  // must precede argv.
  std::vector<std::string> full = {"ip", "netns", "exec", ns, "env"};
  full.insert(full.end(), env.begin(), env.end());
  full.insert(full.end(), argv.begin(), argv.end());
  Child::Options options;
  options.wait_first_line = false;
  return Child::Start(std::move(full), options);
}

}  // namespace qtb::peer::testing
