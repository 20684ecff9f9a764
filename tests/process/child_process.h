#pragma once

// A program of ours run as a child process by a test: started with its standard output on a
// pipe, its first line read (the programs print their address there), stopped by its process ID
// with SIGTERM (SIGKILL when it does not end in time). The child gets this process's environment
// with the given variables set on top.
//
// Thread safety: one thread uses a ChildProcess. The destructor stops the child.

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace qtb::testing {

class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> env;  // "NAME=value", set on top of this process's environment
    bool stdin_pipe = false;       // Give the child a pipe as standard input (CloseStdin ends it).
    std::string stderr_path;       // Standard error to this file; "" keeps this process's.
    std::chrono::milliseconds first_line_timeout{20'000};
  };

  // Starts argv[0] with argv and reads the first line of its output (without the line feed). A
  // child that ends or closes its output before a line feed leaves what it printed as the line;
  // Start fails only when the program cannot be started or the line does not come in time (the
  // child is then killed).
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv,
                                                     Options options);
  static Result<std::unique_ptr<ChildProcess>> Start(std::vector<std::string> argv) {
    return Start(std::move(argv), Options{});
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  const std::string& first_line() const { return first_line_; }

  // SIGTERM, then the exit status: the code of a normal exit, -1 for a signal or when it had to be
  // killed after the grace time. Stopping a stopped child returns the same status again.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5'000));
  // Waits for the child to end by itself (up to timeout, then SIGKILL); the status as Stop gives.
  int Wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000));
  // Closes the child's standard input (with Options::stdin_pipe).
  void CloseStdin();
  // True while the child has not ended.
  bool Running();

 private:
  ChildProcess() = default;
  // Reaps the child when it has ended; true then.
  bool Reap();

  pid_t pid_ = 0;
  int stdout_fd_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> status_;
  std::string first_line_;
};

}  // namespace qtb::testing
