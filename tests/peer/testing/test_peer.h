#pragma once

// qtb-testpeer run as a child process by a test: relays off (QTB_RELAY_URLS=off) and standard
// input on a pipe; its port and peer ID are read from its first line. The test target defines
// QTB_TESTPEER_BINARY.

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "tests/process/child_process.h"

namespace qtb::testing {

struct TestPeer {
  std::unique_ptr<ChildProcess> process;
  std::string port;
  std::string id;
  std::string url() const { return "http://127.0.0.1:" + port; }
};

// Starts the test peer with args; stderr_path "" keeps this process's standard error. A peer with
// a large fixture to store before it listens needs a longer first_line_timeout.
inline Result<TestPeer> StartTestPeer(
    std::vector<std::string> args, std::string stderr_path = "",
    std::chrono::milliseconds first_line_timeout = std::chrono::milliseconds(20'000)) {
  std::vector<std::string> argv = {QTB_TESTPEER_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ChildProcess::Options options;
  options.env = {"QTB_RELAY_URLS=off"};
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

}  // namespace qtb::testing
