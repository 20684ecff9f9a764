// The placement catalog: serving this coordinator's catalog in signed pages, fetching and checking
// the authority's catalogs, merging them, and keeping the pages in "placement-catalog.json".

#include "mesh/peer/wire/catalog.h"

#include <algorithm>
#include <charconv>
#include <set>
#include <utility>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/wire/query.h"

namespace qtb::peer {
namespace {

// Non-durable nodes fetch the catalog at most this often.
constexpr Duration kRefreshSpacing = std::chrono::seconds(300);
// Beyond every record hash: a probe with it as "after" gets the state and the generations only.
const std::string kStateCursor(64, 'f');

// VerifyPlacement returns the first two with kPermission and the third with kUnavailable; a page
// that does not decode is also reported as a bad signature.
constexpr std::string_view kBadSignature = "invalid coordinator placement signature";
constexpr std::string_view kNotCertified = "placement authority is not owner-certified";
constexpr std::string_view kUnavailable = "placement references unavailable signed file history";

// The records of one space in a table keyed "<space>:<record id>".
void EraseSpace(std::map<std::string, store::RecordRef>& table, const std::string& space) {
  // ';' follows ':', so this bounds exactly the keys of the space.
  table.erase(table.lower_bound(space + ":"), table.lower_bound(space + ";"));
}

}  // namespace

// ---- The coordinator's side ---------------------------------------------------------------------

std::shared_ptr<const CatalogSnapshot> Peer::PlacementCatalog() {
  // The store revision is the cache key, so a snapshot serves for as long as the store stays at
  // the revision it was asked for.
  return catalog_cache_.Get(store_->Revision(), [this] { return BuildCatalog(); });
}

std::shared_ptr<const CatalogSnapshot> Peer::BuildCatalog() {
  // Stays empty on a node without a coordinator; the test below then admits no space and the
  // catalog comes out empty.
  const std::string own = coordinator_ ? json::Write(coordinator_->Descriptor()) : std::string();
  auto snapshot = std::make_shared<CatalogSnapshot>();
  // Everything is read through one view, so generations, heads and folders belong to the same
  // revision. The string views in own_spaces point into the view's map and must not outlive this
  // callback.
  store_->WithRead([&](const store::Store::ReadView& view) {
    snapshot->revision = view.revision();
    const auto& canonical = view.canonical();
    // Only spaces certified to this coordinator's own authority: a page carrying another
    // authority's certificate is refused whole by every node that trusts this one.
    std::set<std::string_view> own_spaces;
    for (const auto& [space, state] : canonical) {
      if (state.generation > 0 && !own.empty() && json::Write(state.spec.descriptor) == own) {
        // The generation is listed even if the space turns out to have no visible file, so that a
        // reader learns that it is now empty.
        snapshot->generations[space] = state.generation;
        own_spaces.insert(space);
      }
    }
    const store::FolderHeads folders = view.folderHeads();
    const auto& records = view.records();
    for (const auto& [key, hash] : view.heads()) {
      auto found = records.find(hash);
      if (found == records.end()) continue;
      const record::Record& r = found->second->record;
      // Only live files are placed: other kinds of record, deletions and unlinked files are left
      // out, and VerifyPlacement refuses an entry that breaks this rule.
      if (r.kind != record::kKindFile || r.action == record::kActionDelete || r.unlinked) continue;
      const std::string& space = found->second->space();
      if (!own_spaces.contains(space) || !store::visiblePath(folders, r)) continue;
      const store::CanonicalState& state = canonical.at(space);
      // One certificate per space is enough, and only spaces with an entry need one. at() above
      // cannot throw, since own_spaces was filled from the same map.
      if (!snapshot->certificates.contains(space)) {
        snapshot->certificates.emplace(space, state.spec);
      }
      snapshot->entries.push_back(PlacementEntry{space, hash});
    }
  });
  // Pages are cut by record hash and the cursor is the last hash sent, so the entries must be in
  // ascending order. The sort also comes before the state is computed from them.
  std::sort(snapshot->entries.begin(), snapshot->entries.end(),
            [](const PlacementEntry& a, const PlacementEntry& b) { return a.record < b.record; });
  snapshot->state = PlacementState(snapshot->entries, snapshot->generations);
  return snapshot;
}

Task<http::Response> Peer::ServePlacement(http::Request request) {
  if (request.method != "GET" || !coordinator_) {
    co_return DetailAnswer(404, "placement requires an approved coordinator");
  }
  std::string after = QueryValue(request.query, "after").value_or("");
  if (!after.empty() && !IsHex32(after)) co_return DetailAnswer(400, "invalid placement cursor");
  std::size_t limit = kMaxCatalogPage;
  // An absent or empty limit keeps the full page size; zero, a negative number or one above
  // kMaxCatalogPage is refused, not clamped.
  if (auto text = QueryValue(request.query, "limit"); text && !text->empty()) {
    auto parsed = ParseDecimal(*text);
    if (!parsed || *parsed < 1 || static_cast<std::uint64_t>(*parsed) > kMaxCatalogPage) {
      co_return DetailAnswer(400, "invalid placement limit");
    }
    limit = static_cast<std::size_t>(*parsed);
  }
  std::string known = QueryValue(request.query, "state").value_or("");
  // Building the snapshot and signing run on the blocking pool. The captured references stay valid
  // because this coroutine's frame waits for the result.
  co_return co_await RunBlocking(*env_.blocking, [this, &after, &known, limit] {
    const auto snapshot = PlacementCatalog();
    PlacementPage page;
    page.node_id = id_;
    page.state = snapshot->state;
    page.generations = snapshot->generations;
    // The short answer is given only at the start of a walk. A request with a cursor gets its
    // slice even when the state matches, since the caller is in the middle of collecting pages.
    if (known == snapshot->state && after.empty()) {
      page.unchanged = true;
    } else {
      CatalogSnapshot::Page slice = snapshot->page(after, limit);
      page.entries.assign(slice.entries.begin(), slice.entries.end());
      page.certificates.reserve(slice.certificates.size());
      for (const auto* spec : slice.certificates) page.certificates.push_back(*spec);
      page.next = std::move(slice.next);
    }
    // Signing comes last, when the other fields are final; a field changed after this would no
    // longer match the signature.
    page.signature = Base64URLEncode(identity_.Sign(json::Canonical(page)));
    return Answer(200, page);
  });
}

// ---- Checking and fetching ---------------------------------------------------------------------

Result<> Peer::VerifyPlacement(const ReceivedPage& received, const record::FilesystemNode& node,
                               const record::FilesystemDescriptor& descriptor) {
  const PlacementPage& page = received.page;
  // The signature is checked over the canonical form of the text as received, not over a new
  // encoding of the decoded page. The key is the node ID itself, already matched to the expected
  // node.
  if (page.version != 1 || page.node_id != node.id || !IsHex32(page.state) ||
      page.entries.size() > kMaxCatalogPage ||
      !crypto::verifyCanonical(page.node_id, json::CanonicalText(received.text), page.signature)) {
    return Fail(Code::kPermission, std::string(kBadSignature));
  }
  const std::string authority = json::Write(descriptor);
  std::set<std::string_view> certified;
  for (const auto& spec : page.certificates) {
    // A certificate must be valid and name exactly this authority; descriptors are compared as
    // written JSON, so a difference in any written field refuses the page.
    if (!record::Validate(spec) || json::Write(spec.descriptor) != authority) {
      return Fail(Code::kPermission, std::string(kNotCertified));
    }
    certified.insert(spec.root.public_key);
  }
  for (const auto& entry : page.entries) {
    auto generation = page.generations.find(entry.space);
    // Each entry needs its space's certificate on this same page and a generation above zero; a
    // certificate seen on an earlier page does not count.
    if (!certified.contains(entry.space) || generation == page.generations.end() ||
        generation->second == 0) {
      return Fail(Code::kUnavailable, std::string(kUnavailable));
    }
    // Entries name records only by hash, so the signed record must already be in this node's
    // store. One that has not arrived yet refuses the whole page as unavailable, and a later
    // refresh can accept it.
    store::RecordRef stored = store_->FindRecord(entry.record);
    if (!stored || stored->space() != entry.space || stored->record.kind != record::kKindFile ||
        stored->record.action == record::kActionDelete || stored->record.unlinked) {
      return Fail(Code::kUnavailable, std::string(kUnavailable));
    }
  }
  return {};
}

namespace {

std::optional<std::string> UrlOf(const std::vector<PeerInfo>& peers, const std::string& id) {
  for (const auto& peer : peers) {
    if (peer.id == id) return peer.url;
  }
  return std::nullopt;
}

}  // namespace

Task<std::optional<std::vector<ReceivedPage>>> Peer::FetchPlacement(
    Context ctx, std::string url, record::FilesystemNode node,
    record::FilesystemDescriptor descriptor, std::vector<ReceivedPage> stored) {
  std::vector<ReceivedPage> walk;
  std::string cursor;
  RoundTripOptions options;
  options.peer_id = node.id;
  // Collects a full walk or nothing: a failed request, a refused page or a walk longer than
  // kMaxCatalogPages gives nullopt, never a partial catalog.
  for (std::size_t n = 0; n < kMaxCatalogPages; ++n) {
    std::string target = url + std::string(kCatalogRoute);
    if (n == 0) {
      // Sending the state of the stored pages lets the node answer "unchanged" instead of sending
      // the entries again.
      if (!stored.empty()) target += "?state=" + QueryEscape(stored.front().page.state);
    } else {
      target += "?after=" + QueryEscape(cursor);
    }
    Result<std::string> body = co_await RequestJSON(ctx, "GET", target, "", options);
    if (!body) co_return std::nullopt;
    auto check = [this, &body, &node, &descriptor]() -> Result<ReceivedPage> {
      auto received = DecodePage(*body);
      if (!received) return Fail(Code::kPermission, std::string(kBadSignature));
      if (auto ok = VerifyPlacement(*received, node, descriptor); !ok) {
        return Fail(std::move(ok.error()));
      }
      return std::move(*received);
    };
    Result<ReceivedPage> received = co_await RunBlocking(*env_.blocking, check);
    if (!received) co_return std::nullopt;
    const PlacementPage& page = received->page;
    if (page.unchanged) {
      // "Unchanged" is accepted only for the state this node really holds; without stored pages
      // there is nothing it could refer to.
      if (!stored.empty() && stored.front().page.state == page.state) co_return stored;
      co_return std::nullopt;
    }
    // The catalog changed between two pages. Pages of different states do not form one catalog, so
    // the walk is dropped.
    if (!walk.empty() && page.state != walk.front().page.state) co_return std::nullopt;
    std::string next = page.next;
    const bool last = next.empty();
    // The cursor must be the last record of its page and must move forward. If a page ends with
    // record 2b.., next has to be 2b.., and the following page's next must sort above it; so a
    // node cannot send the walk round in a circle.
    const bool linked = !last && IsHex32(next) && (cursor.empty() || next > cursor) &&
                        !page.entries.empty() && next == page.entries.back().record;
    walk.push_back(std::move(*received));
    if (last) {
      if (!CompletePlacement(walk)) co_return std::nullopt;
      co_return walk;
    }
    if (!linked) co_return std::nullopt;
    cursor = std::move(next);
  }
  co_return std::nullopt;
}

void Peer::MergePlacement(const record::FilesystemDescriptor& descriptor) {
  CatalogPages pages = catalog_.Pages();
  std::map<std::string, store::RecordRef> records;
  std::map<std::string, std::uint64_t> generations;
  for (const auto& node : descriptor.Nodes()) {
    auto it = pages.find(node.id);
    if (it == pages.end() || !CompletePlacement(it->second)) continue;
    const std::vector<ReceivedPage>& list = it->second;
    bool valid = true;
    // Pages are checked again although fetched ones passed before: these may come from the saved
    // file, and the store or the descriptor may have changed since. One bad page drops that node's
    // whole catalog.
    for (const auto& received : list) {
      if (received.page.state != list.front().page.state ||
          !VerifyPlacement(received, node, descriptor)) {
        valid = false;
        break;
      }
    }
    if (!valid) continue;
    // Per space: its generation in this catalog and its records (none for a listed space
    // without entries).
    std::map<std::string, std::pair<std::uint64_t, std::vector<const PlacementEntry*>>> spaces;
    for (const auto& [space, generation] : list.front().page.generations) {
      spaces[space].first = generation;
    }
    for (const auto& received : list) {
      for (const auto& entry : received.page.entries) spaces[entry.space].second.push_back(&entry);
    }
    for (const auto& [space, gathered] : spaces) {
      auto held = generations.find(space);
      // The highest generation of each space wins, and on a tie the node listed first in the
      // descriptor. With a space at 4 in the first catalog and 5 in the second, the second
      // replaces it; at 5 and 5 the first stays. Generation 0 is never taken.
      if (gathered.first <= (held == generations.end() ? 0 : held->second)) continue;
      // The older catalog's records go first, so that a file missing from the newer generation
      // does not survive the merge. A space listed without entries thus ends up empty.
      EraseSpace(records, space);
      for (const PlacementEntry* entry : gathered.second) {
        store::RecordRef stored = store_->FindRecord(entry->record);
        if (stored) records[store::ItemKey(space, stored->record.id)] = std::move(stored);
      }
      generations[space] = gathered.first;
    }
  }
  catalog_.Install(std::move(records), std::move(generations));
  // The file only spares a full fetch after a restart; a failed write costs nothing else.
  catalog_.Save(pages);
}

// Brings a coordinator's own journal up to date instead of fetching a catalog: it probes the other
// nodes in descriptor order and settles on the first usable answer. True means caught up; false
// sends the caller on to the ordinary fetch.
Task<bool> Peer::RefreshFromAuthority(Context ctx, std::vector<PeerInfo> peers,
                                      record::FilesystemDescriptor descriptor) {
  RoundTripOptions options;
  for (const auto& node : descriptor.Nodes()) {
    if (node.id == id_) continue;
    std::optional<std::string> url = UrlOf(peers, node.id);
    if (!url) continue;
    options.peer_id = node.id;
    Result<std::string> body = co_await RequestJSON(
        ctx, "GET", *url + std::string(kCatalogRoute) + "?after=" + kStateCursor + "&limit=1", "",
        options);
    if (!body) continue;
    // The spaces the probed catalog holds at a higher generation than this node's journal.
    struct Probe {
      std::string state;
      std::vector<std::string> behind;
    };
    auto check = [this, &body, &node, &descriptor]() -> std::optional<Probe> {
      auto received = DecodePage(*body);
      // The probe's cursor lies past the records, so a proper answer has no entries; one that has
      // some is ignored and the next node is tried.
      if (!received || !VerifyPlacement(*received, node, descriptor) ||
          !received->page.entries.empty()) {
        return std::nullopt;
      }
      Probe probe{received->page.state, {}};
      for (const auto& [space, generation] : received->page.generations) {
        if (generation > store_->CanonicalGeneration(space)) probe.behind.push_back(space);
      }
      return probe;
    };
    std::optional<Probe> probe = co_await RunBlocking(*env_.blocking, check);
    if (!probe) continue;
    // This state was already worked through for this node, so no space needs a sync.
    if (catalog_.CaughtUp(node.id, probe->state)) co_return true;
    for (const auto& space : probe->behind) {
      Result<std::uint64_t> synced = co_await coordinator_->Sync(ctx, space);
      // Giving up here leaves the state unnoted, so the next refresh probes and syncs again.
      if (!synced) co_return false;
    }
    catalog_.NoteCaughtUp(node.id, std::move(probe->state));
    co_return true;
  }
  co_return false;
}

Task<void> Peer::RefreshPlacement(Context ctx, std::vector<PeerInfo> peers) {
  std::optional<record::FilesystemDescriptor> descriptor =
      co_await RunBlocking(*env_.blocking, [this] { return TrustedAuthority(); });
  if (!descriptor) co_return;
  if (coordinator_) {
    bool probed = co_await RefreshFromAuthority(ctx, peers, *descriptor);
    if (probed) co_return;
  }
  // The spacing is for non-durable nodes only, and is checked after the coordinator's probe, which
  // it therefore does not hold back.
  if (!config_.durable && !catalog_.BeginRefresh(env_.clock->Now(), kRefreshSpacing)) co_return;
  // Pages loaded from the file count as a change, so they are merged even when no node can be
  // reached.
  bool changed = co_await RunBlocking(*env_.blocking, [this] { return catalog_.LoadOnce(); });
  for (const auto& node : descriptor->Nodes()) {
    if (ctx.Done()) break;
    std::optional<std::string> url = UrlOf(peers, node.id);
    if (!url) continue;
    std::optional<std::vector<ReceivedPage>> fetched =
        co_await FetchPlacement(ctx, *url, node, *descriptor, catalog_.PagesOf(node.id));
    if (!fetched) continue;
    if (catalog_.Keep(node.id, std::move(*fetched))) changed = true;
    // One node's complete catalog is enough for a round, whether or not it brought anything new;
    // later nodes are tried only when the earlier ones failed.
    break;
  }
  if (!changed) co_return;
  co_await RunBlocking(*env_.blocking, [this, &descriptor] { MergePlacement(*descriptor); });
}

}  // namespace qtb::peer
