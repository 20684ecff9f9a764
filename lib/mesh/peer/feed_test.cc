// The change feed and the inventory delta: serving through the real server on 127.0.0.1.

#include "mesh/peer/wire/feed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/store_testing.h"

namespace qtb::peer {
namespace {

using testing::PeerHarness;
using testing::ServedPeer;

// Status and body: the feed and delta answers are judged by these.
std::string Brief(const Result<http::ClientResponse>& response) {
  if (!response) return "error: " + response.error().message;
  return std::to_string(response->status) + " " + response->body;
}

std::string Detail(int status, const std::string& detail) {
  return std::to_string(status) + " {\"detail\":\"" + detail + "\"}\n";
}

// A hash text made from a number: distinct numbers give distinct, well-formed hashes.
std::string NumberedHash(std::uint64_t n, char first = '0') {
  char tail[17];
  std::snprintf(tail, sizeof tail, "%016llx", static_cast<unsigned long long>(n));
  return std::string(1, first) + std::string(47, '0') + tail;
}

std::string Join(const std::vector<std::string>& parts, const std::string& quote = "") {
  std::string out;
  for (const auto& part : parts) {
    if (!out.empty()) out += ",";
    out += quote + part + quote;
  }
  return out;
}

std::string DeltaBody(const std::vector<std::string>& known, const std::string& after = "") {
  std::string body = "{\"known\":[" + Join(known, "\"") + "]";
  if (!after.empty()) body += ",\"after\":\"" + after + "\"";
  return body + "}";
}

// n first revisions of new files, in one space.
std::vector<record::Record> NewFiles(std::size_t n) {
  auto key = record::NewKey({});
  std::vector<record::Record> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) files.push_back(record::testing::NewFile(key));
  return files;
}

// Puts record files where the peer's store finds them when it opens (no flush per record).
void Seed(const PeerHarness& h, const std::vector<record::Record>& records) {
  for (const auto& r : records) store::testing::PutRecordFile(h.root(), r);
}

// Sends only a request head to the server at url and returns everything it answers until it
// closes: for bodies the server refuses without reading them.
std::string HeadOnlyExchange(const std::string& url, const std::string& head) {
  const auto colon = url.rfind(':');
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return "socket failed";
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size())) {
    char buffer[4096];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  ::close(fd);
  return answer;
}

// The stored JSON of the given hashes, joined.
std::string StoredJson(store::Store& store, const std::vector<std::string>& hashes) {
  std::vector<std::string> texts;
  for (const auto& hash : hashes) texts.push_back(store.FindRecord(hash)->json);
  return Join(texts);
}

TEST(PeerFeed, ServesChangePagesAndRefusesBadQueries) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  store::Store& store = served.peer().store();
  auto files = NewFiles(3);
  ASSERT_TRUE(store.ApplyBatch(files, true));
  const std::string epoch = store.epoch();
  // Arrival order of one batch is clock order; equal clocks: read it back from the store.
  auto all = store.Changes(epoch, 0, 3);
  ASSERT_EQ(all.records.size(), 3u);
  std::vector<std::string> arrivals;
  for (const auto& r : all.records) arrivals.push_back(r->hash);
  auto page = [&](int next, int from, int to, bool reset = false, const std::string& e = "") {
    std::vector<std::string> hashes(arrivals.begin() + from, arrivals.begin() + to);
    return "200 {\"epoch\":\"" + (e.empty() ? epoch : e) +
           "\",\"head\":3,\"next\":" + std::to_string(next) + (reset ? ",\"reset\":true" : "") +
           ",\"records\":[" + StoredJson(store, hashes) + "]}\n";
  };
  const std::string reset = page(0, 0, 0, true);
  const std::string q = "/api/mesh/v2/ledger?epoch=" + epoch;
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      // Limit: absent or empty is 1024, 0 asks for epoch and head only, 1024 is the largest.
      {q, page(3, 0, 3)},
      {q + "&limit=", page(3, 0, 3)},
      {q + "&limit=0&after=1", page(1, 0, 0)},
      {q + "&limit=1024&after=1", page(3, 1, 3)},
      {q + "&limit=2", page(2, 0, 2)},
      {q + "&after=2&limit=1", page(3, 2, 3)},
      {"/ledger?after=1&epoch=" + epoch + "&limit=1", page(2, 1, 2)},
      // At the head: an empty page that stays in the epoch.
      {q + "&after=3", page(3, 0, 0)},
      {q + "&after=3&limit=0", page(3, 0, 0)},
      // A cursor the store cannot honour is a reset: a stale or empty epoch, after past the head.
      {q + "&after=4", reset},
      {q + "&after=4&limit=0", reset},
      {"/ledger?epoch=" + std::string(32, '0') + "&after=1", reset},
      {"/ledger?epoch", reset},
      {"/ledger?epoch=&limit=0", reset},
      // Refusals: the cursor is checked before the page size.
      {q + "&limit=1025", Detail(400, "invalid page size")},
      {q + "&limit=-1", Detail(400, "invalid page size")},
      {q + "&limit=+1", Detail(400, "invalid page size")},
      {q + "&limit=x", Detail(400, "invalid page size")},
      {q + "&after=-1", Detail(400, "invalid change cursor")},
      {q + "&after=1.5", Detail(400, "invalid change cursor")},
      {q + "&after=99999999999999999999", Detail(400, "invalid change cursor")},
      {q + "&after=-1&limit=-1", Detail(400, "invalid change cursor")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Brief(served.Call("GET", c.path)), c.want);
  }
}

TEST(PeerFeed, DeltaRefusesMalformedAndOversizedInventories) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  const std::string a = NumberedHash(1), b = NumberedHash(2);
  const std::string refused = Detail(400, "invalid metadata inventory");
  const std::string empty = "200 {\"records\":[]}\n";
  struct Case {
    std::string name;
    std::string body;
    std::string want;
  };
  std::vector<Case> cases = {
      {"not json", "x", refused},
      {"cut short", DeltaBody({a, b}).substr(0, 40), refused},
      {"known not a list", R"({"known":"x"})", refused},
      {"a number among the hashes", R"({"known":[1]})", refused},
      {"63 digits", DeltaBody({a.substr(1)}), refused},
      {"not hex", DeltaBody({std::string(64, 'g')}), refused},
      {"repeated", DeltaBody({a, b, a}), refused},
      {"after malformed", DeltaBody({a}, "zz"), refused},
      {"after not text", R"({"known":[],"after":5})", refused},
      // Upper-case digits are well formed; the inventory need not be sorted.
      {"upper case", DeltaBody({std::string(64, 'A')}),
       "200 {\"records\":[],\"want\":[\"" + std::string(64, 'A') + "\"]}\n"},
      {"unsorted", DeltaBody({b, a}),
       "200 {\"records\":[],\"want\":[\"" + a + "\",\"" + b + "\"]}\n"},
      {"nothing", "{}", empty},
      {"after given", DeltaBody({a}, b), empty},
  };
  // The largest inventory is served; one hash more is refused.
  std::vector<std::string> largest;
  for (std::size_t i = 0; i < kLedgerInventoryLimit; ++i) largest.push_back(NumberedHash(i));
  const std::string largest_body = DeltaBody(largest, std::string(64, 'f'));
  largest.push_back(NumberedHash(kLedgerInventoryLimit));
  cases.push_back({"239,674 hashes", largest_body, empty});
  cases.push_back({"239,675 hashes", DeltaBody(largest), refused});
  // The body is read up to 16 MiB: white space fills one to the limit, and one byte more.
  const std::string padded = DeltaBody({}) + std::string(kMaxDeltaBody - DeltaBody({}).size(), ' ');
  cases.push_back({"16 MiB", padded, empty});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Brief(served.Call("POST", "/api/mesh/v2/ledger", c.body)), c.want);
  }
  // One byte more is refused from its declared length, before the body is read.
  const std::string answer =
      HeadOnlyExchange(served.url(), "POST /ledger HTTP/1.1\r\nHost: peer\r\nContent-Length: " +
                                         std::to_string(kMaxDeltaBody + 1) + "\r\n\r\n");
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400 ")) << answer;
  EXPECT_TRUE(answer.ends_with("\r\n\r\n{\"detail\":\"invalid metadata inventory\"}\n")) << answer;
}

TEST(PeerFeed, DeltaPagesMissingRecordsInHashOrderAndNamesWantedOnFirstPage) {
  PeerHarness h;
  Seed(h, NewFiles(1'510));
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  store::Store& store = served.peer().store();
  const std::vector<std::string> stored = store.Inventory();
  ASSERT_EQ(stored.size(), 1'510u);
  // The asker holds every tenth of the first hundred, and three the store lacks.
  std::vector<std::string> known;
  for (std::size_t i = 0; i < 100; i += 10) known.push_back(stored[i]);
  const std::vector<std::string> lacking = {NumberedHash(7), NumberedHash(8, 'f'),
                                            NumberedHash(9, 'f')};
  known.insert(known.end(), lacking.begin(), lacking.end());
  std::vector<std::string> missing;
  for (const auto& hash : stored) {
    if (std::find(known.begin(), known.end(), hash) == known.end()) missing.push_back(hash);
  }
  ASSERT_EQ(missing.size(), 1'500u);
  const std::vector<std::string> first(missing.begin(), missing.begin() + 1'024);
  const std::vector<std::string> second(missing.begin() + 1'024, missing.end());

  EXPECT_EQ(Brief(served.Call("POST", "/ledger", DeltaBody(known))),
            "200 {\"records\":[" + StoredJson(store, first) + "],\"want\":[" + Join(lacking, "\"") +
                "],\"next\":\"" + first.back() + "\"}\n");
  EXPECT_EQ(Brief(served.Call("POST", "/ledger", DeltaBody(known, first.back()))),
            "200 {\"records\":[" + StoredJson(store, second) + "]}\n");
  // A cursor between two missing hashes starts right after it.
  EXPECT_EQ(Brief(served.Call("POST", "/ledger", DeltaBody(known, missing[1'498]))),
            "200 {\"records\":[" + store.FindRecord(missing[1'499])->json + "]}\n");
}

TEST(PeerFeed, DeltaPageStopsBeforeEightMiBOfRecords) {
  PeerHarness h;
  auto key = record::NewKey({});
  std::vector<record::Record> large;
  // Eight records of 1,000,000 bytes and their separators fill 8,000,008 bytes; a ninth would
  // pass 8 MiB and opens the next page.
  for (int i = 0; i < 9; ++i) large.push_back(store::testing::FileOfLength(key, 1'000'000));
  Seed(h, large);
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  store::Store& store = served.peer().store();
  const std::vector<std::string> stored = store.Inventory();
  const std::vector<std::string> first(stored.begin(), stored.begin() + 8);
  auto answer = served.Call("POST", "/ledger", DeltaBody({}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body,
            "{\"records\":[" + StoredJson(store, first) + "],\"next\":\"" + first.back() + "\"}\n");
  EXPECT_EQ(Brief(served.Call("POST", "/ledger", DeltaBody({}, first.back()))),
            "200 {\"records\":[" + store.FindRecord(stored[8])->json + "]}\n");
}

}  // namespace
}  // namespace qtb::peer
