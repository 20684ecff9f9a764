#include "mesh/peer/wire/info.h"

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

}  // namespace qtb::peer
