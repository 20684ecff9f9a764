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
  MutexLock lock(&mu_);
  if (auto ok = Accept(record, chunk); !ok) return ok;
  return Write(chunk, bytes);
}

Result<> Admission::DecideForTesting(const record::Record& record, const record::Blob& chunk) {
  MutexLock lock(&mu_);
  return Accept(record, chunk);
}

std::int64_t Admission::FigureForTesting() {
  MutexLock lock(&mu_);
  return Offer().foreign_limit_bytes;
}

Result<> Admission::Accept(const record::Record& record, const record::Blob& chunk) {
  const StoragePolicy policy = inputs_.policy();
  if (policy.mode == kModeMirror) return {};
  if (owns(policy.Workspaces(), record)) return {};
  if (store_.HasBlob(chunk.hash, chunk.size)) return {};
  if (!inputs_.dedicated_quota(policy)) {
    const StorageOffer& offer = Offer();
    if (offer.foreign_limit_bytes < offer.foreign_bytes + chunk.size) {
      return Fail(Code::kPermission,
                  "balanced contribution limit reached; unused allocation is not workspace usage");
    }
    return {};
  }
  if (!store_.requireCanonical()) return {};
  if (inputs_.catalog_holds(record)) return {};
  if (store_.CanonicalAccepted(record.capability.Space(), record.Hash())) return {};
  return Fail(Code::kPermission, "a committed file record must authorize this replica");
}

const StorageOffer& Admission::Offer() {
  // Read before the walk: a change during the walk leaves a stale key, so the next admission
  // computes again.
  AdmissionKey key;
  key.revision = store_.Revision();
  const AdmissionKey versions = inputs_.versions();
  key.placement = versions.placement;
  key.policy = versions.policy;
  key.members = versions.members;
  key.objects = store_.ObjectsVersion();
  if (!set_ || !(key == key_)) {
    OfferFigures figures = inputs_.figures();
    offer_ = std::move(figures.offer);
    workspace_ = std::move(figures.workspace);
    key_ = key;
    set_ = true;
  }
  return offer_;
}

Result<> Admission::Write(const record::Blob& chunk, ByteView bytes) {
  const std::uint64_t before = store_.ObjectsVersion();
  const bool present = store_.WithRead([&chunk](const store::Store::ReadView& view) {
    return view.objects().count(chunk.hash) != 0;
  });
  Result<> put = store_.PutBlob(chunk.hash, chunk.size, bytes);
  if (!set_ || key_.objects != before) return put;
  const std::uint64_t after = store_.ObjectsVersion();
  // Exactly one change, and it was this chunk arriving (written here, or by a concurrent store of
  // the same chunk): the fresh walk would find it once more. Anything else (a replaced file,
  // evictions, other chunks) leaves the key stale and the next admission walks again.
  if (put && !present && after == before + 1) {
    if (!std::binary_search(workspace_.begin(), workspace_.end(), chunk.hash)) {
      offer_.foreign_bytes += chunk.size;
    } else {
      offer_.own_bytes += chunk.size;
    }
    key_.objects = after;
  }
  return put;
}

}  // namespace qtb::peer
