/*
 * Sorts a peer's records by clock and feeds them to the store in consecutive batches, checking the
 * context before each.
 */
#include "mesh/peer/meta/apply.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace qtb::peer {

void SortByClock(std::vector<record::Record>& records) {
  std::stable_sort(
      records.begin(), records.end(),
      [](const record::Record& a, const record::Record& b) { return a.clock < b.clock; });
}

Task<Result<>> ApplyInClockOrder(Context ctx, store::Store* store, BlockingPool* pool,
                                 std::vector<record::Record> records, std::size_t slice) {
  SortByClock(records);
  // slice must be above zero, or at never advances. Five records with slice 2 go as [0,2), [2,4)
  // and [4,5).
  for (std::size_t at = 0; at < records.size(); at += slice) {
    if (Result<> live = ctx.Check(); !live) co_return live;
    const std::size_t end = std::min(records.size(), at + slice);
    std::vector<record::Record> part(std::make_move_iterator(records.begin() + at),
                                     std::make_move_iterator(records.begin() + end));
    // part lives in the coroutine frame, which waits here for the result, so the task can borrow
    // it.
    Result<> applied =
        co_await RunBlocking(*pool, [store, &part] { return store->ApplyBatch(part, true); });
    if (!applied) co_return applied;
  }
  co_return Result<>{};
}

}  // namespace qtb::peer
