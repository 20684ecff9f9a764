#pragma once

// Test networks in Linux network namespaces: a bridge namespace and one namespace per host,
// each host joined to the bridge by a veth pair. Multicast stays inside; the machine's own
// interfaces never see a packet. Needs root; every name carries a random suffix, and the
// namespaces are removed when the topology goes and, by a janitor process, when the test process
// ends in any other way.
//
// Thread safety: one thread at a time. Blocking: runs `ip` and waits for it.

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/process/child_process.h"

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

// A child process with its standard output read line by line (the shared test helper); it gets
// SIGTERM when the test process dies.
using Child = qtb::testing::ChildProcess;

// Starts argv in namespace ns, with extra environment entries ("NAME=value"); returns at once.
Result<std::unique_ptr<Child>> StartIn(const std::string& ns, std::vector<std::string> env,
                                       std::vector<std::string> argv);

}  // namespace qtb::peer::testing
