// The background cycle's steps that are not built yet: each is a no-op here until its own file
// takes it over (and removes it from this one).

#include "mesh/peer/peer.h"

namespace qtb::peer {

Task<bool> Peer::PrunePlacement(Context ctx, std::vector<PeerInfo> peers, Offers offers) {
  (void)ctx;
  (void)peers;
  (void)offers;
  co_return false;
}

bool Peer::PruneRetryDue(MonoTime now) {
  (void)now;
  return false;
}

}  // namespace qtb::peer
