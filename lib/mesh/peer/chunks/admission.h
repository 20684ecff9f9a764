#pragma once

// Chunk admission: whether this node takes a chunk a peer sends with the record that authorises
// it, and the write that follows. An admission is two steps under one lock with the write
// between them: the decision reserves the chunk's bytes against the contribution limit and marks
// the chunk as being written; the write, its flush and the folder flush run without the lock;
// then the reservation settles (counted on success, given back on failure). So parallel
// admissions overlap their disk work, and two chunks still cannot both fit under a limit with
// room for one. A second admission of a chunk being written waits for the first to settle and
// then decides again (it finds the chunk held), so the chunk is written and counted once. The
// store's own quota is reserved by the store before its write, in the same way.
//
// The decision reads a running figure (the offer's foreign bytes and contribution limit): a fresh
// offer walks every record and every chunk, but the figure changes by the size of each chunk
// admission writes, so it is computed afresh only when something else moved, and only once no
// admission's write is in flight (a walk during one could not tell whether it saw the chunk).
//
// Thread safety: any method, any thread. The lock is held across one decision or one settling,
// never across the write; the inputs it calls must not take it again. Lock order: this lock, then
// the inputs' locks (policy, placement catalog, offer caches), then the store's.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/peer/wire/storage_policy.h"
#include "mesh/record/record.h"
#include "mesh/store/store.h"

namespace qtb::peer {

// An offer, unsigned, and, when asked, the chunk hashes this node's workspaces own, ascending
// (the chunks that are not foreign).
struct OfferFigures {
  StorageOffer offer;
  std::vector<std::string> workspace;
};

// What the running figure was computed from: when any of these moved other than by admission's
// own writes, the figure is computed afresh.
struct AdmissionKey {
  std::uint64_t revision = 0, placement = 0, policy = 0, members = 0, objects = 0;
  friend bool operator==(const AdmissionKey&, const AdmissionKey&) = default;
};

// What admission reads from the rest of the node. Each is called with the admission lock held.
struct AdmissionInputs {
  // The current storage policy.
  std::function<StoragePolicy()> policy;
  // Whether the policy gives the whole quota to placement.
  std::function<bool(const StoragePolicy&)> dedicated_quota;
  // The placement catalog's, the policy's and the known members' versions, in that order.
  std::function<AdmissionKey()> versions;
  // A fresh offer with its workspace chunks. Blocking: walks the store.
  std::function<OfferFigures()> figures;
  // Whether the placement catalog holds this record (space, ID and signature).
  std::function<bool(const record::Record&)> catalog_holds;
};

class Admission {
 public:
  Admission(store::Store& store, AdmissionInputs inputs);

  // Admits a chunk received for record: the chunk must be valid, the bytes of its size and
  // digest; then the storage policy's acceptance and the store's write. Blocking.
  Result<> StoreReceived(const record::Record& record, const record::Blob& chunk, ByteView bytes)
      EXCLUDES(mu_);

  // Benchmarks: the decision alone, and the running figure alone, each under the lock.
  Result<> DecideForTesting(const record::Record& record, const record::Blob& chunk) EXCLUDES(mu_);
  std::int64_t FigureForTesting() EXCLUDES(mu_);

 private:
  // What a decision holds until its write settles: the bytes reserved against the contribution
  // limit (0 when another rule admitted the chunk).
  struct Reservation {
    std::int64_t foreign = 0;
  };

  // The first rule that applies decides: mirror, own workspace, already held, contribution
  // limit, or a committed record when the whole quota is given to placement. Blocking.
  Result<Reservation> Accept(const record::Record& record, const record::Blob& chunk) REQUIRES(mu_);
  // The running figure, computed afresh when its key moved (after the writes in flight settled).
  const StorageOffer& Offer() REQUIRES(mu_);
  // Ends an admission's write: the reservation is given back, and a chunk the write put in place
  // is counted into the running figure as a fresh offer would count it.
  void Settle(const record::Blob& chunk, const Reservation& reservation, bool wrote) REQUIRES(mu_);

  store::Store& store_;
  const AdmissionInputs inputs_;

  Mutex mu_;
  std::condition_variable_any settled_;  // Signalled when a write settles.
  bool set_ GUARDED_BY(mu_) = false;
  AdmissionKey key_ GUARDED_BY(mu_);
  StorageOffer offer_ GUARDED_BY(mu_);
  std::vector<std::string> workspace_ GUARDED_BY(mu_);  // Ascending.
  std::set<std::string> writing_ GUARDED_BY(mu_);       // Chunks admitted, write not settled.
  std::int64_t reserved_ GUARDED_BY(mu_) = 0;           // Foreign bytes of those writes.
};

}  // namespace qtb::peer
