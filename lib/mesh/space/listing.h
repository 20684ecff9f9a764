#pragma once

// The three objects through which a space is shown: the file object (one file), the tree object
// (the whole space) and the folder listing (one folder, its direct contents and the way back to
// the root). Each is a record whose Fields() list its keys in ascending byte order, so the exact
// JSON writer (json::Write) writes them with sorted keys; lists are written [] when empty, never
// null. Routes that add keys of their own write these members beside them.
//
// The functions are pure: they read the given item, view or snapshot, the client's space ID and
// the certified spec the call loads once ("durable_copies"), and cannot fail.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mesh/space/namespace.h"

namespace qtb::json {

// A text view written as a JSON string; views are written, never read.
template <>
struct Codec<std::string_view> {
  static void Write(std::string& out, std::string_view v) { AppendString(out, v); }
  static bool Read(Parser&, std::string_view&) { return false; }
  static bool Empty(std::string_view v) { return v.empty(); }
};

}  // namespace qtb::json

namespace qtb::space {

class Client;

// The display name of the space root in listings.
inline constexpr std::string_view kRootName = "All Files";

// A file. Text is std::string for an object of its own (FileObject) and std::string_view inside
// the tree and folder listing objects (FileView), which refer to the texts of the view or snapshot
// they were made from: write those while it lives. The two URIs are composed, so always owned.
template <class Text>
struct BasicFileObject {
  Text created_at;  // The entry's, as stored.
  std::int64_t data_shards = 1;
  std::int64_t durable_copies = 0;  // copies of the client's certified authority; 0 without one.
  Text folder;                      // Display path of the holding folder.
  Text id;                          // Record ID, stable across revisions.
  bool mesh = true;
  Text name;
  Text path;             // Display path.
  std::string path_uri;  // "qtb://" space "/" path.
  Text revision;         // Hash of the head record: changes with every revision.
  Text sha256;           // The entry's content hash ("" when none).
  std::int64_t shards_available = 0;
  std::int64_t shards_total = 0;  // The record's chunks.
  std::int64_t size = 0;
  Text status = "ready";
  Text symlink;     // The link's target; "" for an ordinary file.
  std::string uri;  // "qtb://" space "/@file/" record ID.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("created_at", self.created_at);
    v("data_shards", self.data_shards);
    v("durable_copies", self.durable_copies);
    v("folder", self.folder);
    v("id", self.id);
    v("mesh", self.mesh);
    v("name", self.name);
    v("path", self.path);
    v("path_uri", self.path_uri);
    v("revision", self.revision);
    v("sha256", self.sha256);
    v("shards_available", self.shards_available);
    v("shards_total", self.shards_total);
    v("size", self.size);
    v("status", self.status);
    v("symlink", self.symlink);
    v("uri", self.uri);
  }
};
using FileObject = BasicFileObject<std::string>;
using FileView = BasicFileObject<std::string_view>;

// A folder of the tree object.
struct TreeFolder {
  std::int64_t file_count = 0;        // Files in the folder and below.
  std::string id;                     // Record ID; "" for the root.
  std::string name;                   // "All Files" for the root, else the last part of the path.
  std::optional<std::string> parent;  // null for the root.
  std::string path;
  std::int64_t size = 0;  // Bytes of those files (saturating).

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("file_count", self.file_count);
    v("id", self.id);
    v("name", self.name);
    v("parent", self.parent);
    v("path", self.path);
    v("size", self.size);
  }
};

// The tree object; TreeObject refers to the texts of the view it was made from.
template <class File>
struct BasicTreeObject {
  std::vector<File> files;          // Every file, by path.
  std::vector<TreeFolder> folders;  // Every folder the view keeps by display path, by path.
  std::int64_t total_files = 0;
  std::int64_t total_size = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("files", self.files);
    v("folders", self.folders);
    v("total_files", self.total_files);
    v("total_size", self.total_size);
  }
};
using TreeObject = BasicTreeObject<FileView>;

// A folder directly inside a listed folder.
struct ChildFolder {
  std::int64_t file_count = 0;
  std::string id;
  std::string name;    // The entry's name.
  std::string parent;  // The listed folder's display path.
  std::string path;
  std::int64_t size = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("file_count", self.file_count);
    v("id", self.id);
    v("name", self.name);
    v("parent", self.parent);
    v("path", self.path);
    v("size", self.size);
  }
};

struct Breadcrumb {
  std::string name;
  std::string path;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("name", self.name);
    v("path", self.path);
  }
};

// Refers to the texts of the snapshot it was made from.
struct FolderListing {
  std::vector<Breadcrumb> breadcrumbs;  // The root first, down to the folder itself.
  std::int64_t file_count = 0;
  std::vector<FileView> files;       // In the snapshot's order of children.
  std::vector<ChildFolder> folders;  // Likewise.
  bool mesh = true;
  std::string name;    // "." for the root.
  std::string parent;  // "" for the root and folders directly in it.
  std::string path;
  std::int64_t size = 0;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("breadcrumbs", self.breadcrumbs);
    v("file_count", self.file_count);
    v("files", self.files);
    v("folders", self.folders);
    v("mesh", self.mesh);
    v("name", self.name);
    v("parent", self.parent);
    v("path", self.path);
    v("size", self.size);
  }
};

// The file object of a file item.
FileObject File(const Client& client, const Item& item);
// The tree object of a view: sums from its file objects.
TreeObject Tree(const Client& client, const View& view);
// The listing of the folder at display_path, which must be among the snapshot's folders (the
// caller normalises the path and answers "folder not found" itself).
FolderListing Browse(const Client& client, const NamespaceSnapshot& snapshot,
                     std::string_view display_path);

// The same, given the space ID and the copies of the certified authority.
FileObject FileOf(const Item& item, std::string_view space, std::int64_t copies);
FileView FileViewOf(const Item& item, std::string_view space, std::int64_t copies);
TreeObject TreeOf(const View& view, std::string_view space, std::int64_t copies);
FolderListing BrowseOf(const NamespaceSnapshot& snapshot, std::string_view display_path,
                       std::string_view space, std::int64_t copies);

}  // namespace qtb::space
