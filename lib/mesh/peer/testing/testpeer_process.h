#pragma once

// qtb-testpeer as a child process on 127.0.0.1 for tests and benchmarks that run peers as real
// processes, with relays off unless the caller's environment says otherwise; and its request log
// read back line by line. Link qtb_process_testing.

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/process/child_process.h"

namespace qtb::peer::testing {

class TestPeerProcess {
 public:
  struct Options {
    // "NAME=value" on top of this process's environment; relays are off unless this names
    // QTB_RELAY_URLS itself.
    std::vector<std::string> env;
    std::string stderr_path;  // "" keeps this process's standard error.
  };

  // Starts binary with args (standard input on a pipe) and waits for its "<port> <id>" line.
  static Result<std::unique_ptr<TestPeerProcess>> Start(const std::string& binary,
                                                        std::vector<std::string> args,
                                                        Options options = {}) {
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), args.begin(), args.end());
    qtb::testing::ChildProcess::Options child_options;
    bool relays_named = false;
    for (const auto& e : options.env) relays_named |= e.starts_with("QTB_RELAY_URLS=");
    if (!relays_named) child_options.env.push_back("QTB_RELAY_URLS=off");
    child_options.env.insert(child_options.env.end(), options.env.begin(), options.env.end());
    child_options.stdin_pipe = true;
    child_options.stderr_path = std::move(options.stderr_path);
    auto child = qtb::testing::ChildProcess::Start(std::move(argv), child_options);
    if (!child) return Fail(child.error());
    const std::string line = (*child)->first_line();
    const auto space = line.find(' ');
    if (space == std::string::npos) return Fail("unexpected first line: " + line);
    auto peer = std::unique_ptr<TestPeerProcess>(new TestPeerProcess);
    peer->port_ = line.substr(0, space);
    peer->id_ = line.substr(space + 1);
    peer->child_ = std::move(*child);
    return peer;
  }

  const std::string& port() const { return port_; }
  const std::string& id() const { return id_; }
  // Its loopback address (not what it advertises when that is a relay peer URL).
  std::string url() const { return "http://127.0.0.1:" + port_; }
  qtb::testing::ChildProcess& process() { return *child_; }

 private:
  TestPeerProcess() = default;
  std::unique_ptr<qtb::testing::ChildProcess> child_;
  std::string port_;
  std::string id_;
};

// One line of a test peer's --request-log.
struct LoggedRequest {
  std::string remote;  // "ip:port", or "relay:0"
  std::string method;
  std::string target;
  int status = 0;
  std::uint64_t request_bytes = 0;
  std::uint64_t response_bytes = 0;
  std::string network_target;  // "-" when absent
};

// The complete lines of a request log so far (a line still being written is left out).
inline std::vector<LoggedRequest> ReadRequestLog(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<LoggedRequest> out;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::vector<std::string> fields;
    std::size_t at = start;
    while (at < end) {
      std::size_t gap = text.find(' ', at);
      if (gap == std::string::npos || gap > end) gap = end;
      fields.push_back(text.substr(at, gap - at));
      at = gap + 1;
    }
    if (fields.size() != 7) continue;
    LoggedRequest r;
    r.remote = fields[0];
    r.method = fields[1];
    r.target = fields[2];
    r.status = std::atoi(fields[3].c_str());
    r.request_bytes = std::strtoull(fields[4].c_str(), nullptr, 10);
    r.response_bytes = std::strtoull(fields[5].c_str(), nullptr, 10);
    r.network_target = fields[6];
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qtb::peer::testing
