// The records that are really visible: not deleted, not unlinked, and with every ancestor folder
// alive at exactly its path.

#include <algorithm>
#include <mutex>

#include "mesh/store/store.h"

namespace qtb::store {

// Looks up each prefix of a record's identity path among the folder heads, so one missing, deleted
// or moved ancestor hides everything below it. For a file at a/b the keys are space:a and
// space:a/b, for a folder at a/b only space:a, and records of other kinds pass unchecked.
// ActiveRecords copies the heads under the read lock, builds the folder map and filters with no
// lock held, then takes the write lock to cache the list.
bool visiblePath(const FolderHeads& folders, const record::Record& r) {
  const bool folder = r.kind == record::kKindFolder;
  if (!folder && r.kind != record::kKindFile) return true;
  const auto& path = record::Elements(r.path);
  std::size_t ancestors = path.size();
  if (folder && ancestors > 0) --ancestors;  // A folder's own identity is not its ancestor.
  std::string key = r.capability.Space();
  key += ':';
  for (std::size_t i = 1; i <= ancestors; ++i) {
    if (i > 1) key += '/';
    key += path[i - 1];
    auto it = folders.find(key);
    if (it == folders.end()) return false;
    const auto& head = it->second->record;
    const auto& head_path = record::Elements(head.path);
    if (head.kind != record::kKindFolder || head.action == record::kActionDelete ||
        head_path.size() != i || !std::equal(head_path.begin(), head_path.end(), path.begin())) {
      return false;
    }
  }
  return true;
}

std::vector<RecordRef> Store::ActiveRecords() {
  std::uint64_t revision = 0;
  std::vector<RecordRef> heads;
  {
    Reading lock(this);
    if (active_records_) return *active_records_;
    revision = revision_;
    heads.reserve(heads_.size());
    for (const auto& [key, hash] : heads_) {
      if (auto it = records_.find(hash); it != records_.end()) heads.push_back(it->second);
    }
  }
  FolderHeads folders;
  for (const auto& ref : heads) {
    if (ref->record.kind != record::kKindFolder) continue;
    const auto& path = record::Elements(ref->record.path);
    folders[ItemKey(ref->space(), record::JoinPath(path))] = ref;
  }
  std::vector<RecordRef> active;
  for (auto& ref : heads) {
    const auto& r = ref->record;
    if (r.action == record::kActionDelete || r.unlinked || !visiblePath(folders, r)) continue;
    active.push_back(std::move(ref));
  }
  Writing lock(this);
  // The filtering ran unlocked, so the list is cached only while revision_ still equals the value
  // read with the heads. Otherwise the caller gets its snapshot uncached.
  if (revision_ == revision) active_records_ = active;
  return active;
}

}  // namespace qtb::store
