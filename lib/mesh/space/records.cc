// Starting the records a client writes: the item's identity, its revision chain and clock, under
// the client's key. The writer adds the name tag, the payload and the chunks, then signs as its
// last change (SignRecord).

#include <utility>

#include "mesh/space/client.h"

namespace qtb::space {

record::Record Client::MakeRecord(std::string_view kind, std::string_view action,
                                  const std::vector<std::string>& path,
                                  const record::Record* previous) const {
  record::Record r;
  r.version = record::kFilesystemVersion;
  r.capability = key_.capability;
  r.kind = std::string(kind);
  r.action = std::string(action);
  // A list even when empty: the space root is [], never an absent path.
  r.path = std::vector<std::string>(path.begin(), path.end());
  if (previous != nullptr) {
    // The hash covers the previous revision's signature: a revision continues exactly the one
    // that was committed.
    r.id = previous->id;
    r.previous = previous->Hash();
    r.clock = previous->clock + 1;
    return r;
  }
  r.clock = 1;
  const crypto::Key32 fresh = crypto::RandomKey();
  r.nonce = crypto::digest(ByteView(fresh));
  // The actor enters the identity: two writers of one space never make the same item ID.
  r.id = record::itemID(Space(), path, key_.capability.Public(), r.nonce);
  return r;
}

Result<> Client::SignRecord(record::Record& r) const { return record::Sign(r, key_); }

}  // namespace qtb::space
