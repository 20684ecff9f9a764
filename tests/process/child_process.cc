#include "tests/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

extern char** environ;

namespace qtb::testing {
namespace {

using Clock = std::chrono::steady_clock;

// This process's environment with the overrides set on top, as "NAME=value" texts.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& overrides) {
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

std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

int StatusOf(int raw) { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }

}  // namespace

Result<std::unique_ptr<ChildProcess>> ChildProcess::Start(std::vector<std::string> argv,
                                                          Options options) {
  if (argv.empty()) return Fail("no program to start");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return Fail(Error::Os("pipe", errno));
  int in[2] = {-1, -1};
  if (options.stdin_pipe && ::pipe2(in, O_CLOEXEC) != 0) {
    int err = errno;
    ::close(out[0]);
    ::close(out[1]);
    return Fail(Error::Os("pipe", err));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  if (options.stdin_pipe) posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  if (!options.stderr_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, 2, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> argp = Pointers(argv);
  std::vector<char*> envp = Pointers(env);
  auto child = std::unique_ptr<ChildProcess>(new ChildProcess);
  int rc = posix_spawn(&child->pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (options.stdin_pipe) ::close(in[0]);
  if (rc != 0) {
    ::close(out[0]);
    if (options.stdin_pipe) ::close(in[1]);
    child->pid_ = 0;
    return Fail(Error::Os("start " + argv[0], rc));
  }
  child->stdout_fd_ = out[0];
  child->stdin_fd_ = options.stdin_pipe ? in[1] : -1;

  const auto deadline = Clock::now() + options.first_line_timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      child->Stop(std::chrono::milliseconds(0));
      return Fail("no first line from " + argv[0] + " in time");
    }
    pollfd p{child->stdout_fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    char ch = 0;
    ssize_t got = ::read(child->stdout_fd_, &ch, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || ch == '\n') break;
    child->first_line_.push_back(ch);
  }
  return child;
}

ChildProcess::~ChildProcess() {
  Stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

bool ChildProcess::Reap() {
  if (status_) return true;
  if (pid_ <= 0) return false;
  int raw = 0;
  pid_t r = ::waitpid(pid_, &raw, WNOHANG);
  if (r == pid_) {
    status_ = StatusOf(raw);
    return true;
  }
  return false;
}

bool ChildProcess::Running() { return pid_ > 0 && !Reap(); }

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!Reap()) {
    if (pid_ <= 0) return -1;
    if (Clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
      status_ = -1;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return *status_;
}

int ChildProcess::Stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return -1;
  if (Reap()) return *status_;
  ::kill(pid_, SIGTERM);
  return Wait(grace);
}

void ChildProcess::CloseStdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

}  // namespace qtb::testing
