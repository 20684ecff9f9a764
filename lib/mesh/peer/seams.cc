// The background cycle's steps that are not built yet: each is a no-op here until its own file
// takes it over (and removes it from this one).

#include "mesh/peer/peer.h"

namespace qtb::peer {

bool Peer::AcceptNetworkInfo(std::string_view address, const PeerInfo& info) const {
  (void)address;
  return info.network.empty();
}

Task<Result<Peer::FollowResult>> Peer::FollowChanges(Context ctx, PeerInfo peer) {
  (void)ctx;
  (void)peer;
  co_return FollowResult{};
}

Task<Result<std::vector<std::string>>> Peer::PullChangedRecords(Context ctx, std::string url) {
  (void)ctx;
  (void)url;
  co_return Fail(Code::kUnavailable, "inventory delta is not available");
}

bool Peer::InventoryRepairDue(const std::string& peer_id) {
  (void)peer_id;
  return false;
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
