// The background cycle's steps that are not built yet: each is a no-op here until its own file
// takes it over (and removes it from this one).

#include "mesh/peer/peer.h"

namespace qtb::peer {

Task<Result<>> Peer::Refresh(Context ctx) { co_return ctx.Check(); }

Task<Result<std::vector<std::string>>> Peer::PullRecords(Context ctx, std::string url) {
  (void)ctx;
  (void)url;
  co_return Fail(Code::kUnavailable, "ledger pull is not available");
}

Task<bool> Peer::PushRecords(Context ctx, std::string url, std::vector<record::Record> records) {
  (void)ctx;
  (void)url;
  (void)records;
  co_return false;
}

Task<std::vector<PeerInfo>> Peer::DiscoverWith(Context ctx, bool fresh) {
  (void)ctx;
  (void)fresh;
  co_return std::vector<PeerInfo>{};
}

bool Peer::AcceptNetworkInfo(std::string_view address, const PeerInfo& info) const {
  (void)address;
  return info.network.empty();
}


Task<void> Peer::SyncPayloads(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  (void)ctx;
  (void)peers;
  (void)offers;
  co_return;
}

Task<void> Peer::MaybePrune(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  (void)ctx;
  (void)peers;
  (void)offers;
  co_return;
}

}  // namespace qtb::peer
