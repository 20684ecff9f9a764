#pragma once

// Test helpers shared by every library's tests: polling for a condition, and running a command
// (such as an independent cross-check in Python) for its output.

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace qtb::testing {

// Polls pred every millisecond until it holds (true) or timeout of real time passes (false,
// after one last look).
template <class P>
bool Eventually(P pred, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// The standard output of a shell command; "" when it cannot run or exits with a failure.
inline std::string RunCommand(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "";
  std::string out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  if (::pclose(pipe) != 0) return "";
  return out;
}

}  // namespace qtb::testing
