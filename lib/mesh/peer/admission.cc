// The running figure behind chunk admission. A fresh offer walks every record and every chunk;
// admission needs only its foreign bytes and contribution limit, which change by the size of
// each chunk admission writes. So the figure is computed afresh only when something else moved.

#include <algorithm>

#include "mesh/peer/peer.h"

namespace qtb::peer {

const StorageOffer& Peer::AdmissionOffer() {
  // Read before the walk: a change during the walk leaves a stale key, so the next admission
  // computes again.
  const AdmissionKey key{store_->Revision(), PlacementVersion(), policy_version_.load(),
                         members_version_.load(), store_->ObjectsVersion()};
  if (!admission_set_ || !(key == admission_key_)) {
    OfferFigures figures = ComputeOffer(true);
    admission_offer_ = std::move(figures.offer);
    admission_workspace_ = std::move(figures.workspace);
    admission_key_ = key;
    admission_set_ = true;
  }
  return admission_offer_;
}

Result<> Peer::AdmitWrite(const record::Blob& chunk, ByteView bytes) {
  const std::uint64_t before = store_->ObjectsVersion();
  const bool present = store_->WithRead([&chunk](const store::Store::ReadView& view) {
    return view.objects().count(chunk.hash) != 0;
  });
  Result<> put = store_->PutBlob(chunk.hash, chunk.size, bytes);
  if (!admission_set_ || admission_key_.objects != before) return put;
  const std::uint64_t after = store_->ObjectsVersion();
  // Exactly one change, and it was this chunk arriving (written here, or by a concurrent store of
  // the same chunk): the fresh walk would find it once more. Anything else (a replaced file,
  // evictions, other chunks) leaves the key stale and the next admission walks again.
  if (put && !present && after == before + 1) {
    if (!std::binary_search(admission_workspace_.begin(), admission_workspace_.end(), chunk.hash)) {
      admission_offer_.foreign_bytes += chunk.size;
    } else {
      admission_offer_.own_bytes += chunk.size;
    }
    admission_key_.objects = after;
  }
  return put;
}

}  // namespace qtb::peer
