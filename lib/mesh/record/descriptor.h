#pragma once

// How a filesystem authority is described (its coordinators over one metadata cluster) and how a
// space owner certifies it. Space keys carry the certificate; the filesystem protocol types build
// on these.
//
// Thread safety: plain values and pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "mesh/record/record.h"

namespace qtb::record {

inline constexpr std::int64_t kFilesystemVersion = 3;
inline constexpr std::size_t kMinFilesystemNodes = 2;
inline constexpr std::size_t kMaxFilesystemNodes = 16;

// One coordinator of an authority.
struct FilesystemNode {
  std::string id;   // Peer ID: the node's signing public key, 64 hex digits.
  std::string url;  // Peer URL ("http", "https", or a relay peer URL).
  std::string box;  // Box key, base64url of 32 bytes.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("url", self.url);
    v("box", self.box);
  }
};

// A filesystem authority: 2 to 16 coordinators over one metadata cluster.
struct FilesystemDescriptor {
  std::int64_t version = kFilesystemVersion;
  std::string cluster_id;  // 64 hex digits.
  std::optional<std::vector<FilesystemNode>> nodes;
  std::int64_t copies = 0;  // Coordinators that must hold a file's chunks, 2 to the node count.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("cluster_id", self.cluster_id);
    v("nodes", self.nodes);
    v("copies", self.copies);
  }

  // The nodes (an absent list has none).
  const std::vector<FilesystemNode>& Nodes() const;
};

// The owner's certificate binding a space to an authority.
struct FilesystemSpec {
  Root root;
  FilesystemDescriptor descriptor;
  std::string signature;  // By the space owner; never omitted.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("root", self.root);
    v("descriptor", self.descriptor);
    v("signature", self.signature);
  }
};

// Checks version, cluster ID, node count and copies ("invalid filesystem authority descriptor"),
// then each node's box, ID and URL, none repeated ("invalid or duplicate filesystem authority
// member").
Result<> Validate(const FilesystemDescriptor& descriptor);
// Both owner signatures ("filesystem authority is not certified by the space owner"), then the
// descriptor.
Result<> Validate(const FilesystemSpec& spec);

}  // namespace qtb::record
