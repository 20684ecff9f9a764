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
// at once. Cancelling the awaiting coroutine passes the cancellation to the open jobs; the
// workers still take the remaining jobs, which see their own contexts ended and return early.
Task<void> RunBoundedTasks(std::vector<BoundedJob> jobs, std::size_t width);

}  // namespace qtb
