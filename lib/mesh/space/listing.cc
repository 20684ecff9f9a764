// The file object, the tree object and the folder listing.

#include "mesh/space/listing.h"

#include <algorithm>
#include <unordered_map>

#include "mesh/space/client.h"

namespace qtb::space {

namespace {

// File, Tree and Browse call this once and pass the number down, so the files in one object all
// show the same count.
std::int64_t CopiesOf(const Client& client) {
  auto spec = client.Spec();
  return spec ? spec->descriptor.copies : 0;
}

// The text after the last "/" of a display path (the whole path when it has none).
std::string_view LastPart(std::string_view path) {
  // "a/b/c.txt" gives "c.txt" and "top" gives "top". The result is a view into path, not a copy.
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The display path up to its last "/"; "" for a path without one.
std::string_view Enclosing(std::string_view path) {
  // Applied repeatedly, "a/b" becomes "a" and then "". TreeOf's climb to the root relies on ending
  // at "".
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

DirectoryTotal& TotalAt(TextMap<DirectoryTotal>& sums, std::string_view path) {
  // Looked up by view first, so a string is allocated only for a folder not seen before.
  auto it = sums.find(path);
  if (it == sums.end()) it = sums.emplace(std::string(path), DirectoryTotal{}).first;
  return it->second;
}

void Add(DirectoryTotal& total, const DirectoryTotal& more) {
  // Both sums stop at the type's limit instead of overflowing, which would be undefined for signed
  // numbers.
  total.files = SaturatingAdd(total.files, more.files);
  total.bytes = SaturatingAdd(total.bytes, more.bytes);
}

}  // namespace

namespace {

// Text decides ownership. With std::string the fields are copies; with std::string_view they point
// into item and its record, which must then outlive the result.
template <class Text>
BasicFileObject<Text> MakeFile(const Item& item, std::string_view space, std::int64_t copies) {
  const record::Record& r = item.rec();
  const record::Entry& entry = item.entry();
  BasicFileObject<Text> file;
  file.created_at = entry.created_at;
  file.durable_copies = copies;
  file.folder = item.parent;
  file.id = r.id;
  file.name = entry.name;
  file.path = item.path;
  file.path_uri.reserve(7 + space.size() + item.path.size());
  file.path_uri.append("qtb://").append(space).append("/").append(item.path);
  file.revision = item.record->hash;
  file.sha256 = entry.hash;
  // One per blob: three blobs give 3, and a symlink without blobs gives 0.
  file.shards_total = static_cast<std::int64_t>(r.blobs.size());
  file.shards_available = file.shards_total;
  file.size = entry.size;
  file.symlink = entry.symlink;
  file.uri.reserve(13 + space.size() + r.id.size());
  file.uri.append("qtb://").append(space).append("/@file/").append(r.id);
  return file;
}

}  // namespace

FileObject FileOf(const Item& item, std::string_view space, std::int64_t copies) {
  return MakeFile<std::string>(item, space, copies);
}

FileView FileViewOf(const Item& item, std::string_view space, std::int64_t copies) {
  return MakeFile<std::string_view>(item, space, copies);
}

FileObject File(const Client& client, const Item& item) {
  return FileOf(item, client.Space(), CopiesOf(client));
}

TreeObject Tree(const Client& client, const View& view) {
  return TreeOf(view, client.Space(), CopiesOf(client));
}

// Sums are gathered per holding folder first and then lifted, so the climb to the root is made
// once per folder with files rather than once per file.
TreeObject TreeOf(const View& view, std::string_view space, std::int64_t copies) {
  // 1, 2. The file items by display path (the sort keys held beside each item).
  struct Keyed {
    std::string_view path;
    std::string_view id;
    const Item* item;
  };
  std::vector<Keyed> files;
  files.reserve(view.items.size());
  for (const auto& [id, item] : view.items) {
    if (item.rec().kind == record::kKindFile) files.push_back(Keyed{item.path, id, &item});
  }
  // Two files may share a display path. The ID breaks the tie, so the output does not depend on
  // the map's order.
  std::sort(files.begin(), files.end(), [](const Keyed& a, const Keyed& b) {
    return a.path != b.path ? a.path < b.path : a.id < b.id;
  });
  TreeObject tree;
  tree.files.reserve(files.size());
  // 3. The sums: first per holding folder, then carried up to each enclosing folder and the root.
  std::unordered_map<std::string_view, DirectoryTotal> own;
  for (const Keyed& keyed : files) {
    tree.files.push_back(FileViewOf(*keyed.item, space, copies));
    const FileView& file = tree.files.back();
    tree.total_size = SaturatingAdd(tree.total_size, file.size);
    // The key is a view of the item's parent text, which the view keeps alive longer than own.
    Add(own[keyed.item->parent], DirectoryTotal{1, file.size});
  }
  tree.total_files = static_cast<std::int64_t>(tree.files.size());
  TextMap<DirectoryTotal> sums;
  for (const auto& [folder, total] : own) {
    std::string_view at = folder;
    // A total of 10 bytes held in "a/b" is added to "a/b", "a" and "". The test for the root comes
    // after the addition, so the root is counted too, and files directly in it are added just
    // once.
    while (true) {
      Add(TotalAt(sums, at), total);
      if (at.empty()) break;
      at = Enclosing(at);
    }
  }
  // 4, 5. One entry per folder the view keeps by display path; the map is in byte order.
  tree.folders.reserve(view.folders.size());
  // Folders sharing a display path give one entry here, under the ID the view kept. BrowseOf lists
  // them separately.
  for (const auto& [path, id] : view.folders) {
    TreeFolder folder;
    folder.id = id;
    folder.path = path;
    if (path.empty()) {
      folder.name = std::string(kRootName);
    } else {
      folder.name = std::string(LastPart(path));
      // The root leaves parent unset, which is written as null, while a folder directly in the
      // root gets "".
      folder.parent = std::string(Enclosing(path));
    }
    // A folder with no files at or below it has no sum and keeps its zeros.
    if (auto it = sums.find(path); it != sums.end()) {
      folder.file_count = it->second.files;
      folder.size = it->second.bytes;
    }
    tree.folders.push_back(std::move(folder));
  }
  return tree;
}

FolderListing Browse(const Client& client, const NamespaceSnapshot& snapshot,
                     std::string_view display_path) {
  return BrowseOf(snapshot, display_path, client.Space(), CopiesOf(client));
}

FolderListing BrowseOf(const NamespaceSnapshot& snapshot, std::string_view display_path,
                       std::string_view space, std::int64_t copies) {
  FolderListing listing;
  listing.path = std::string(display_path);
  listing.name = display_path.empty() ? "." : std::string(LastPart(display_path));
  listing.parent = std::string(Enclosing(display_path));
  // 1. The children in the snapshot's order.
  for (const Item* child : snapshot.Children(display_path)) {
    // Anything that is not a file is listed as a folder.
    if (child->rec().kind == record::kKindFile) {
      listing.files.push_back(FileViewOf(*child, space, copies));
      continue;
    }
    ChildFolder folder;
    // Totals are looked up by display path, so two folders sharing a path show the same numbers.
    const DirectoryTotal total = snapshot.Total(child->path);
    folder.file_count = total.files;
    folder.id = child->id();
    folder.name = child->entry().name;
    folder.parent = listing.path;
    folder.path = child->path;
    folder.size = total.bytes;
    listing.folders.push_back(std::move(folder));
  }
  // 2. The way from the root down to the folder.
  listing.breadcrumbs.push_back(Breadcrumb{std::string(kRootName), ""});
  // For "a/b" the first pass finds the slash at 1 and adds "a"; the second finds none, uses the
  // length 3 and adds "a/b". Then end is 4 and the loop stops. An empty path adds nothing beyond
  // the root.
  for (std::size_t end = 0; end < display_path.size();) {
    std::size_t slash = display_path.find('/', end);
    if (slash == std::string_view::npos) slash = display_path.size();
    const std::string_view crumb = display_path.substr(0, slash);
    listing.breadcrumbs.push_back(Breadcrumb{std::string(LastPart(crumb)), std::string(crumb)});
    end = slash + 1;
  }
  // 3.
  const DirectoryTotal total = snapshot.Total(display_path);
  // These totals take in files at every depth, so file_count can exceed the number of files
  // listed.
  listing.file_count = total.files;
  listing.size = total.bytes;
  return listing;
}

}  // namespace qtb::space
