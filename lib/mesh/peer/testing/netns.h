#pragma once

// Test networks in Linux network namespaces: a bridge namespace and one namespace per host,
// each host joined to the bridge by a veth pair. Multicast stays inside; the machine's own
// interfaces never see a packet. Needs root; every name carries a random suffix, and the
// namespaces are removed when the topology goes and, by a janitor process, when the test process
// ends in any other way.
//
// Thread safety: one thread at a time. Blocking: runs `ip` and waits for it.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qtb::peer::testing {

class Netns {
 public:
  struct Options {
    int hosts = 3;
    bool default_route = true;  // Each host routes to the world through its veth.
    bool addresses = true;      // 10.77.0.<i>/24 and fd77::<i>/64 (nodad) on each veth.
  };
  // Fails with the reason when not root or when the namespaces cannot be made.
  static Result<std::unique_ptr<Netns>> Create(Options options);
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;
  ~Netns();

  const std::string& suffix() const { return suffix_; }
  std::string Host(int i) const;  // Namespace name of host i (1-based).
  std::string Veth(int i) const;  // Host i's interface toward the bridge.
  static std::string IPv4(int i) { return "10.77.0." + std::to_string(i); }
  static std::string IPv6(int i) { return "fd77::" + std::to_string(i); }
  // Runs `ip -n <host i> <args>`.
  Result<> Ip(int i, const std::string& args) const;

 private:
  explicit Netns(std::string suffix) : suffix_(std::move(suffix)) {}
  Result<> Add(const std::string& name);

  std::string suffix_;
  std::vector<std::string> namespaces_;
};

// A child process with its standard output read line by line. It gets SIGTERM when the test
// process dies.
class Child {
 public:
  static Result<std::unique_ptr<Child>> Start(std::vector<std::string> argv);
  // In namespace ns, with extra environment entries ("NAME=value").
  static Result<std::unique_ptr<Child>> StartIn(const std::string& ns, std::vector<std::string> env,
                                                std::vector<std::string> argv);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // SIGKILL when still running, then waits.
  ~Child();

  // Waits until a line satisfies pred (true) or the timeout passes (false).
  bool WaitFor(const std::function<bool(const std::string&)>& pred,
               std::chrono::milliseconds timeout);
  // Waits until the set of lines satisfies pred.
  bool WaitUntil(const std::function<bool(const std::vector<std::string>&)>& pred,
                 std::chrono::milliseconds timeout);
  std::vector<std::string> Lines();
  void Signal(int sig);
  // Waits for the exit; the exit status (or 128 + signal).
  int Wait();
  // User plus system CPU seconds the child used; valid after Wait().
  double cpu_seconds() const { return cpu_seconds_; }

 private:
  Child() = default;
  void ReadLoop(int fd);

  int pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
  double cpu_seconds_ = 0;
  std::thread reader_;
  std::mutex mu_;  // Guards lines_ and eof_.
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

}  // namespace qtb::peer::testing
