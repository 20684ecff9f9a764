#pragma once

// A program of ours run as a child process by a test: started with its standard output on a
// pipe that a reader thread collects line by line (the programs print their address as the
// first line, and what they observe after it), signalled and stopped by its process ID, and
// ended with SIGTERM should the test process die first. The child gets this process's
// environment with the given variables set on top.
//
// Exit statuses read as a shell reports them: the code of a normal exit, 128 + the signal for a
// child ended by a signal.
//
// Thread safety: one thread uses a ChildProcess. The destructor stops the child.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/testing/wait.h"

namespace qtb::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value", set on top of this process's environment
    bool stdin_pipe = false;       // Give the child a pipe as standard input (CloseStdin ends it).
    std::string stderr_path;       // Standard error to this file; "" keeps this process's.
    // Start returns once the first line (or the end of the output) has come; false: at once.
    bool wait_first_line = true;
    std::chrono::milliseconds first_line_timeout = kProcessHangBound;
  };

  // Starts argv[0] (looked up in PATH when it has no "/") with argv. Fails when the program
  // cannot be started, or when the first line is awaited and does not come in time (the child is
  // then killed). A child that ends before a line feed leaves what it printed as its first line.
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv,
                                                     Options options);
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv) {
    return Start(std::move(argv), Options{});
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The first line of output ("" when none has come).
  std::string first_line();
  // Every line so far, without line feeds.
  std::vector<std::string> Lines();
  // Waits until the lines so far satisfy pred (true), or the timeout passes or the output ends
  // without them doing so (false).
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout);
  // Waits until one line satisfies pred.
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout);

  void Signal(int sig);
  // SIGTERM, then the exit status; SIGKILL when it does not end within grace. Stopping a
  // stopped child returns the same status again.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5'000));
  // Waits for the child to end by itself (SIGKILL after timeout); its exit status.
  int Wait(std::chrono::milliseconds timeout = kProcessHangBound);
  // Closes the child's standard input (with Options::stdin_pipe).
  void CloseStdin();
  // Writes text whole to the child's standard input (with Options::stdin_pipe). A child that
  // has gone fails the write; it does not end this process (SIGPIPE is ignored from then on).
  Result<> WriteStdin(std::string_view text);
  // Sends one command line to a child that answers each with one line of output, and returns
  // that answer: the first line printed after the command was sent. Fails when the write fails,
  // or when no line comes within timeout or before the output ends.
  Result<std::string> Ask(std::string_view command, std::chrono::milliseconds timeout);
  // True while the child has not ended.
  bool Running();
  // User plus system CPU seconds the child used; valid once it has been waited for.
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  ChildProcess() = default;
  void ReadLoop(int fd);
  // Reaps the child when it has ended (blocking: waits for it); true once reaped.
  bool Reap(bool block);

  pid_t pid_ = 0;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  double cpu_seconds_ = 0;
  std::thread reader_;
  std::mutex mu_;  // Guards lines_ and eof_.
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// n distinct free TCP ports on 127.0.0.1, for children that must know each other's address
// before they start. A port is released before the child binds it, so it is picked where no one
// else takes ports on their own: below the kernel's range for outgoing connections (which would
// hand it to any connecting socket in the meantime), at random, and reserved by a lock held for
// the life of this process, so that test programs running side by side never pick the same one.
Result<std::vector<int>> FreePorts(int n);

}  // namespace qtb::testing
