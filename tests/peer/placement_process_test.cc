// What placement is computed from, between qtb-testpeer processes on 127.0.0.1 (relays off, no
// LAN discovery): the storage offers peers learn from each other, and the placement catalog a
// follower fetches from a coordinator, keeps on disk and reuses after a restart.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "http/client.h"
#include "mesh/peer/wire/catalog.h"
#include "mesh/peer/wire/offer.h"
#include "mesh/store/testing/test_dir.h"
#include "runtime/runtime.h"
#include "runtime/testing/block_on.h"
#include "tests/peer/testing/test_peer.h"
#include "tests/process/child_process.h"

namespace qtb {
namespace {

using qtb::testing::BoundedBlockOn;

using store::testdir::ReadAll;
using store::testdir::TestDir;
using store::testdir::WriteAll;
using testing::Eventually;
using testing::RunCommand;
using testing::StartTestPeer;
using testing::TestPeer;

// A short background cycle, so that a few cycles take a second or two.
constexpr const char* kInterval = "200ms";
// The stored size of each fixture chunk, and its plaintext: less the nonce and tag.
constexpr std::int64_t kFixtureChunk = 1028;
constexpr std::int64_t kFixturePlain = kFixtureChunk - 28;

// GET "/storage" with each offer's text as served, for the independent signature check.
struct RawListing {
  std::vector<json::Raw> known;
  json::Raw offer;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("known", self.known);
    v("offer", self.offer);
  }
};

class PlacementProcess : public ::testing::Test {
 protected:
  Result<http::ClientResponse> Call(std::string method, std::string url, std::string body = "") {
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    // The policy route takes JSON only (a browser's plain-text form post must not reach it).
    if (!body.empty()) request.headers.Set("Content-Type", "application/json");
    request.body = std::move(body);
    return BoundedBlockOn(rt_.executor(), client_->Do(Context(), std::move(request)));
  }
  std::optional<RawListing> Storage(const TestPeer& peer) {
    auto answer = Call("GET", peer.url() + "/api/mesh/v2/storage");
    if (!answer || answer->status != 200) return std::nullopt;
    auto listing = json::Read<RawListing>(answer->body);
    if (!listing) return std::nullopt;
    return std::move(*listing);
  }
  // Polls pred at a pace a peer's routes can bear.
  template <class P>
  static bool Within(std::chrono::seconds limit, P pred) {
    return Eventually(
        [&] {
          if (pred()) return true;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          return false;
        },
        limit);
  }
  // One line per file from the Python check of offers' signatures.
  std::string CrossCheckOffers(const std::vector<std::string>& texts) {
    std::string args;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const std::string path = dir_ / ("offer-" + std::to_string(i) + ".json");
      WriteAll(path, texts[i]);
      args += " " + path;
    }
    return RunCommand(std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                      "/lib/mesh/peer/testdata/info_crosscheck.py" + args);
  }

  TestDir dir_;
  Runtime rt_{Runtime::Options{2, 2}};
  std::shared_ptr<http::Client> client_ = http::Client::Make(rt_.executor(), {}).value();
};

TEST_F(PlacementProcess, PeersSeededInARingEachListTheOtherThreeOffers) {
  constexpr int kPeers = 4;
  auto ports = testing::FreePorts(kPeers);
  ASSERT_TRUE(ports) << ports.error().message;
  auto url = [&](int i) { return "http://127.0.0.1:" + std::to_string((*ports)[i % kPeers]); };
  // Each peer knows only the next one; the last is started first, so that most first probes
  // find their seed listening.
  std::vector<TestPeer> peers(kPeers);
  for (int i = kPeers - 1; i >= 0; --i) {
    auto started = StartTestPeer({"--root", dir_ / ("peer" + std::to_string(i)), "--listen",
                                  "127.0.0.1:" + std::to_string((*ports)[i]), "--peers", url(i + 1),
                                  "--network-mode", "disabled", "--run", "--interval", kInterval});
    ASSERT_TRUE(started) << started.error().message;
    peers[i] = std::move(*started);
  }
  std::set<std::string> ids;
  for (const auto& p : peers) ids.insert(p.id);
  ASSERT_EQ(ids.size(), 4u);

  // Every peer lists exactly the other three, each offer valid and made by the peer it names.
  auto complete = [&](const RawListing& listing, const TestPeer& self) {
    std::set<std::string> seen;
    for (const auto& raw : listing.known) {
      auto offer = json::Read<peer::StorageOffer>(raw.text);
      if (!offer || !peer::Valid(*offer) || offer->id == self.id || !ids.contains(offer->id)) {
        return false;
      }
      auto owner = std::find_if(peers.begin(), peers.end(),
                                [&](const TestPeer& p) { return p.id == offer->id; });
      if (offer->url != owner->url()) return false;
      seen.insert(offer->id);
    }
    return listing.known.size() == 3 && seen.size() == 3;
  };
  std::vector<std::string> texts;
  for (const auto& p : peers) {
    SCOPED_TRACE(p.url());
    std::optional<RawListing> listing;
    EXPECT_TRUE(Within(std::chrono::seconds(120), [&] {
      listing = Storage(p);
      return listing && complete(*listing, p);
    })) << (listing ? json::Write(listing->known) : "no answer");
    if (!listing) continue;
    auto own = json::Read<peer::StorageOffer>(listing->offer.text);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->id, p.id);
    EXPECT_TRUE(peer::Valid(*own));
    texts.push_back(listing->offer.text);
    for (const auto& raw : listing->known) texts.push_back(raw.text);
  }
  std::string all_ok;
  for (std::size_t i = 0; i < texts.size(); ++i) all_ok += "ok\n";
  EXPECT_EQ(CrossCheckOffers(texts), all_ok);
  for (auto& p : peers) EXPECT_EQ(p.process->Stop(), 0);
}

TEST_F(PlacementProcess, FollowerStoresItsWorkspaceFromTheCatalogAndAsksWithItsStateAfterRestart) {
  constexpr int kFiles = 2500;
  // The coordinator signs and applies its whole fixture before it listens: under a sanitizer on
  // a busy machine that takes more than the usual start-up wait (a bound against hangs only).
  constexpr std::chrono::milliseconds kFixtureStart = std::chrono::minutes(2);
  const std::string coordinator_log = dir_ / "coordinator.log";
  auto coordinator =
      StartTestPeer({"--root", dir_ / "coordinator", "--network-mode", "disabled",
                     "--catalog-fixture", std::to_string(kFiles), "--request-log", coordinator_log},
                    "", kFixtureStart);
  ASSERT_TRUE(coordinator) << coordinator.error().message;
  // The fixture's one space, from a probe of the catalog's state and generations.
  auto probe = Call("GET", coordinator->url() + std::string(peer::kCatalogRoute) +
                               "?after=" + std::string(64, 'f') + "&limit=1");
  ASSERT_TRUE(probe && probe->status == 200);
  auto head = peer::DecodePage(probe->body);
  ASSERT_TRUE(head);
  ASSERT_EQ(head->page.generations.size(), 1u);
  const std::string space = head->page.generations.begin()->first;
  const std::string state = head->page.state;

  const std::vector<std::string> follower_args = {
      "--root",         dir_ / "follower",
      "--authority",    dir_ / "coordinator/authority.json",
      "--peers",        coordinator->url(),
      "--network-mode", "disabled",
      "--durable",      "--run",
      "--interval",     kInterval};
  auto follower = StartTestPeer(follower_args);
  ASSERT_TRUE(follower) << follower.error().message;
  auto posted = Call(
      "POST", follower->url() + "/api/mesh/v2/policy",
      R"({"mode":"balanced","workspaces":[{"space":")" + space + R"(","scope":[]}],"replicas":2})");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200) << posted->body;

  // The records replicate, the follower fetches the three pages and merges them; its offer then
  // counts the plaintext of every fixture record's chunk as its workspace.
  const std::string catalog_file = dir_ / ("follower/" + std::string(peer::kCatalogFile));
  const std::string check = std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                            "/lib/mesh/peer/testdata/catalog_crosscheck.py " + catalog_file;
  std::optional<peer::StorageOffer> offer;
  EXPECT_TRUE(Within(std::chrono::seconds(120),
                     [&] {
                       auto listing = Storage(*follower);
                       if (listing) {
                         if (auto read = json::Read<peer::StorageOffer>(listing->offer.text))
                           offer = *read;
                       }
                       return offer && offer->workspace_bytes == kFiles * kFixturePlain &&
                              RunCommand(check) == "ok 3 2500\n";
                     }))
      << (offer ? json::Write(*offer) : "no offer") << "\n"
      << RunCommand(check);
  ASSERT_TRUE(offer);
  EXPECT_TRUE(peer::Valid(*offer));
  EXPECT_EQ(offer->workspace_bytes, kFiles * kFixturePlain);
  EXPECT_EQ(offer->members, 1);
  auto pages = peer::ReadCatalogPages(ReadAll(catalog_file));
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages.begin()->first, coordinator->id);
  EXPECT_EQ(pages.begin()->second.front().page.state, state);

  // Restarted, the follower asks with the state of the pages it kept and is answered
  // "unchanged": one small page, and no walk of the catalog follows.
  EXPECT_EQ(follower->process->Stop(), 0);
  const std::size_t before = ReadAll(coordinator_log).size();
  follower = StartTestPeer(follower_args);
  ASSERT_TRUE(follower) << follower.error().message;
  // Log lines: remote, method, target, status, request and answer bytes, network target.
  const std::string asked = " GET " + std::string(peer::kCatalogRoute) + "?state=" + state;
  auto since_restart = [&] { return ReadAll(coordinator_log).substr(before); };
  EXPECT_TRUE(Within(std::chrono::seconds(60), [&] {
    return since_restart().find(asked + " 200 ") != std::string::npos;
  })) << since_restart();
  EXPECT_EQ(follower->process->Stop(), 0);
  const std::string log = since_restart();
  EXPECT_EQ(log.find(std::string(peer::kCatalogRoute) + "?after="), std::string::npos) << log;
  EXPECT_EQ(log.find(std::string(peer::kCatalogRoute) + " "), std::string::npos) << log;
  auto unchanged =
      Call("GET", coordinator->url() + std::string(peer::kCatalogRoute) + "?state=" + state);
  ASSERT_TRUE(unchanged && unchanged->status == 200);
  auto page = peer::DecodePage(unchanged->body);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->page.unchanged);
  EXPECT_TRUE(page->page.entries.empty());
  // The follower got this same page: the one signed answer to that state.
  const std::string size = " 200 0 " + std::to_string(unchanged->body.size()) + " ";
  EXPECT_NE(log.find(asked + size), std::string::npos) << log;
  EXPECT_EQ(coordinator->process->Stop(), 0);
}

}  // namespace
}  // namespace qtb
