// The route table of the local API behind the space stage (LocalAPI::Handle), with the read
// routes of files and folders (tree, folder listing, item lookups, URI resolution, the name
// check), folder creation and the account object; the routes that change a space are in
// write_routes.h, the uploads and downloads in transfer.h.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "crypto/crypto.h"
#include "mesh/api/body.h"
#include "mesh/api/local_api.h"
#include "mesh/api/route_table.h"
#include "mesh/api/transfer.h"
#include "mesh/api/write_routes.h"
#include "mesh/peer/http/response.h"
#include "mesh/record/key.h"
#include "mesh/space/listing.h"
#include "mesh/space/namespace.h"

namespace qtb::api {

namespace {

using Clock = std::chrono::steady_clock;
using Snapshot = std::shared_ptr<const space::NamespaceSnapshot>;

// The tree object with the two keys the route adds, in byte order.
struct TreeAnswer {
  // Borrowed: the tree has to live until json::Write has returned, which Tree ensures by keeping
  // it in a local.
  const space::TreeObject* tree;
  std::uint64_t generation = 0;
  // The calls to v set the order of the keys in the answer, so a new key has to be put in at its
  // sorted place.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("files", self.tree->files);
    v("filesystem_protocol", kFilesystemProtocol);
    v("folders", self.tree->folders);
    v("generation", self.generation);
    v("total_files", self.tree->total_files);
    v("total_size", self.tree->total_size);
  }
  static constexpr std::int64_t kFilesystemProtocol = 3;
};

// The folder listing with "peer_count".
struct BrowseAnswer {
  // Borrowed from the local listing in Browse, which outlives the writing of the answer.
  const space::FolderListing* listing;
  std::int64_t peer_count = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("breadcrumbs", self.listing->breadcrumbs);
    v("file_count", self.listing->file_count);
    v("files", self.listing->files);
    v("folders", self.listing->folders);
    v("mesh", self.listing->mesh);
    v("name", self.listing->name);
    v("parent", self.listing->parent);
    v("path", self.listing->path);
    v("peer_count", self.peer_count);
    v("size", self.listing->size);
  }
};

// ItemLookup fills this by position. All four members are strings, so a change of their order
// would compile and mix up the values.
struct FolderAnswer {
  std::string id, name, parent, path;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("name", self.name);
    v("parent", self.parent);
    v("path", self.path);
  }
};

struct ExistsAnswer {
  bool exists = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("exists", self.exists);
  }
};

struct ResolvedFile {
  // Resolve names the members it sets and leaves kind at its default; the names there have to
  // follow the order of declaration here.
  std::string download, id, kind = "file", path, uri;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("download", self.download);
    v("id", self.id);
    v("kind", self.kind);
    v("path", self.path);
    v("uri", self.uri);
  }
};

struct ResolvedFolder {
  std::string kind = "folder", path, uri;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("kind", self.kind);
    v("path", self.path);
    v("uri", self.uri);
  }
};

// The bodies.
struct FolderCreateBody {
  std::string path;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("path", self.path);
  }
};

// Filled by position in FolderCreate, the ID first.
struct CreatedFolder {
  std::string id, path;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
    v("path", self.path);
  }
};

template <class T>
http::Response Ok(const T& value) {
  return peer::JsonAnswer(200, json::Write(value));
}

// A missing parameter and an empty one both come back as "", so the routes can't tell them apart.
std::string Query(const http::Request& request, std::string_view name) {
  return peer::QueryValue(request.query, name).value_or("");
}

// Not a coroutine itself: it hands on the client's task, which the caller awaits while r is still
// alive.
Task<Result<Snapshot>> TakeSnapshot(RouteRequest& r) {
  // The space stage has just refreshed.
  return r.client->Namespace(r.request.ctx, false);
}

// Answers a conditional GET: the tag is worked out from the snapshot first, and the tree is built
// and written only if the caller's copy has a different tag.
Task<Result<http::Response>> Tree(const LocalAPI& api, RouteRequest& r) {
  const auto started = Clock::now();
  auto snapshot = co_await TakeSnapshot(r);
  if (!snapshot) co_return Fail(snapshot.error());
  http::Response answer;
  // Added before the tag is compared, so a 304 carries the timing too. It covers the wait for the
  // snapshot, not the building of the tree.
  answer.headers.Add("Server-Timing", TimingEntry("index", started));
  const std::string tag = EntityTag(api.instance(), r.client->key(), (*snapshot)->revision);
  answer.headers.Add("ETag", tag);
  // A match ends the route with the tag and no body, which spares both the walk over the view and
  // the JSON.
  if (NoneMatch(r.request.headers.Get("If-None-Match"), tag)) {
    answer.status = 304;
    co_return answer;
  }
  const space::TreeObject tree = space::Tree(*r.client, (*snapshot)->view);
  http::Response json =
      peer::JsonAnswer(200, json::Write(TreeAnswer{&tree, (*snapshot)->view.generation}));
  // The JSON answer's headers are added to the ones already set; replacing the whole answer with
  // it would lose the ETag and the timing.
  for (const auto& [name, value] : json.headers.fields()) answer.headers.Add(name, value);
  answer.body = std::move(json.body);
  co_return answer;
}

Task<Result<http::Response>> Browse(const LocalAPI& api, RouteRequest& r) {
  const auto started = Clock::now();
  auto snapshot = co_await TakeSnapshot(r);
  if (!snapshot) co_return Fail(snapshot.error());
  // Taken here so that the peer discovery and the listing below don't count towards the index
  // time.
  const std::string timing = TimingEntry("index", started);
  // Both the folder check and the listing use the normalised path, so two spellings of one folder
  // give the same answer.
  auto path = space::Normalize(Query(r.request, "path"));
  if (!path) co_return Fail(path.error());
  // Checked before the discovery, so a request for an unknown folder fails without waiting for
  // peers.
  if (!(*snapshot)->view.Folder(*path)) co_return Fail("folder not found");
  // Just the number of peers is used, as "peer_count".
  const auto peers = co_await api.peer().DiscoverWith(r.request.ctx, false);
  const space::FolderListing listing = space::Browse(*r.client, **snapshot, *path);
  http::Response answer = Ok(BrowseAnswer{&listing, static_cast<std::int64_t>(peers.size())});
  answer.headers.Add("Server-Timing", timing);
  co_return answer;
}

// Serves the lookups of both files and folders. The item points into the snapshot, which therefore
// has to stay in this frame until the answer is written.
Task<Result<http::Response>> ItemLookup(RouteRequest& r, const std::string& id) {
  auto snapshot = co_await TakeSnapshot(r);
  if (!snapshot) co_return Fail(snapshot.error());
  // The path's prefix decides which kind is wanted, so a file's ID asked for under "/api/folders/"
  // ends as "folder not found".
  const bool folder = r.request.decoded_path.starts_with("/api/folders/");
  // The route table gives an empty identifier for "/api/files/"; it counts as not found without a
  // lookup.
  const space::Item* item = id.empty() ? nullptr : (*snapshot)->view.Find(id);
  const std::string_view kind = folder ? record::kKindFolder : record::kKindFile;
  // The root is refused even where its kind fits, so it can't be looked up by ID.
  if (!item || item->root() || item->rec().kind != kind) {
    co_return Fail(folder ? "folder not found" : "file not found");
  }
  if (!folder) co_return Ok(space::File(*r.client, *item));
  co_return Ok(FolderAnswer{item->id(), item->entry().name, item->parent, item->path});
}

Task<Result<http::Response>> Exists(RouteRequest& r) {
  auto snapshot = co_await TakeSnapshot(r);
  if (!snapshot) co_return Fail(snapshot.error());
  // The folder as sent, not normalised: the console asks with display paths.
  const std::string folder = Query(r.request, "folder");
  const std::string name = Query(r.request, "name");
  ExistsAnswer answer;
  for (const space::Item* child : (*snapshot)->Children(folder)) {
    // The parent is compared once more with the folder as sent, so a child counts only if both
    // strings are identical. Its kind is not looked at: a folder with the name makes the answer
    // true as well.
    if (child->parent == folder && child->entry().name == name) {
      answer.exists = true;
      break;
    }
  }
  co_return Ok(answer);
}

// Tries the target as a file ID, then as a file's path, then as a folder's path. A file therefore
// wins over a folder with the same path.
Task<Result<http::Response>> Resolve(RouteRequest& r) {
  std::string normal;
  // The URI is read against the client's own space, and a refused one fails before a snapshot is
  // asked for.
  auto target = ResolveTarget(Query(r.request, "uri"), r.client->Space(), &normal);
  if (!target) co_return Fail(target.error());
  auto snapshot = co_await TakeSnapshot(r);
  if (!snapshot) co_return Fail(snapshot.error());
  const space::View& view = (*snapshot)->view;
  const space::Item* file = nullptr;
  constexpr std::string_view kFileForm = "@file/";
  // For "@file/abc" the ID looked up is "abc". An unknown ID or one of a folder leaves file null,
  // and the whole target is then tried as a path, so a file whose path really begins with "@file/"
  // can still be found.
  if (target->starts_with(kFileForm)) {
    const std::string_view id = std::string_view(*target).substr(kFileForm.size());
    const space::Item* item = id.empty() ? nullptr : view.Find(id);
    if (item && item->rec().kind == record::kKindFile) file = item;
  }
  if (!file) {
    // A scan over all the view's items that stops at the first file with exactly this path; the
    // cost grows with the size of the space.
    for (const auto& [id, item] : view.items) {
      if (item.rec().kind == record::kKindFile && item.path == *target) {
        file = &item;
        break;
      }
    }
  }
  if (file) {
    const space::FileObject object = space::File(*r.client, *file);
    // The download link is built from the ID rather than the path, so it is the same for both
    // forms of the URI.
    co_return Ok(ResolvedFile{.download = "/api/files/" + file->id() + "/download",
                              .id = file->id(),
                              .path = file->path,
                              .uri = object.uri});
  }
  if (view.Folder(*target)) {
    // Both strings can be moved since nothing reads them after this. The URI given back is the
    // normal form, not the text that was sent.
    co_return Ok(ResolvedFolder{.path = std::move(*target), .uri = std::move(normal)});
  }
  // The same message that ResolveTarget gives for a bad URI, so the caller sees one answer for a
  // malformed URI and for a missing item.
  co_return Fail("URI not found");
}

Task<Result<http::Response>> FolderCreate(RouteRequest& r) {
  FolderCreateBody body;
  if (auto decoded = co_await DecodeBody(r.request, body); !decoded)
    co_return Fail(decoded.error());
  // The body's path is passed on unchanged, and the client's failure becomes the route's failure.
  auto folder = co_await r.client->Mkdir(r.request.ctx, body.path);
  if (!folder) co_return Fail(folder.error());
  // The path as it was sent: the console matches its own request with it.
  co_return Ok(CreatedFolder{folder->id(), std::move(body.path)});
}

Task<Result<http::Response>> AccountRoute(const LocalAPI& api, RouteRequest& r) {
  // A copy, because the hints and the filesystem set below are meant for this answer and must not
  // change the client's own key.
  record::Key key = r.client->key();
  // The node's current peers first, then the key's own hints.
  std::vector<std::string> hints = co_await api.peer().Bootstrap(r.request.ctx);
  hints.insert(hints.end(), key.hints.begin(), key.hints.end());
  // Cleaned after the two lists are joined, so the rules of cleanHints apply to the joined list
  // and not to each part.
  key.hints = record::cleanHints(hints);
  const auto spec = r.client->Spec();
  // Without a spec the field is emptied, even if the key came with one.
  key.filesystem = spec ? json::Raw{json::Write(*spec)} : json::Raw{};
  Account account = api.AccountOf(*r.client, key);
  const auto peers = co_await api.peer().DiscoverWith(r.request.ctx, false);
  account.peer_count = static_cast<std::int64_t>(peers.size());
  co_return Ok(account);
}

}  // namespace

// Gives a Server-Timing entry in milliseconds with three decimals: 1234 microseconds under the
// name "index" become "index;dur=1.234".
std::string TimingEntry(std::string_view name, std::chrono::steady_clock::time_point started) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  char value[64];
  // The name is printed with its length because a string_view need not end in a zero byte. The
  // text is cut at 63 characters, so names should be short.
  std::snprintf(value, sizeof value, "%.*s;dur=%.3f", static_cast<int>(name.size()), name.data(),
                static_cast<double>(micros) / 1000.0);
  return value;
}

// The tag changes with the instance, the key or the revision, so a copy held for another key or
// from another instance does not match. The encoded key goes through the digest and does not
// appear in the header itself. The quotes are part of the result, as NoneMatch expects.
std::string EntityTag(std::string_view instance, const record::Key& key, std::uint64_t revision) {
  std::string text(instance);
  text.push_back(':');
  text += record::Encode(key);
  text.push_back(':');
  text += std::to_string(revision);
  return "\"" + crypto::digest(std::string_view(text)) + "\"";
}

// Takes the request by value: most handlers get a reference to it, and this frame keeps it alive
// until they have finished.
Task<Result<http::Response>> LocalAPI::Handle(RouteRequest r) {
  // The method has to fit as well as the path, so a known path with a wrong method also ends as
  // "API route not found". The match stays in this frame because the handlers below borrow its
  // identifier.
  auto match = MatchRoute(r.request.method, r.request.decoded_path);
  if (!match) co_return Fail("API route not found");
  switch (match->row->name) {
    case RouteName::kAccount:
      co_return co_await AccountRoute(*this, r);
    case RouteName::kTree:
      co_return co_await Tree(*this, r);
    case RouteName::kBrowse:
      co_return co_await Browse(*this, r);
    case RouteName::kItemLookup:
      co_return co_await ItemLookup(r, match->identifier);
    case RouteName::kResolve:
      co_return co_await Resolve(r);
    case RouteName::kExists:
      co_return co_await Exists(r);
    case RouteName::kFolderCreate:
      co_return co_await FolderCreate(r);
    case RouteName::kFilesystemOperation:
      co_return co_await FilesystemOperationRoute(r);
    case RouteName::kFileCopy:
      co_return co_await FileCopy(r, match->identifier);
    case RouteName::kFileChange:
      co_return co_await FileChange(r, match->identifier);
    case RouteName::kFolderRename:
      co_return co_await FolderRename(r);
    case RouteName::kFolderRemove:
      co_return co_await FolderRemove(r);
    case RouteName::kFolderCopy:
      co_return co_await FolderCopy(r);
    case RouteName::kShare:
      co_return co_await ShareFolder(r);
    case RouteName::kSharedKeys:
      co_return co_await SharedKeys(r);
    case RouteName::kRevoke:
      co_return co_await RevokeKey(r, match->identifier);
    case RouteName::kHostPassThrough:
      // This handler and the next three take the request over; nothing here reads r after the
      // move.
      co_return co_await HostPassThrough(std::move(r));
    case RouteName::kRelease:
      co_return co_await Release(std::move(r));
    case RouteName::kStorage:
      // Storage and usage share one handler, and the flag tells it which of the two rows was
      // reached.
      co_return co_await Storage(std::move(r), false);
    case RouteName::kUsage:
      co_return co_await Storage(std::move(r), true);
    case RouteName::kHealth:
      co_return co_await HealthAnswer();
    case RouteName::kMetricsSink:
      // Returned without co_await because it gives its answer directly, not as a task.
      co_return MetricsSink();
    case RouteName::kUpload:
      co_return co_await UploadRoute(*this, r);
    case RouteName::kUploadPath:
      co_return co_await UploadPathRoute(*this, r);
    case RouteName::kContent:
      co_return co_await ContentRoute(*this, r, match->identifier);
    case RouteName::kDownload:
      co_return co_await DownloadRoute(*this, r, match->identifier);
    case RouteName::kReplicate:
      co_return co_await ReplicateRoute(*this, r, match->identifier);
  }
  // Every row has its case above (the compiler names one that lacks it).
  co_return Fail("API route not found");
}

}  // namespace qtb::api
