#pragma once

// A peer's signed announcement: who it is, where it is reached, whom it vouches for, and what its
// store holds. Served on "/info", posted to "/peers" and kept in the known-peer table.
//
// Thread safety: plain values and pure functions.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/record/descriptor.h"

namespace qtb::peer {

inline constexpr std::int64_t kProtocol = 2;
// Announced by a peer that hosts a filesystem coordinator.
inline constexpr std::int64_t kProtocolFilesystem = 3;

struct PeerInfo {
  std::string network;     // A private network's ID; empty otherwise.
  std::string membership;  // The peer's membership proof in that network.
  std::string box;         // The peer's public encryption key.
  std::int64_t protocol = kProtocol;
  std::string id;   // The peer ID: 64 lowercase hex digits.
  std::string url;  // Where the peer is reached; may be "".
  // The URLs this peer vouches for, ascending. A received null stays null, so that the
  // announcement re-encodes to the text that was signed.
  std::optional<std::vector<std::string>> peers;
  bool durable = false;
  std::string state;  // The store's state digest.
  std::int64_t records = 0;
  std::int64_t bytes = 0;
  std::int64_t chunks = 0;
  std::string signature;
  std::optional<record::FilesystemDescriptor> filesystem;  // With protocol 3 only.

  // Not on the wire: in the known-peer table, the URL the peer announced for itself, while "url"
  // holds the address by which this node reached it.
  std::string advertised;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("network", self.network, json::kOmitEmpty);
    v("membership", self.membership, json::kOmitEmpty);
    v("box", self.box, json::kOmitEmpty);
    v("protocol", self.protocol);
    v("id", self.id);
    v("url", self.url);
    v("peers", self.peers);
    v("durable", self.durable);
    v("state", self.state);
    v("records", self.records);
    v("bytes", self.bytes);
    v("chunks", self.chunks);
    v("signature", self.signature);
    v("filesystem", self.filesystem, json::kOmitEmpty);
  }
};

// The most URLs an announcement vouches for, and the longest URL and other text field it may
// carry: a node keeps what it accepts, and verifies each URL it learns.
inline constexpr std::size_t kMaxAnnouncedPeers = 64;
inline constexpr std::size_t kMaxAnnouncedURL = 2048;
inline constexpr std::size_t kMaxAnnouncedText = 256;

// The acceptance test for an announcement from anywhere: protocol 2, or 3 with a valid filesystem
// descriptor; an ID of 32 bytes in hex; at most 64 vouched URLs, URLs of at most 2048 bytes and
// other text fields of at most 256; a signature by that ID over the canonical JSON. The network
// claims are the network layer's to judge.
bool Valid(const PeerInfo& info);

// Orders peers durable first, then by URL; peers equal in both keep their order.
void SortDurableFirst(std::vector<PeerInfo>& peers);

}  // namespace qtb::peer
