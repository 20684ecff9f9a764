/*
 * Runs a program as a child process and picks ports for such programs. Start prepares arguments,
 * environment and pipes, forks, and hands the output pipe to a reader thread, which splits it into
 * lines under mu_ and wakes waiters through changed_. Every wait on output also ends at the end of
 * output, so a dead child does not use up the timeout. Ends of the process go through Reap, which
 * collects the status once and joins the reader, so the lines are complete by then. FreePorts
 * draws random ports and keeps those it can both lock and bind.
 */
#include "tests/process/child_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

extern char** environ;

namespace qtb::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// This process's environment with the overrides set on top, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
  // Keyed by name, so an override replaces the inherited entry: "A=1" with the override "A=2"
  // leaves just "A=2". An entry without "=" is its own key.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    vars[entry.substr(0, entry.find('='))] = entry;
  }
  for (const auto& entry : overrides) vars[entry.substr(0, entry.find('='))] = entry;
  std::vector<std::string> out;
  for (auto& [name, entry] : vars) out.push_back(std::move(entry));
  return out;
}

// The pointers borrow the buffers of texts, which must stay alive and unchanged until execve has
// read them. The closing null is how execve finds the end.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The program's path: itself when it names a directory, else the first executable in PATH.
std::optional<std::string> Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) {
    if (::access(program.c_str(), X_OK) == 0) return program;
    return std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) the first colon is at 8 and start becomes 9; the second
  // piece ends at 13, start becomes 14 and the loop ends.
  while (start <= dirs.size()) {
    std::size_t colon = dirs.find(':', start);
    if (colon == std::string::npos) colon = dirs.size();
    std::string candidate = dirs.substr(start, colon - start) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

// Exit code 3 gives 3; a death by SIGTERM (15) gives 143. Reap does not ask for stopped children,
// so a status is one or the other.
int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw); }

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(std::vector<std::string> argv,
                                                          Options options) {
  if (argv.empty()) return Fail("no program to start");
  auto program = Resolve(argv[0]);
  if (!program) return Fail("cannot run " + argv[0]);
  int out[2];
  // Close-on-exec removes the child's spare pipe ends at execve, while the dup2 copies on 0 and 1
  // stay. A child keeping the write end of its own input would never see that input end.
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::Os("pipe", errno));
  int in[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(Error::Os("pipe", err));
  }
  // Everything the child needs is made before the fork: after it, only calls that are safe in a
  // child of a threaded process.
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  const char* stderr_path = options.stderr_path.empty() ? nullptr : options.stderr_path.c_str();
  // Taken before the fork, because the child compares it with its parent's ID.
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    int err = errno;
    for (int fd : {out[0], out[1], in[0], in[1]}) {
      if (fd >= 0) ::close(fd);
    }
    return Fail(Error::Os("fork", err));
  }
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. One that died between fork and
    // prctl shows here as a changed parent ID.
    if (::getppid() != parent) ::_exit(1);
    ::dup2(out[1], 1);
    if (in[0] >= 0) ::dup2(in[0], 0);
    if (stderr_path != nullptr) {
      int fd = ::open(stderr_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) ::dup2(fd, 2);
    }
    ::execve(program->c_str(), argp.data(), envp.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // With out[1] still open here the reader would never see the end of output; with in[0] open,
  // writing to a child that has gone would not fail.
  if (in[0] >= 0) ::close(in[0]);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess);
  child->pid_ = pid;
  child->stdin_fd_ = in[1];
  // The raw pointer stays good: the object is on the heap, moving the unique_ptr does not move it,
  // and the destructor joins the thread.
  child->reader_ = std::thread([c = child.get(), fd = out[0]] { c->ReadLoop(fd); });
  if (options.wait_first_line) {
    std::unique_lock lock(child->mu_);
    // A child whose execve failed ends without output, so it still counts as started: it has no
    // lines, and its exit status is 127.
    bool came = child->changed_.wait_for(lock, options.first_line_timeout,
                                         [&] { return !child->lines_.empty() || child->eof_; });
    lock.unlock();
    if (!came) {
      child->Signal(SIGKILL);
      return Fail("no first line from " + argv[0] + " in time");
    }
  }
  return child;
}

void ChildProcess::ReadLoop(int fd) {
  FILE* in = ::fdopen(fd, "r");
  if (in == nullptr) ::close(fd);
  std::string line;
  // c is an int so that EOF stays distinct from the byte 0xFF.
  for (int c; in != nullptr && (c = std::fgetc(in)) != EOF;) {
    if (c != '\n') {
      line.push_back(static_cast<char>(c));
      continue;
    }
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    line.clear();
    changed_.notify_all();
  }
  if (in != nullptr) std::fclose(in);
  std::lock_guard lock(mu_);
  if (!line.empty()) lines_.push_back(std::move(line));
  // Set even when fdopen failed, or waiters would sit out their whole timeout.
  eof_ = true;
  changed_.notify_all();
}

std::string ChildProcess::first_line() {
  std::lock_guard lock(mu_);
  return lines_.empty() ? std::string() : lines_.front();
}

std::vector<std::string> ChildProcess::Lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

bool ChildProcess::WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                             std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // pred runs with mu_ held, so it must not call Lines() or first_line(). It is asked again below
  // because the end of output or the timeout may have ended the wait.
  changed_.wait_for(lock, timeout, [&] { return pred(lines_) || eof_; });
  return pred(lines_);
}

bool ChildProcess::WaitFor(const std::function<bool(const std::string&)>& pred,
                           std::chrono::milliseconds timeout) {
  return WaitUntil(
      [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
          if (pred(l)) return true;
        }
        return false;
      },
      timeout);
}

bool ChildProcess::Reap(bool block) {
  // Once reaped, the process ID may belong to another process, so neither waiting nor signalling
  // may use it again.
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  rusage usage{};
  pid_t r = 0;
  do {
    r = ::wait4(pid_, &raw, block ? 0 : WNOHANG, &usage);
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, 0 means the child is still running.
  if (r != pid_) return false;
  status_ = StatusOf(raw);
  auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  cpu_seconds_ = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  // The reader stops when the last holder of the pipe's write end closes it. Joining here lets
  // callers of Wait read every line.
  if (reader_.joinable()) reader_.join();
  return true;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(false); }

void ChildProcess::Signal(int sig) {
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  const auto deadline = SteadyClock::now() + timeout;
  while (!Reap(false)) {
    // Checked after Reap, so even a zero timeout returns the status of a child that has already
    // ended.
    if (SteadyClock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      Reap(true);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return *status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (Reap(false)) return *status_;
  ::kill(pid_, SIGTERM);
  return Wait(grace);
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Result<> ChildProcess::WriteStdin(std::string_view text) {
  if (stdin_fd_ < 0) return Fail("the child's standard input is not open");
  ::signal(SIGPIPE, SIG_IGN);
  while (!text.empty()) {
    const ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::Os("write to child", errno));
    // A pipe may take only part: if 4 of 10 bytes go, the next round writes the other 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<std::string> ChildProcess::Ask(std::string_view command, std::chrono::milliseconds timeout) {
  std::size_t before = 0;
  {
    std::lock_guard lock(mu_);
    // Counted before the write, so a quick answer is not missed: with 3 lines so far, the answer
    // is lines_[3].
    before = lines_.size();
  }
  if (auto ok = WriteStdin(std::string(command) + "\n"); !ok) return Fail(ok.error());
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return lines_.size() > before || eof_; }) ||
      lines_.size() <= before) {
    return Fail("no answer to \"" + std::string(command) + "\"");
  }
  return lines_[before];
}

ChildProcess::~ChildProcess() {
  Stop();
  CloseStdin();
  if (reader_.joinable()) reader_.join();
}

namespace {

// The first port of the kernel's range for outgoing connections; 32768 when it cannot be read.
int EphemeralLow() {
  std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re");
  int low = 0, high = 0;
  if (f != nullptr) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  return low > 1024 ? low : 32768;
}

// Whether port is free on loopback right now.
bool Bindable(int port) {
  // Without SO_REUSEADDR, a port with connections in TIME_WAIT counts as busy too.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// Takes the machine-wide reservation of port for this process: an exclusive lock on a small file,
// released by the kernel when the process ends. The descriptor is kept open on purpose.
bool Reserve(int port) {
  static std::mutex mu;
  static std::vector<int> held;  // Lock descriptors, open until the process ends.
  const std::string dir = "/tmp/qtb-test-ports";
  ::mkdir(dir.c_str(), 0777);
  const std::string path = dir + "/" + std::to_string(port);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return true;  // Without the directory, fall back to the bind check alone.
  // The lock belongs to the open file description, which a forked child shares. O_CLOEXEC drops
  // the child's copy at exec, so a child outliving this process does not keep the port reserved.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return false;
  }
  std::lock_guard lock(mu);
  held.push_back(fd);
  return true;
}

}  // namespace

Result<std::vector<int>> FreePorts(int n) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  static std::set<int> given;  // Never hand one port out twice in this process.
  const int low = 20000;
  const int high = EphemeralLow();
  // With the usual 32768 there are 12768 candidates; a range starting at 20500 would leave 500 and
  // fail.
  if (high - low < 1000)
    return Fail(Error::Plain("no room for test ports below the outgoing range"));
  std::random_device seed;
  std::mt19937 rng(seed());
  std::uniform_int_distribution<int> pick(low, high - 1);
  std::vector<int> ports;
  for (int tries = 0; static_cast<int>(ports.size()) < n; tries++) {
    if (tries > 10000) return Fail(Error::Plain("no free test port found"));
    const int port = pick(rng);
    // given still prevents repeats when the lock file cannot be opened and Reserve says yes to
    // everything.
    if (given.count(port) != 0 || !Reserve(port)) continue;
    given.insert(port);  // Reserved now: even when busy elsewhere, never offered again here.
    if (!Bindable(port)) continue;
    ports.push_back(port);
  }
  return ports;
}

}  // namespace qtb::testing
