#pragma once

// The coordinator's configuration file: the authority this node serves and how to reach the
// metadata cluster. Example (member order as written):
//   {"descriptor": {"version": 3, "cluster_id": "<64 hex>", "nodes": [...], "copies": 2},
//    "metadata": {"endpoints": ["https://10.0.0.5:2379"], "ca_file": "...", "cert_file": "...",
//                 "key_file": "...", "expected_cluster_id": "1234567890"}}
//
// Thread safety: plain values and pure functions (plus one file read).

#include <string>

#include "base/error.h"
#include "base/json.h"
#include "fsmeta/etcd.h"
#include "mesh/record/filesystem_types.h"

namespace qtb::authority {

struct FilesystemConfig {
  record::FilesystemDescriptor descriptor;
  fsmeta::Config metadata;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("descriptor", self.descriptor);
    v("metadata", self.metadata);
  }
};

// The largest configuration file read.
inline constexpr std::size_t kMaxFilesystemConfigBytes = 1 << 20;

// Reads and decodes the file; checks nothing beyond the JSON shape (the coordinator checks the
// rest when it is made).
Result<FilesystemConfig> ReadFilesystemConfig(const std::string& path);

}  // namespace qtb::authority
