// The change feed and the inventory delta: the wire forms, the two routes that serve them, and
// the follower that the metadata pass runs against each peer.

#include "mesh/peer/wire/feed.h"

#include <algorithm>
#include <charconv>
#include <utility>

#include "base/encoding.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"

namespace qtb::peer {

// ---- Serving ------------------------------------------------------------------------------------

Task<http::Response> Peer::ServeLedgerChanges(http::Request request) {
  auto query =
      ParseFeedQuery(QueryValue(request.query, "after"), QueryValue(request.query, "limit"),
                     QueryValue(request.query, "epoch").value_or(""));
  if (!query) co_return DetailAnswer(400, query.error().message);
  co_return co_await RunBlocking(*env_.blocking, [this, &query] {
    return JsonAnswer(200, FeedPageText(store_->Changes(query->epoch, query->after, query->limit)));
  });
}

Task<http::Response> Peer::ServeLedgerDelta(http::Request request) {
  co_return co_await RunBlocking(*env_.blocking, [this, &request] {
    auto parsed = ParseDeltaRequest(request.body);
    if (!parsed) return DetailAnswer(400, parsed.error().message);
    // want, the missing list and the page's sizes come from one view of the store; the text is
    // written after the lock is gone, from the shared records.
    DeltaPage page = store_->WithRead(
        [&parsed](const store::Store::ReadView& view) { return ComputeDeltaPage(view, *parsed); });
    return JsonAnswer(200, DeltaPageText(page));
  });
}

}  // namespace qtb::peer
