// Decoding the namespace of a space and the client's snapshot of it.

#include "mesh/space/namespace.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/encoding.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/space/client.h"

namespace qtb::space {

// ---- View lookups -----------------------------------------------------------------------------

const Item* View::Find(std::string_view id) const {
  if (id.empty()) return &root;
  auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

const Item* View::Folder(std::string_view display_path) const {
  auto it = folders.find(display_path);
  return it == folders.end() ? nullptr : Find(it->second);
}

const Item* View::FolderByIdentity(std::string_view joined) const {
  auto it = identities.find(joined);
  return it == identities.end() ? nullptr : Find(it->second);
}

namespace {

// The first n elements of path joined with "/".
std::string JoinFirst(const std::vector<std::string>& path, std::size_t n) {
  std::string joined;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) joined.push_back('/');
    joined.append(path[i]);
  }
  return joined;
}

std::size_t ParentDepth(const record::Record& r) {
  const std::size_t depth = record::Elements(r.path).size();
  return r.kind == record::kKindFolder && depth > 0 ? depth - 1 : depth;
}

}  // namespace

std::string ParentIdentity(const record::Record& record) {
  return JoinFirst(record::Elements(record.path), ParentDepth(record));
}

const Item* ParentFolder(const View& view, const record::Record& record) {
  return view.FolderByIdentity(ParentIdentity(record));
}

Result<const Item*> FolderByID(const View& view, std::string_view inode) {
  const Item* item = view.Find(inode);
  if (item == nullptr || !item->folder()) {
    return Fail(record::FilesystemError(Code::kNotFound, "parent directory inode not found"));
  }
  return item;
}

View CloneView(const View& view) {
  // The maps hold values and record IDs, never pointers into the view, so a copy is whole.
  return view;
}

// ---- Snapshots --------------------------------------------------------------------------------

std::int64_t SaturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<std::int64_t>::max()
               : std::numeric_limits<std::int64_t>::min();
}

const std::vector<const Item*>& NamespaceSnapshot::Children(std::string_view display_path) const {
  static const std::vector<const Item*> kNone;
  auto it = children.find(display_path);
  return it == children.end() ? kNone : it->second;
}

DirectoryTotal NamespaceSnapshot::Total(std::string_view display_path) const {
  auto it = totals.find(display_path);
  return it == totals.end() ? DirectoryTotal{} : it->second;
}

std::shared_ptr<const NamespaceSnapshot> BuildSnapshot(std::uint64_t revision, View view,
                                                       std::size_t decrypted) {
  auto snapshot = std::make_shared<NamespaceSnapshot>();
  snapshot->revision = revision;
  snapshot->decrypted = decrypted;
  snapshot->view = std::move(view);
  // One hashed lookup per item: its parent's children and the files directly in it.
  struct Bucket {
    std::vector<const Item*> children;
    DirectoryTotal own;
  };
  std::unordered_map<std::string_view, Bucket> buckets;
  for (const auto& [id, item] : snapshot->view.items) {
    Bucket& bucket = buckets[item.parent];
    bucket.children.push_back(&item);
    if (item.folder()) continue;
    bucket.own.files = SaturatingAdd(bucket.own.files, 1);
    bucket.own.bytes = SaturatingAdd(bucket.own.bytes, item.entry().size);
  }
  for (auto& [parent, bucket] : buckets) {
    // Two items may share a display path; their record IDs order them.
    std::sort(bucket.children.begin(), bucket.children.end(), [](const Item* a, const Item* b) {
      return a->path != b->path ? a->path < b->path : a->id() < b->id();
    });
    // The folder's own files count in it and in each enclosing folder up to the root.
    if (bucket.own.files != 0) {
      for (std::string_view at = parent;;) {
        auto total = snapshot->totals.find(at);
        if (total == snapshot->totals.end()) {
          total = snapshot->totals.emplace(std::string(at), DirectoryTotal{}).first;
        }
        total->second.files = SaturatingAdd(total->second.files, bucket.own.files);
        total->second.bytes = SaturatingAdd(total->second.bytes, bucket.own.bytes);
        if (at.empty()) break;
        const std::size_t slash = at.rfind('/');
        at = slash == std::string_view::npos ? std::string_view() : at.substr(0, slash);
      }
    }
    snapshot->children.emplace(std::string(parent), std::move(bucket.children));
  }
  return snapshot;
}

// ---- Decoding ---------------------------------------------------------------------------------

namespace {

const std::vector<const record::Record*>& GroupOf(
    const TextMap<std::vector<const record::Record*>>& groups, std::string_view joined) {
  static const std::vector<const record::Record*> kNone;
  auto it = groups.find(joined);
  return it == groups.end() ? kNone : it->second;
}

bool ValidName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

Error DecryptionError(const std::string& id) {
  return Error::Plain("metadata " + id + " failed decryption or integrity verification");
}

crypto::Key32 ToKey32(ByteView bytes) {
  crypto::Key32 key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

}  // namespace

Result<space::View> Client::DecodeView(const std::vector<store::RecordRef>& heads,
                                       const space::View* previous, DecodeStats* stats) const {
  DecodeStats counted;
  // 1. "keys" records grouped by their joined path, whatever their action; 2. only files and
  // folders are walked. Other kinds are left out before sorting: the order below is a strict weak
  // order only over these two kinds.
  TextMap<std::vector<const record::Record*>> groups;
  // What the order needs of each record, taken once.
  struct Walked {
    std::size_t depth;
    bool file;
    const store::RecordRef* ref;
  };
  std::vector<Walked> walk;
  walk.reserve(heads.size());
  for (const auto& ref : heads) {
    if (!ref) continue;
    const record::Record& r = ref->record;
    if (r.kind == record::kKindKeys) {
      groups[record::JoinPath(record::Elements(r.path))].push_back(&r);
    } else if (r.kind == record::kKindFile || r.kind == record::kKindFolder) {
      walk.push_back(Walked{record::Elements(r.path).size(), r.kind == record::kKindFile, &ref});
    }
  }
  // Parents before their contents: a shorter path first; at equal length, folders before files,
  // and one kind by record ID.
  std::sort(walk.begin(), walk.end(), [](const Walked& a, const Walked& b) {
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.file != b.file) return b.file;
    return (*a.ref)->record.id < (*b.ref)->record.id;
  });

  // 3. The scope folder: the space root of this view.
  const std::vector<std::string>& scope = key_.capability.Scope();
  const std::string scope_joined = record::JoinPath(scope);
  crypto::Key32 initial{};
  if (auto bytes = Base64URLDecode(key_.secret); bytes && bytes->size() == initial.size()) {
    initial = ToKey32(*bytes);  // ParseKey has checked the size.
  }
  const crypto::Key32 scope_secret = SecretFor(scope, initial, GroupOf(groups, scope_joined));
  space::View view;
  {
    record::Record root;
    root.version = 0;
    root.kind = std::string(record::kKindFolder);
    root.path = scope;
    view.root.record = store::MakeStored(std::move(root));
    view.root.plain = std::make_shared<const record::Plain>();
    view.root.secret = scope_secret;
  }
  view.keys.emplace(scope_joined, scope_secret);
  view.identities.emplace(scope_joined, "");
  view.folders.emplace("", "");

  // The registered folders by joined identity path, for one hashed lookup per record: the
  // folder's secret and item, and whether the previous view sealed the folder's items under the
  // same secret (asked once per folder).
  struct Registered {
    crypto::Key32 secret;
    const Item* item;
    std::optional<bool> previous_same;
  };
  std::unordered_map<std::string, Registered> registered;
  registered.emplace(scope_joined, Registered{scope_secret, &view.root, std::nullopt});

  // 4. The walk.
  for (const Walked& walked : walk) {
    const store::RecordRef* ref = walked.ref;
    const record::Record& r = (*ref)->record;
    const std::vector<std::string>& path = record::Elements(r.path);
    const bool folder = !walked.file;
    if (!record::IsPrefix(scope, path)) continue;
    if (r.action == record::kActionDelete || r.unlinked) continue;
    if (folder && path.size() == scope.size()) continue;  // The scope folder's own record.
    const std::string parent_identity = JoinFirst(path, folder ? path.size() - 1 : path.size());
    auto found = registered.find(parent_identity);
    if (found == registered.end()) continue;
    Registered& parent_entry = found->second;
    const Item* parent = parent_entry.item;
    const crypto::Key32 parent_secret = parent_entry.secret;

    // 5. The plaintext: reused when the record and the secret it was sealed under are unchanged.
    std::shared_ptr<const record::Plain> plain;
    if (previous != nullptr) {
      auto old = previous->items.find(r.id);
      if (old != previous->items.end() && old->second.rec().signature == r.signature) {
        if (!parent_entry.previous_same) {
          auto old_key = previous->keys.find(parent_identity);
          parent_entry.previous_same =
              old_key != previous->keys.end() && old_key->second == parent_secret;
        }
        if (*parent_entry.previous_same) plain = old->second.plain;
      }
    }
    const bool fresh = plain == nullptr;
    if (fresh) {
      auto opened = record::Decrypt(r, parent_secret);
      if (!opened) return Fail(DecryptionError(r.id));
      plain = std::make_shared<const record::Plain>(std::move(*opened));
      ++counted.decrypted;
    } else {
      ++counted.reused;
    }
    // 6. The name, reused or not; 7. its commitment, checked when decrypted.
    const std::string& name = plain->entry.name;
    if (!ValidName(name)) return Fail("invalid decrypted file name");
    if (fresh && record::nameTag(parent_secret, name) != r.name_tag) {
      return Fail("encrypted directory name commitment mismatch");
    }

    // 8. The item.
    Item item;
    item.record = *ref;
    item.plain = std::move(plain);
    item.parent = parent->path;
    item.path = parent->path.empty() ? name : parent->path + "/" + name;

    // 9. A folder's secret, under its identity path.
    if (folder) {
      auto folder_key = Base64URLDecode(item.plain->folder_key);
      if (!folder_key || folder_key->size() != crypto::Key32{}.size()) {
        return Fail("invalid encrypted folder key");
      }
      const std::string joined = record::JoinPath(path);
      const crypto::Key32 secret = SecretFor(path, ToKey32(*folder_key), GroupOf(groups, joined));
      item.secret = secret;
      view.keys.insert_or_assign(joined, secret);
      view.identities.insert_or_assign(joined, r.id);
      view.folders.insert_or_assign(item.path, r.id);
      const Item* stored = &view.items.insert_or_assign(r.id, std::move(item)).first->second;
      registered.insert_or_assign(joined, Registered{secret, stored, std::nullopt});
      continue;
    }
    // 10.
    view.items.insert_or_assign(r.id, std::move(item));
  }
  if (stats != nullptr) *stats = counted;
  return view;
}

// ---- The snapshot -----------------------------------------------------------------------------

Task<Result<std::shared_ptr<const NamespaceSnapshot>>> Client::Namespace(Context ctx,
                                                                         bool refresh) {
  if (refresh) {
    if (auto refreshed = co_await Refresh(ctx); !refreshed) co_return Fail(refreshed.error());
  }
  if (auto live = ctx.Check(); !live) co_return Fail(live.error());
  store::Store* store = &peer_.store();
  const record::Capability* capability = &key_.capability;
  auto allowed = co_await RunBlocking(peer_.blocking(), [store, capability] {
    return store->Authorized(*capability, record::kRead);
  });
  if (!allowed) co_return Fail(allowed.error());

  auto guard = co_await view_mu_.Lock(ctx);
  if (!guard) co_return Fail(guard.error());
  const std::shared_ptr<const NamespaceSnapshot> cached = view_cache_;
  // The revision check, and on a change the records, the decode, the children and the totals:
  // one trip to the blocking pool, never work on an I/O thread. The work captures plain pointers
  // only (the cached snapshot stays alive in this frame); null means the cache is current.
  const NamespaceSnapshot* previous = cached.get();
  auto built = co_await RunBlocking(
      peer_.blocking(),
      [this, store, previous]() -> Result<std::shared_ptr<const NamespaceSnapshot>> {
        if (previous != nullptr && previous->revision == store->Revision()) {
          return std::shared_ptr<const NamespaceSnapshot>();
        }
        store::Store::FilesystemSnapshot taken = store->filesystemSnapshot(Space());
        DecodeStats stats;
        auto view = DecodeView(taken.heads, previous ? &previous->view : nullptr, &stats);
        view_decodes_.fetch_add(1);
        if (!view) return Fail(view.error());
        view->generation = taken.generation;
        return BuildSnapshot(taken.revision, std::move(*view), stats.decrypted);
      });
  if (!built) co_return Fail(built.error());
  if (*built == nullptr) co_return cached;
  view_cache_ = *built;
  co_return std::move(*built);
}

Task<Result<space::View>> Client::View(Context ctx, bool refresh) {
  auto snapshot = co_await Namespace(std::move(ctx), refresh);
  if (!snapshot) co_return Fail(snapshot.error());
  co_return CloneView((*snapshot)->view);
}

}  // namespace qtb::space
