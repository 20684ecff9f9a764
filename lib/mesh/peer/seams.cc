// The background cycle's steps that are not built yet: each is a no-op here until its own file
// takes it over (and removes it from this one).

#include "mesh/peer/peer.h"

namespace qtb::peer {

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
