#pragma once

// The node's own files, as the upload of a local file must see them: the storage directory (its
// identity key, store, pins and spools), the client configuration's directory (the space key, the
// network settings, the desktop token) and the single files a run was pointed at. A caller with
// the local capability and a space key could otherwise copy the node's secrets into a space and
// download them anywhere.
//
// Thread safety: a value type.

#include <string>
#include <vector>

namespace qtb::api {

struct NodeFiles {
  // Nothing at or under this directory is read ("" : the peer's storage root).
  std::string storage;
  // No file directly in this directory is read ("" for none).
  std::string config_dir;
  // Nor these files, compared by device and inode (absent ones are skipped).
  std::vector<std::string> files;
};

}  // namespace qtb::api
