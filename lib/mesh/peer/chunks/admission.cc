#include "mesh/peer/chunks/admission.h"

#include <algorithm>
#include <utility>

#include "base/encoding.h"
#include "crypto/crypto.h"

namespace qtb::peer {

Admission::Admission(store::Store& store, AdmissionInputs inputs)
    : store_(store), inputs_(std::move(inputs)) {}

Result<> Admission::StoreReceived(const record::Record& record, const record::Blob& chunk,
                                  ByteView bytes) {
  if (!IsHex32(chunk.hash) || chunk.size < record::kMinBlobSize ||
      chunk.size > record::kMaxBlobSize) {
    return Fail(Code::kInvalid, "invalid encrypted chunk request");
  }
  if (bytes.size() != static_cast<std::size_t>(chunk.size) || crypto::digest(bytes) != chunk.hash) {
    return Fail(Code::kInvalid, "ciphertext hash or length mismatch");
  }
  Reservation reservation;
  {
    MutexLock lock(&mu_);
    // The same chunk in flight: its outcome decides this one (held, or room given back).
    while (writing_.count(chunk.hash) != 0) settled_.wait(mu_);
    auto decided = Accept(record, chunk);
    if (!decided) return Fail(decided.error());
    reservation = *decided;
    writing_.insert(chunk.hash);
    reserved_ += reservation.foreign;
  }
  // The write settles whatever it returns: a reservation is never left behind.
  Result<bool> put = store_.PutClaimedBlob(chunk.hash, chunk.size, bytes);
  MutexLock lock(&mu_);
  Settle(chunk, reservation, put && *put);
  if (!put) return Fail(put.error());
  return {};
}

Result<> Admission::DecideForTesting(const record::Record& record, const record::Blob& chunk) {
  MutexLock lock(&mu_);
  auto decided = Accept(record, chunk);
  if (!decided) return Fail(decided.error());
  return {};
}

std::int64_t Admission::FigureForTesting() {
  MutexLock lock(&mu_);
  return Offer().foreign_limit_bytes;
}

Result<Admission::Reservation> Admission::Accept(const record::Record& record,
                                                 const record::Blob& chunk) {
  const StoragePolicy policy = inputs_.policy();
  if (policy.mode == kModeMirror) return Reservation{};
  if (owns(policy.Workspaces(), record)) return Reservation{};
  if (store_.HasBlob(chunk.hash, chunk.size)) return Reservation{};
  if (!inputs_.dedicated_quota(policy)) {
    const StorageOffer& offer = Offer();
    if (offer.foreign_limit_bytes < offer.foreign_bytes + reserved_ + chunk.size) {
      return Fail(Code::kPermission,
                  "balanced contribution limit reached; unused allocation is not workspace usage");
    }
    return Reservation{chunk.size};
  }
  if (!store_.requireCanonical()) return Reservation{};
  if (inputs_.catalog_holds(record)) return Reservation{};
  if (store_.CanonicalAccepted(record.capability.Space(), record.Hash())) return Reservation{};
  return Fail(Code::kPermission, "a committed file record must authorize this replica");
}

const StorageOffer& Admission::Offer() {
  auto current = [this] {
    AdmissionKey key = inputs_.versions();
    key.revision = store_.Revision();
    key.objects = store_.UnclaimedObjectsVersion();
    return key;
  };
  if (set_ && current() == key_) return offer_;
  // A walk must see each admitted chunk either counted by the store or not yet written, never
  // half-way: wait until no admission's write is in flight. Waiting releases the lock.
  while (!writing_.empty()) settled_.wait(mu_);
  // Read before the walk: a change during the walk leaves a stale key, so the next admission
  // computes again.
  const AdmissionKey key = current();
  OfferFigures figures = inputs_.figures();
  offer_ = std::move(figures.offer);
  workspace_ = std::move(figures.workspace);
  key_ = key;
  set_ = true;
  return offer_;
}

void Admission::Settle(const record::Blob& chunk, const Reservation& reservation, bool wrote) {
  writing_.erase(chunk.hash);
  reserved_ -= reservation.foreign;
  settled_.notify_all();
  // A chunk the store counted for this write alone: the fresh walk would find it once more.
  // Everything else that changes the chunks moves the store's unclaimed version, so the next
  // decision walks again.
  if (!wrote || !set_) return;
  if (std::binary_search(workspace_.begin(), workspace_.end(), chunk.hash)) {
    offer_.own_bytes += chunk.size;
  } else {
    offer_.foreign_bytes += chunk.size;
  }
}

}  // namespace qtb::peer
