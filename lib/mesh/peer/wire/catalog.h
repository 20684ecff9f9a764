#pragma once

// The placement catalog: an authority's signed list of the file records whose chunks the mesh
// keeps, one entry per live visible file of every space certified under it, with the spaces'
// certificates and commit generations. Coordinators serve theirs in signed pages; other nodes
// fetch a complete catalog, check every page against their own records and merge the
// coordinators' catalogs, so they can keep a space's chunks while their own metadata lags.
//
// Thread safety: plain values and pure functions; a CatalogSnapshot is immutable once built and
// may be shared by any number of readers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "mesh/record/descriptor.h"

namespace qtb::peer {

inline constexpr std::size_t kMaxCatalogPage = 1024;
// A walk of one coordinator's catalog gives up after this many pages.
inline constexpr std::size_t kMaxCatalogPages = 1000;
inline constexpr std::string_view kCatalogFile = "placement-catalog.json";
inline constexpr std::string_view kCatalogRoute = "/api/mesh/v2/catalog";

struct PlacementEntry {
  std::string space;   // Space ID.
  std::string record;  // Record hash of a visible file record of the space.

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("space", self.space);
    v("record", self.record);
  }
  friend bool operator==(const PlacementEntry&, const PlacementEntry&) = default;
};

// One signed page of a coordinator's catalog.
struct PlacementPage {
  std::int64_t version = 1;
  std::string node_id;                  // The serving coordinator; its key signs the page.
  std::string state;                    // PlacementState of the whole catalog.
  std::vector<PlacementEntry> entries;  // Ascending by record, at most 1024.
  std::vector<record::FilesystemSpec> certificates;  // Of the page's spaces, ascending by space.
  std::map<std::string, std::uint64_t> generations;  // Every space of the catalog, every page.
  std::string next;                                  // Last record, when more entries follow.
  bool unchanged = false;                            // The caller already holds this state.
  std::string signature;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("version", self.version);
    v("node_id", self.node_id);
    v("state", self.state);
    v("entries", self.entries);
    v("certificates", self.certificates);
    v("generations", self.generations);
    v("next", self.next, json::kOmitEmpty);
    v("unchanged", self.unchanged, json::kOmitEmpty);
    v("signature", self.signature);
  }
};

// A page as received: its text (compacted, the signature checked over it) and its decoding.
struct ReceivedPage {
  std::string text;
  PlacementPage page;
};

// Decodes a page's text, bounded; fails on anything but one page object.
Result<ReceivedPage> DecodePage(std::string_view text);

// The digest naming a catalog's content: entries (ascending by record) and generations.
std::string PlacementState(std::span<const PlacementEntry> entries,
                           const std::map<std::string, std::uint64_t>& generations);

// True when the pages form one complete, consistent catalog: the last without "next", none
// "unchanged", one state and one generations table throughout, records strictly ascending across
// pages, every page but the last non-empty with "next" its last record, and the state matching
// the entries.
bool CompletePlacement(const std::vector<ReceivedPage>& pages);

// Coordinator ID to that coordinator's last complete catalog, as kept in "placement-catalog.json".
using CatalogPages = std::map<std::string, std::vector<ReceivedPage>>;
// The file's text, and back; an undecodable file gives an empty table, an undecodable page drops
// its coordinator's list.
std::string WriteCatalogPages(const CatalogPages& pages);
CatalogPages ReadCatalogPages(std::string_view text);

// One coordinator's catalog at one store revision.
struct CatalogSnapshot {
  std::uint64_t revision = 0;
  std::vector<PlacementEntry> entries;  // Ascending by record.
  std::map<std::string, record::FilesystemSpec> certificates;
  std::map<std::string, std::uint64_t> generations;
  std::string state;

  struct Page {
    std::span<const PlacementEntry> entries;                  // A view into the snapshot.
    std::vector<const record::FilesystemSpec*> certificates;  // Ascending by space.
    std::string next;
  };
  // The entries after the record hash "after" ("" for the start), at most limit (at least 1).
  Page page(std::string_view after, std::size_t limit) const;
};

}  // namespace qtb::peer
