#pragma once

// Record validation: whether one revision is well formed, correctly signed, authorised by its
// capability and a correct successor of its previous revision. Every record that enters a store
// passes through here, so capability chains are verified once per distinct chain (by the digest
// of its JSON text) and remembered, rather than once per record.
//
// Thread safety: Validate and ChainCache may be used from any thread at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/sync.h"
#include "mesh/record/record.h"

namespace qtb::record {

// The verdicts of Validate(Capability) by the digest of the capability's JSON text. Bounded: when
// full it starts over. Safe to share between threads.
class ChainCache {
 public:
  explicit ChainCache(std::size_t capacity = 4096) : capacity_(capacity) {}
  ChainCache(const ChainCache&) = delete;
  ChainCache& operator=(const ChainCache&) = delete;

  // Validate(capability). capability_json must be json::Write(capability) (the caller often has
  // it already); the verdict is remembered under its digest.
  Result<> Check(const Capability& capability, std::string_view capability_json);
  Result<> Check(const Capability& capability);

  struct Stats {
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
  };
  Stats stats() const;

  // A verdict with what record checks need of a valid chain (the actor's parsed key); used by
  // Validate of records. The same contract on capability_json as Check.
  struct Entry;
  std::shared_ptr<const Entry> Lookup(const Capability& capability,
                                      std::string_view capability_json);

 private:
  const std::size_t capacity_;
  mutable Mutex mu_;  // Guards the members below.
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries_ GUARDED_BY(mu_);
  Stats stats_ GUARDED_BY(mu_);
};

// The cache Validate uses unless given another.
ChainCache& DefaultChainCache();

// Validates record as the successor of previous (nullptr when the caller passes none). Nothing
// when valid, else the first rule broken. Reads only its arguments (the cache is transparent).
Result<> Validate(const Record* previous, const Record& record);
Result<> Validate(const Record* previous, const Record& record, ChainCache& cache);

}  // namespace qtb::record
