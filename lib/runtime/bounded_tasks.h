#pragma once

// A bounded set of workers for coroutine jobs: uploads, fetches and confirmations that wait on
// the network rather than on a thread. (Blocking jobs use store::RunBounded, which owns threads.)
//
// Thread safety: any thread may call it; the jobs run on the awaiting coroutine's executor.
// Blocking: never.

#include <cstddef>
#include <functional>
#include <vector>

#include "runtime/runtime.h"

namespace qtb {

// One job: a coroutine made when a worker takes it. It records its own outcome in state the
// caller prepared (and guards, when the executor runs several threads).
using BoundedJob = std::function<Task<void>()>;

// Runs the jobs on `width` workers (at least 1) that take them in list order from one queue, one
// job at a time per worker, and returns when every job has ended: at most `width` jobs are open
// at once. The wait is not cut short by Asio cancellation of the awaiting coroutine, since the
// jobs may refer to its state: jobs end early through their own contexts.
Task<void> RunBoundedTasks(std::vector<BoundedJob> jobs, std::size_t width);

}  // namespace qtb
