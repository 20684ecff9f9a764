/*
 * Decides whether a peer announcement is acceptable and puts peers in a repeatable order. Valid
 * checks protocol, ID and sizes first and verifies the signature last, so an oversized
 * announcement is refused before that work is spent on it.
 */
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
  if (info.url.size() > kMaxAnnouncedURL || info.network.size() > kMaxAnnouncedText ||
      info.membership.size() > kMaxAnnouncedText || info.box.size() > kMaxAnnouncedText ||
      info.state.size() > kMaxAnnouncedText || info.signature.size() > kMaxAnnouncedText) {
    return false;
  }
  // A null list skips these bounds and still goes on to the signature check.
  if (info.peers) {
    if (info.peers->size() > kMaxAnnouncedPeers) return false;
    for (const auto& url : *info.peers) {
      if (url.size() > kMaxAnnouncedURL) return false;
    }
  }
  return crypto::verify(info.id, info, info.signature);
}

void SortDurableFirst(std::vector<PeerInfo>& peers) {
  std::stable_sort(peers.begin(), peers.end(), [](const PeerInfo& a, const PeerInfo& b) {
    if (a.durable != b.durable) return a.durable;
    return a.url < b.url;
  });
}

}  // namespace qtb::peer
