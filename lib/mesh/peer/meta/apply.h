#pragma once

// Applying records a peer sent: oldest clock first (a record's previous revision is older than
// it), in slices the store accepts in one batch.
//
// Thread safety: any thread; the store calls run on the blocking pool.

#include <cstddef>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "mesh/record/record.h"
#include "mesh/store/store.h"
#include "runtime/runtime.h"

namespace qtb::peer {

// Sorts records oldest clock first; records of one clock keep their order.
void SortByClock(std::vector<record::Record>& records);

// Applies records in clock order, slice records at a time, each slice one store batch on pool;
// an ended context stops before the next slice. The first failure is returned; what earlier
// slices applied stays applied.
Task<Result<>> ApplyInClockOrder(Context ctx, store::Store* store, BlockingPool* pool,
                                 std::vector<record::Record> records, std::size_t slice);

}  // namespace qtb::peer
