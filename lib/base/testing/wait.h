#pragma once

// Test helpers shared by every library's tests: bounded waits of every kind, and running a
// command (such as an independent cross-check in Python) for its output.
//
// Every wait in a test is bounded, and a wait that runs out fails with a message naming what did
// not happen. The bounds guard against hangs only: they are minutes, generous enough for a
// sanitizer build on a loaded machine, and never measure speed. One helper per kind of wait:
//   - a condition polled until it holds: Eventually (returns false; the caller asserts);
//   - a future (std::async, co_spawn(..., use_future)): Get / WaitReady;
//   - a condition variable: WaitUntil;
//   - a coroutine run from the test's thread: BoundedBlockOn (runtime/testing/block_on.h);
//   - a child process: ChildProcess's own bounded waits (tests/process).
// Threads a test starts run as std::async futures, so their ends are awaited with Get too.
//
// A bounded wait other than Eventually that runs out ends the test process (Hung): what it was
// waiting for may still be running and refer to the test's objects, so the test cannot unwind
// safely; the message says where the wait was and what did not happen.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace qtb::testing {

// Where a wait was started, for its hang message. SourceLocation where the library has it;
// clang 14 (the lock-analysis preset) lacks the builtin libstdc++'s version needs, so there the
// same two facts come from the older builtins, which also take the caller's place when used as
// default arguments.
#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) {
    SourceLocation where;
    where.file_ = file;
    where.line_ = line;
    return where;
  }
  constexpr const char* file_name() const { return file_; }
  constexpr unsigned line() const { return line_; }

 private:
  const char* file_ = "";
  unsigned line_ = 0;
};
#endif

// The bound of a wait inside the test process.
inline constexpr std::chrono::milliseconds kHangBound = std::chrono::minutes(2);
// The bound of a wait on another process (its start, its answers, its end).
inline constexpr std::chrono::milliseconds kProcessHangBound = std::chrono::minutes(5);

// Reports a wait that ran out and ends the process.
[[noreturn]] inline void Hung(std::string_view what, std::chrono::milliseconds bound,
                              SourceLocation where) {
  std::fprintf(stderr, "%s:%u: hang guard: %.*s did not happen within %lld s; ending the test\n",
               where.file_name(), static_cast<unsigned>(where.line()),
               static_cast<int>(what.size()), what.data(),
               static_cast<long long>(bound.count() / 1000));
  std::fflush(stderr);
  std::abort();
}

// Polls pred every millisecond until it holds (true) or timeout of real time passes (false,
// after one last look).
template <class P>
bool Eventually(P pred, std::chrono::milliseconds timeout = kHangBound) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

// Waits until the future is ready; Hung (naming what) when bound passes first.
template <class F>
void WaitReady(const F& future, std::string_view what, std::chrono::milliseconds bound = kHangBound,
               SourceLocation where = SourceLocation::current()) {
  if (future.wait_for(bound) != std::future_status::ready) Hung(what, bound, where);
}

// The future's value, awaited with a bound.
template <class T>
T Get(std::future<T>& future, std::string_view what, std::chrono::milliseconds bound = kHangBound,
      SourceLocation where = SourceLocation::current()) {
  WaitReady(future, what, bound, where);
  return future.get();
}
template <class T>
T Get(std::future<T>&& future, std::string_view what, std::chrono::milliseconds bound = kHangBound,
      SourceLocation where = SourceLocation::current()) {
  return Get(future, what, bound, where);
}
template <class T>
T Get(std::shared_future<T>& future, std::string_view what,
      std::chrono::milliseconds bound = kHangBound,
      SourceLocation where = SourceLocation::current()) {
  WaitReady(future, what, bound, where);
  return future.get();
}

// Joins every thread; Hung (naming what) when they have not all ended within bound.
inline void JoinAll(std::vector<std::thread>& threads, std::string_view what,
                    std::chrono::milliseconds bound = kHangBound,
                    SourceLocation where = SourceLocation::current()) {
  auto joined = std::async(std::launch::async, [&threads] {
    for (auto& t : threads) t.join();
  });
  WaitReady(joined, what, bound, where);
}

// Waits on cv (lock held) until pred holds; Hung (naming what) when bound passes first.
template <class Lock, class P>
void WaitUntil(std::condition_variable& cv, Lock& lock, P pred, std::string_view what,
               std::chrono::milliseconds bound = kHangBound,
               SourceLocation where = SourceLocation::current()) {
  if (!cv.wait_for(lock, bound, std::move(pred))) Hung(what, bound, where);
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
