#pragma once

// qtb-testpeer run as a child process by a test: relays off (QTB_RELAY_URLS=off) unless the
// caller's environment overrides say otherwise, and standard input on a pipe; its port and peer ID
// are read from its first line. Its --request-log read back. The test target defines
// QTB_TESTPEER_BINARY.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/testing/wait.h"
#include "tests/process/child_process.h"

namespace qtb::testing {

struct TestPeer {
  std::unique_ptr<ChildProcess> process;
  std::string port;
  std::string id;
  std::string url() const { return "http://127.0.0.1:" + port; }
};

// Starts the test peer with args; stderr_path "" keeps this process's standard error. The first
// line is awaited as long as any wait on a process (a peer with a large fixture stores it before
// it listens). env ("NAME=value") is set on top of the relays being off (so
// "QTB_RELAY_URLS=<relay>" turns them on).
inline Result<TestPeer> StartTestPeer(
    std::vector<std::string> args, std::string stderr_path = "",
    std::chrono::milliseconds first_line_timeout = kProcessHangBound,
    std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {QTB_TESTPEER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.env = {"QTB_RELAY_URLS=off"};
  options.env.insert(options.env.end(), env.begin(), env.end());
  options.stdin_pipe = true;
  options.stderr_path = std::move(stderr_path);
  options.first_line_timeout = first_line_timeout;
  auto child = ChildProcess::Start(std::move(argv), options);
  if (!child) return Fail(child.error());
  TestPeer peer;
  const std::string line = (*child)->first_line();
  auto space = line.find(' ');
  if (space == std::string::npos) return Fail("unexpected first line: " + line);
  peer.port = line.substr(0, space);
  peer.id = line.substr(space + 1);
  peer.process = std::move(*child);
  return peer;
}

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

}  // namespace qtb::testing
