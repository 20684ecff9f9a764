/*
 * Accepts a storage offer by checking its fields and policy first, so that signature verification
 * runs only on well-formed offers.
 */
#include "mesh/peer/wire/offer.h"

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qtb::peer {

bool Valid(const StorageOffer& offer) {
  if (!IsHex32(offer.id) || offer.quota_bytes <= 0 || offer.used_bytes < 0) return false;
  if (offer.label.size() > kMaxOfferLabel || offer.url.size() > kMaxOfferURL) return false;
  if (!Valid(offer.policy)) return false;
  return crypto::verify(offer.id, offer, offer.signature);
}

}  // namespace qtb::peer
