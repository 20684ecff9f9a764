/*
 * Decides whether a signed record is acceptable as the successor of a given previous revision, or
 * as a first one. General checks run first: link state, text, clock and path limits, then the
 * capability chain, the actor's scope and the signature. Only then do the rules of the record's
 * kind apply, and they rely on those earlier results. Chain verdicts are kept in a mutex-guarded
 * cache, keyed by the digest of the capability's JSON, that threads can share.
 */
#include "mesh/record/validate.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "mesh/record/key.h"

namespace qtb::record {

// ---- Chain cache ------------------------------------------------------------------------------

struct ChainCache::Entry {
  // Failures are stored too, so a bad chain is not verified again while its entry lasts.
  Result<> verdict;
  // The actor's signing key, parsed once; empty unless the chain is valid.
  std::optional<crypto::VerifyKey> actor;
};

// The text must be that of the same capability, because the verdict is stored under the text's
// digest. The shared pointer keeps an entry usable after another thread has emptied the cache.
std::shared_ptr<const ChainCache::Entry> ChainCache::Lookup(const Capability& capability,
                                                            std::string_view capability_json) {
  std::string key = crypto::digest(capability_json);
  {
    MutexLock lock(&mu_);
    if (auto it = entries_.find(key); it != entries_.end()) {
      ++stats_.hits;
      return it->second;
    }
  }
  // Verified outside the lock: two threads may verify the same new chain at once, which only
  // costs time.
  auto entry = std::make_shared<Entry>();
  entry->verdict = Validate(capability);
  if (entry->verdict) {
    auto public_key = HexDecode(capability.Public());
    if (public_key && public_key->size() == 32) {
      if (auto parsed = crypto::VerifyKey::FromBytes(*public_key)) entry->actor = *parsed;
    }
    // A chain whose key does not parse is turned into a failure, so a good verdict guarantees that
    // the actor is set. Validate dereferences it on that ground.
    if (!entry->actor) entry->verdict = Fail(Code::kInvalid, "invalid signing key");
  }
  MutexLock lock(&mu_);
  ++stats_.misses;
  // A full cache is emptied as a whole, which bounds it without tracking use; chains still needed
  // are then verified afresh.
  if (entries_.size() >= capacity_) entries_.clear();
  // If another thread stored this chain meanwhile, emplace keeps that entry and this call returns
  // its own equal one. Both calls count as misses.
  entries_.emplace(std::move(key), entry);
  return entry;
}

Result<> ChainCache::Check(const Capability& capability, std::string_view capability_json) {
  return Lookup(capability, capability_json)->verdict;
}

Result<> ChainCache::Check(const Capability& capability) {
  return Check(capability, json::Write(capability));
}

ChainCache::Stats ChainCache::stats() const {
  MutexLock lock(&mu_);
  return stats_;
}

ChainCache& DefaultChainCache() {
  // Never destroyed: its parsed keys must not be freed after the crypto library's own clean-up
  // at exit.
  static ChainCache* cache = new ChainCache;
  return *cache;
}

namespace {

Result<> Invalid(const char* message) { return Fail(Code::kInvalid, message); }

// An Ed25519 check with a parsed key; false for anything malformed.
bool VerifyWith(const crypto::VerifyKey& key, std::string_view message,
                std::string_view signature) {
  auto sig = Base64URLDecode(signature);
  return sig && key.Verify(AsBytes(message), *sig);
}

std::vector<std::string> Parent(const std::vector<std::string>& path) {
  if (path.empty()) return {};
  return {path.begin(), path.end() - 1};
}

bool IsSealedSecret(std::string_view text) {
  auto bytes = Base64URLDecode(text);
  return bytes && bytes->size() == 92;
}

// Rules of grant and revoke records.
Result<> ValidateManagement(const Record& r, ChainCache& cache) {
  const Capability& cap = r.capability;
  const std::string& space = cap.Space();
  const bool owner = cap.Chain().empty();
  // The order matters: the target must exist before it is read, and its chain must be non-empty
  // before the last grant is taken. An equal root key keeps a key of one space from managing
  // grants of another.
  if (!cap.Has(kShare) || !r.target || !cache.Check(*r.target) || r.target->Chain().empty() ||
      r.target->root.public_key != space) {
    return Invalid("key management is not permitted");
  }
  const Capability& target = *r.target;
  if (!IsPrefix(cap.Scope(), target.Scope())) return Invalid("key management is not permitted");
  const Grant& last = target.Chain().back();
  if (r.kind == kKindGrant) {
    // Only the direct issuer may record a grant. In a chain of G1 then G2, G2 must name G1's id as
    // parent and G1's public key as issuer; a first grant, made by the owner, has an empty parent.
    const std::string& parent = owner ? std::string() : cap.ID();
    if (last.issuer != cap.Public() || last.id != r.id || last.parent != parent) {
      return Invalid("invalid delegated key");
    }
  } else {
    if (r.id != managementID(kKindRevoke, space, target.Scope(), target.ID())) {
      return Invalid("invalid revocation identity");
    }
    if (!owner) {
      // The last grant is left out, so with G1, G2, G3 the holders of G1 and G2 may revoke G3, but
      // G3 may not revoke itself. The owner needs no such check.
      const auto& grants = target.Chain();
      const bool ancestor = std::any_of(grants.begin(), grants.end() - 1,
                                        [&](const Grant& g) { return g.id == cap.ID(); });
      if (!ancestor) return Invalid("only an ancestor may revoke this key");
    }
  }
  for (const std::string& hash : r.frozen) {
    if (!IsHex32(hash)) return Invalid("invalid retained revision");
  }
  return {};
}

// Rules of folder-key rotations.
Result<> ValidateKeys(const Record* previous, const Record& r) {
  const std::string& space = r.capability.Space();
  const auto& path = Elements(r.path);
  if (!r.capability.Has(kShare) || r.action != kActionRotate ||
      r.id != managementID(kKindKeys, space, path, "") || r.envelopes.size() > kMaxEnvelopes) {
    return Invalid("invalid folder key rotation");
  }
  if (previous) {
    // Validate has already limited the clock to 1 through kMaxClock, so subtracting from it cannot
    // overflow.
    if (r.previous != previous->Hash() || r.clock - 1 != previous->clock || r.id != previous->id ||
        r.kind != previous->kind || !crypto::same(r.path, previous->path) ||
        previous->capability.Space() != space) {
      return Invalid("invalid rotation history");
    }
  } else if (!r.previous.empty() || r.clock != 1) {
    return Invalid("invalid initial rotation");
  }
  for (const auto& [recipient, sealed] : r.envelopes) {
    if (!IsHex32(recipient) || !IsSealedSecret(sealed)) return Invalid("invalid sealed folder key");
  }
  return {};
}

// Rules of file and folder revisions.
Result<> ValidateItem(const Record* previous, const Record& r) {
  const Capability& cap = r.capability;
  const std::string& space = cap.Space();
  const auto& path = Elements(r.path);
  std::string_view needed;
  if (r.action == kActionCreate) {
    needed = kCreate;
  } else if (r.action == kActionUpdate) {
    needed = kUpdate;
  } else if (r.action == kActionDelete) {
    needed = kDelete;
  } else if (r.action == kActionRewrap) {
    needed = kShare;
  } else {
    return Invalid("invalid operation");
  }
  if (!cap.Has(needed)) return Invalid("operation is not permitted");

  if (r.action == kActionCreate) {
    // The id is recomputed from the space, path, creator's public key and nonce, so a creator
    // cannot simply pick one.
    if (previous || !r.previous.empty() || r.clock != 1 || !IsHex32(r.nonce) ||
        r.id != itemID(space, path, cap.Public(), r.nonce)) {
      return Invalid("invalid object creation");
    }
  } else {
    // Validate has checked the scope against the new path; checking the old one too means a move
    // needs rights at both ends.
    if (!previous || r.previous != previous->Hash() || r.clock - 1 != previous->clock ||
        r.id != previous->id || r.kind != previous->kind || previous->capability.Space() != space ||
        !IsPrefix(cap.Scope(), Elements(previous->path))) {
      return Invalid("invalid or unauthorized previous revision");
    }
    if (r.action == kActionRewrap &&
        (!crypto::same(r.path, previous->path) || r.plain_hash != previous->plain_hash ||
         !crypto::same(r.blobs, previous->blobs))) {
      return Invalid("key rotation cannot change file contents");
    }
  }

  if (r.kind == kKindFolder) {
    if (path.empty()) return Invalid("the root folder is implicit");
    // A folder's path is its own, so its metadata falls under the parent. A key for A may
    // therefore revise A/B, whose parent is A, but not A itself, whose parent is the root. A move
    // must satisfy this at both ends.
    if (!IsPrefix(cap.Scope(), Parent(path)) ||
        (previous && !IsPrefix(cap.Scope(), Parent(Elements(previous->path))))) {
      return Invalid("the shared folder's parent metadata is outside this key's scope");
    }
  }
  if (r.action != kActionDelete &&
      (!IsHex32(r.plain_hash) || !IsHex32(r.name_tag) || r.payload.empty())) {
    return Invalid("encrypted metadata required");
  }
  if (r.blobs.size() > kMaxBlobs) return Invalid("too many file chunks");
  for (const Blob& blob : r.blobs) {
    if (!IsHex32(blob.hash) || blob.size < kMinBlobSize || blob.size > kMaxBlobSize) {
      return Invalid("invalid encrypted chunk");
    }
  }
  return {};
}

}  // namespace

Result<> Validate(const Record* previous, const Record& record) {
  return Validate(previous, record, DefaultChainCache());
}

Result<> Validate(const Record* previous, const Record& r, ChainCache& cache) {
  if (r.unlinked && !(r.version == 3 && r.kind == kKindFile)) {
    return Invalid("only protocol 3 file inodes may be unlinked");
  }
  // Unlinking goes one way: between revisions only a delete may turn the flag on, and no later
  // revision may turn it off.
  if (previous && ((previous->unlinked && !r.unlinked) ||
                   (!previous->unlinked && r.unlinked && r.action != kActionDelete))) {
    return Invalid("inode link state requires an authorized namespace operation");
  }

  // Text the writer would change on its next writing (bytes that are not UTF-8) or a payload
  // that no reader can decode: such a record's hash and signature would not survive storage.
  if (!json::ValidText(r)) return Invalid("record text is not valid UTF-8");
  if (!r.payload.empty() && !Base64URLDecode(r.payload)) {
    return Invalid("record payload is not base64url");
  }

  const Capability& cap = r.capability;
  const auto& path = Elements(r.path);
  if ((r.version != 2 && r.version != 3) || r.clock < 1 || r.clock > kMaxClock ||
      path.size() > kMaxPath) {
    return Invalid("invalid signed metadata");
  }
  // One pass writes the members: the capability's text is the cache key, and the same texts
  // joined give the canonical bytes that were signed.
  json::MemberTexts written;
  written.Reserve(4096, 18);
  Record::Fields(written, r);
  // Holding the entry keeps the parsed key alive for the signature check even if the cache is
  // emptied. The verdict must be tested before the key is used.
  const auto chain = cache.Lookup(cap, written.Value("capability").value_or(""));
  if (!chain->verdict || !IsPrefix(cap.Scope(), path)) return Invalid("invalid signed metadata");
  if (!VerifyWith(*chain->actor, written.Canonical(), r.signature)) {
    return Invalid("invalid signed metadata");
  }
  for (const std::string& folder : path) {
    if (!IsHex32(folder)) return Invalid("invalid scope path");
  }

  // Grants and revocations are judged without the previous revision, by their own capability and
  // target.
  if (r.kind == kKindGrant || r.kind == kKindRevoke) return ValidateManagement(r, cache);
  if (r.kind == kKindKeys) return ValidateKeys(previous, r);
  if (r.kind == kKindFile || r.kind == kKindFolder) return ValidateItem(previous, r);
  return Invalid("invalid record kind");
}

}  // namespace qtb::record
