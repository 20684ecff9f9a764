#pragma once

// Bounded workers for batch writes, replication, payload sync, pruning and staging.

#include <functional>
#include <vector>

namespace qtb::store {

// Runs the tasks on `workers` threads of its own (at least 1), which take them in list order from
// one queue, one task at a time per worker, and returns when every task has finished. At most
// `workers` tasks run at the same time. It reports nothing: each task records its own outcome in
// state the caller prepared and guards.
//
// The threads are not those of a shared pool, so a caller may hold a lock that pool tasks wait
// for (the store runs its batch writes under its write lock). When the system refuses to start a
// thread, the tasks run on the workers that did start, or on the caller when none did.
void RunBounded(std::vector<std::function<void()>> tasks, int workers);

}  // namespace qtb::store
