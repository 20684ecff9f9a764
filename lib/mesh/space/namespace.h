#pragma once

// The namespace of a space as one client's key sees it: the visible head records of the space,
// decrypted folder by folder from the key's scope downwards, with display paths made of the
// decrypted names (View, decoded by Client::DecodeView), and the snapshot a client keeps of it
// until the node's store changes (NamespaceSnapshot, from Client::Namespace), with the children
// of every folder and the file totals below it.
//
// Folder identities and display paths. A folder has one identity for its whole life (the last
// element of its record's path); the joined identity path ("" for the space root) names exactly
// one folder. A display path is made of names, and two folders of one parent may carry the same
// name: View::folders (by display path) keeps only one of them, for lookups by name and for the
// tree listing. Everything that must reach the right folder, above all a writer taking the secret
// under which it encrypts an item, goes by identity: ParentFolder, FolderByIdentity and
// FolderByID reach every folder, including one whose display path another folder shadows. An
// item encrypted under the wrong folder's secret would make the space undecodable for every key.
//
// For writers (the staging and commit frame): take a private View with Client::View while
// holding the write lock; build records under ParentFolder(view, record)->secret; commit against
// view.generation. Records inside a View's items are the store's shared, immutable records.
//
// Thread safety: View and NamespaceSnapshot are plain values. A published snapshot is shared,
// immutable and read without locks; a View from Client::View belongs to its caller.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "crypto/crypto.h"
#include "mesh/record/record.h"
#include "mesh/store/store.h"

namespace qtb::space {

// One decoded file or folder, or the space root.
struct Item {
  // The head record as the store holds it (shared, never copied). For the space root: a record
  // of kind "folder" whose path is the key's scope and nothing else.
  store::RecordRef record;
  // The decrypted payload; shared between the snapshots that decoded the same revision. Empty
  // (an empty Plain) for the space root.
  std::shared_ptr<const record::Plain> plain;
  std::string path;    // Display path; "" for the space root.
  std::string parent;  // Display path of the holding folder; "" for the root and items in it.
  // Folders (and the root): the folder's current secret. Absent for files.
  std::optional<crypto::Key32> secret;

  const record::Record& rec() const { return record->record; }
  const std::string& id() const { return record->record.id; }
  const record::Entry& entry() const { return plain->entry; }
  bool folder() const { return record->record.kind == record::kKindFolder; }
  bool root() const { return record->record.id.empty(); }
};

// Maps searched by text views.
template <class V>
using TextMap = std::map<std::string, V, std::less<>>;

// Hashes text for unordered maps searched by text views.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const {
    return std::hash<std::string_view>{}(text);
  }
};
// An unordered map searched by text views: for the large maps walked in no particular order.
template <class V>
using TextHashMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

// A decoded folder tree.
struct View {
  // The space's canonical generation when the records were taken: the base of a writer's
  // commit. 0 from DecodeView; set by the snapshot.
  std::uint64_t generation = 0;
  // Every visible file and folder by record ID, in no order; the space root is not among them.
  TextHashMap<Item> items;
  // The space root (the key's scope folder).
  Item root;
  // Display path -> record ID of the folder kept there (the greater record ID of folders that
  // share a display path); "" -> "" for the space root.
  TextMap<std::string> folders;
  // Joined folder-identity path -> record ID, for every visible folder and the root ("" ID).
  TextMap<std::string> identities;
  // Joined folder-identity path -> the folder's secret, for the scope folder and every visible
  // folder.
  TextMap<crypto::Key32> keys;

  // The item of a record ID ("" gives the root), or null.
  const Item* Find(std::string_view id) const;
  // The folder kept under a display path, or null.
  const Item* Folder(std::string_view display_path) const;
  // The folder of a joined identity path, or null.
  const Item* FolderByIdentity(std::string_view joined) const;
};

// The joined identity path of the folder holding a record's item: its path for a file, its path
// without the last element for a folder.
std::string ParentIdentity(const record::Record& record);

// The folder that holds a record's item, found by identity (ParentIdentity), or null when it is
// not visible. Its secret is the one the item's payload and name tag are sealed under, its path
// the item's parent display path and its id the parent's record ID ("" for the space root).
const Item* ParentFolder(const View& view, const record::Record& record);

// The folder of an inode (a folder's record ID): "" gives the space root; any other inode the
// folder item with that record ID, whatever display path it shares. Fails with the filesystem
// code "notfound", "parent directory inode not found".
Result<const Item*> FolderByID(const View& view, std::string_view inode);

// A private copy: new maps, items and secrets copied; the records and plaintexts inside stay
// shared and read-only.
View CloneView(const View& view);

// Files and bytes in a folder and all folders below it. Bytes come from writers' payloads and
// saturate at the limits of a signed 64-bit number.
struct DirectoryTotal {
  std::int64_t files = 0;
  std::int64_t bytes = 0;
};

// Adds without overflow: the result stops at the limit of the type.
std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b);

// A decoded namespace and what the listings need of it. Built once per store revision; never
// changed once published.
struct NamespaceSnapshot {
  std::uint64_t revision = 0;  // The store revision the records were taken at.
  View view;                   // generation set to the space's canonical generation.
  // Display path -> the items directly inside (every item whose parent is that path, folders and
  // files mixed), sorted by display path in byte order; pointers into view.items. A folder
  // without children has no entry.
  TextMap<std::vector<const Item*>> children;
  // Display path -> files and bytes at and below it; a folder without files has no entry.
  TextMap<DirectoryTotal> totals;
  // Records decrypted afresh by the decode that built this snapshot (the others were reused).
  std::size_t decrypted = 0;

  // The children of a folder; empty when it has none.
  const std::vector<const Item*>& Children(std::string_view display_path) const;
  // The total of a folder; zero when it holds no files.
  DirectoryTotal Total(std::string_view display_path) const;
};

// What a decode reports beside its view.
struct DecodeStats {
  std::size_t decrypted = 0;  // Payloads decrypted afresh.
  std::size_t reused = 0;     // Plaintexts taken from the previous view.
};

// Builds a snapshot of view: children lists and totals.
std::shared_ptr<const NamespaceSnapshot> BuildSnapshot(std::uint64_t revision, View view,
                                                       std::size_t decrypted);

}  // namespace qtb::space
