#pragma once

// BlockOn with a bound, for tests: a coroutine that never ends fails the test with the place it
// was started from instead of hanging the run (see base/testing/wait.h).

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>

#include "base/testing/wait.h"
#include "runtime/runtime.h"

namespace qtb::testing {

// Runs task on ex and blocks the calling thread until it ends (never from a thread of ex);
// Hung when it has not ended within bound.
template <class T>
T BoundedBlockOn(Executor ex, Task<T> task, std::chrono::milliseconds bound = kHangBound,
                 SourceLocation where = qtb::testing::SourceLocation::current()) {
  auto done = boost::asio::co_spawn(ex, std::move(task), boost::asio::use_future);
  return Get(done, "the coroutine run here to its end", bound, where);
}

}  // namespace qtb::testing
