#pragma once

// A storage offer: a peer's signed statement of its storage (quota and usage, its storage policy,
// how much of what it holds belongs to its own workspaces) and of how many bytes of other peers'
// chunks it will hold. Placement weighs peers by these offers; peers exchange them on "/storage".
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/peer/wire/storage_policy.h"

namespace qtb::peer {

inline constexpr std::size_t kMaxKnownOffers = 128;
// Bounds of the storage exchange: an offer's label and URL, and a whole "/storage" answer. The
// answer always carries the peer's own offer and then the learned ones as far as they fit (every
// learned offer at its largest valid policy would come to about 27 MB); a reader takes at most
// kMaxKnownOffers entries of "known".
inline constexpr std::size_t kMaxOfferLabel = 256;
inline constexpr std::size_t kMaxOfferURL = 2048;
inline constexpr std::size_t kMaxStorageAnswer = 4u << 20;

struct StorageOffer {
  std::string id;     // The peer ID, which is also the key that signs the offer.
  std::string url;    // The peer's advertised URL.
  std::string label;  // The host name of the peer's machine; "" when unknown.
  bool durable = false;
  StoragePolicy policy;
  std::int64_t quota_bytes = 0;
  std::int64_t used_bytes = 0;
  std::int64_t workspace_bytes = 0;      // Plaintext bytes of the workspaces' chunks.
  std::int64_t own_bytes = 0;            // Stored bytes of held chunks of the workspaces.
  std::int64_t foreign_bytes = 0;        // Stored bytes of the other held chunks.
  std::int64_t foreign_limit_bytes = 0;  // The contribution limit.
  std::int64_t unreferenced_bytes = 0;   // Held chunks no current file record lists.
  std::int64_t members = 1;              // Largest member count of the workspace spaces.
  std::string signature;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("url", self.url);
    v("label", self.label);
    v("durable", self.durable);
    v("policy", self.policy);
    v("quota_bytes", self.quota_bytes);
    v("used_bytes", self.used_bytes);
    v("workspace_bytes", self.workspace_bytes);
    v("own_bytes", self.own_bytes);
    v("foreign_bytes", self.foreign_bytes);
    v("foreign_limit_bytes", self.foreign_limit_bytes);
    v("unreferenced_bytes", self.unreferenced_bytes);
    v("members", self.members);
    v("signature", self.signature);
  }
};

// The answer of GET "/storage": the offers this peer has learned, then its own.
struct StorageListing {
  std::vector<StorageOffer> known;
  StorageOffer offer;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("known", self.known);
    v("offer", self.offer);
  }
};

// Peer ID to that peer's offer.
using Offers = std::map<std::string, StorageOffer>;

// True when the ID is 32 bytes of hex, the label and URL within their bounds, the quota positive,
// the usage not negative, the policy valid and the signature the ID's over the canonical offer.
bool Valid(const StorageOffer& offer);

}  // namespace qtb::peer
