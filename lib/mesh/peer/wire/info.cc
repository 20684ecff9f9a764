#include "mesh/peer/wire/info.h"

#include <algorithm>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qtb::peer {

bool Valid(const PeerInfo& info) {
  if (info.protocol == kProtocolFilesystem) {
    if (!info.filesystem || !record::Validate(*info.filesystem)) return false;
  } else if (info.protocol != kProtocol) {
    return false;
  }
  if (!IsHex32(info.id)) return false;
  return crypto::verify(info.id, info, info.signature);
}

void SortDurableFirst(std::vector<PeerInfo>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const PeerInfo& a, const PeerInfo& b) {
    if (a.durable != b.durable) return a.durable;
    return a.url < b.url;
  });
}

}  // namespace qtb::peer
