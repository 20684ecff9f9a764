// The peer's route table through the real server on 127.0.0.1, answers compared whole.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "base/testing/wait.h"
#include "crypto/crypto.h"
#include "http/client.h"
#include "mesh/peer/http/response.h"
#include "mesh/peer/peer.h"
#include "mesh/peer/testing/peer_testing.h"
#include "mesh/record/key.h"
#include "mesh/record/testing/record_testing.h"
#include "mesh/store/testing/test_dir.h"
#include "meshnet/http_auth.h"
#include "runtime/testing/block_on.h"

namespace qtb::peer {
namespace {

using qtb::testing::BoundedBlockOn;

using testing::PeerHarness;
using testing::Render;
using testing::ServedPeer;

// The header lines that AddCors puts on an answer. Answers are compared as whole text, so a value
// changed there must be changed here too.
const std::string kCors =
    "Access-Control-Allow-Origin: *\n"
    "Access-Control-Allow-Headers: Content-Type, X-QTB-Record\n"
    "Access-Control-Allow-Methods: GET,POST,OPTIONS\n"
    "Cache-Control: no-store\n";
const std::string kJson = "Content-Type: application/json\n";
const std::string kNotFound =
    "404\nContent-Type: text/plain; charset=utf-8\n" + kCors + "\n404 page not found\n";

// The newline after body belongs to the answer: JsonAnswer appends it. Pass cors as false for
// answers made outside CorsRoute and WithCors, such as the 503 of the unconfigured filesystem.
std::string JsonAnswerText(int status, const std::string& body, bool cors = true) {
  return std::to_string(status) + "\n" + kJson + (cors ? kCors : "") + "\n" + body + "\n";
}
// The detail is pasted in unescaped, so it must hold no quotes or backslashes; the server escapes
// its text and the two would differ.
std::string DetailText(int status, const std::string& detail, bool cors = true) {
  return JsonAnswerText(status, "{\"detail\":\"" + detail + "\"}", cors);
}

// An announcement of another peer, signed by its seed.
PeerInfo Announcement(const crypto::Key32& seed, std::string url) {
  PeerInfo info;
  info.id = crypto::publicKey(ByteView(seed));
  info.box = crypto::boxPublic(ByteView(seed));
  info.url = std::move(url);
  // An empty list, so ServeAnnouncement has no further urls to check and only the announced one is
  // left.
  info.peers = std::vector<std::string>{};
  info.state = crypto::digest("[]");
  // Signed last, because sign takes the info as it stands: a field set after this would not be
  // part of what was signed.
  info.signature = crypto::sign(ByteView(seed), info);
  return info;
}

// One request and the whole rendered answer it must get: status line, headers, blank line and
// body.
struct Case {
  std::string method;
  std::string path;
  std::string body;
  std::string want;
};

// The calls run in order against one server, so a case sees whatever the cases before it stored.
void RunCases(ServedPeer& served, const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path.substr(0, 120));
    EXPECT_EQ(Render(served.Call(c.method, c.path, c.body)), c.want);
  }
}

// Runs against a node with no coordinator and nothing stored, which is why the catalog and
// filesystem cases expect refusals and the ledger pages are empty.
TEST(PeerRoutes, Table) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  // Taken once, before the calls, so no case may change what Info() reports. The accepted
  // announcement answers with this same text.
  const std::string info = JsonAnswerText(200, json::Write(served.peer().Info()));

  const std::string announcement =
      json::Write(Announcement(crypto::RandomKey(), "http://127.0.0.1:1"));
  // Whitespace after a JSON value is allowed, so the padding changes only the length. An
  // announcement of 400 bytes would get 65,136 spaces to make 65,536.
  std::string padded_max = announcement + std::string(65'536 - announcement.size(), ' ');
  // At 65,537 bytes the body is over the route's limit. The over-limit answer has the same text as
  // a failed parse, so this case looks like the malformed ones.
  std::string padded_over = padded_max + " ";
  // Names no stored record or chunk: as a ledger cursor it still gets an empty page, as an upload
  // target it gets a 403.
  const std::string hash(64, 'a');
  // An empty epoch does not match the store's, so the feed tells the reader to start again from 0.
  // A limit=0 beside it does no harm, because the page handler that would refuse it is not the one
  // chosen.
  const std::string feed_reset =
      JsonAnswerText(200, "{\"epoch\":\"" + served.peer().store().epoch() +
                              "\",\"head\":0,\"next\":0,\"reset\":true,\"records\":[]}");
  // RouteOf cuts the prefix without looking for a slash after it: "/api/mesh/v2x/info" becomes
  // "x/info" and the bare prefix becomes empty, and neither is a route. Filesystem paths are
  // matched before OPTIONS is, so they answer 503 where an unknown path gets 204. An empty limit
  // means the default page size, while 0 and 1025 fall just outside the accepted range of 1 to
  // 1024.
  const std::vector<Case> cases = {
      // The prefix is optional; the prefix alone is no route.
      {"GET", "/info", "", info},
      {"GET", "/api/mesh/v2/info", "", info},
      {"GET", "/api/mesh/v2", "", kNotFound},
      {"GET", "/api/mesh/v2/", "", kNotFound},
      {"GET", "/api/mesh/v2x/info", "", kNotFound},
      {"GET", "/nothing", "", kNotFound},
      {"POST", "/info", "", kNotFound},
      {"DELETE", "/info", "", kNotFound},
      // OPTIONS anywhere but under the filesystem prefix.
      {"OPTIONS", "/anything/at/all", "", "204\n" + kCors + "\n"},
      {"OPTIONS", "/api/mesh/v2/records", "", "204\n" + kCors + "\n"},
      {"OPTIONS", "/api/mesh/v3/fs/rpc", "",
       DetailText(503, "filesystem authority is not configured", false)},
      {"POST", "/api/mesh/v3/fs/rpc", "{}",
       DetailText(503, "filesystem authority is not configured", false)},
      {"GET", "/catalog", "", DetailText(404, "placement requires an approved coordinator")},
      // Ledger pages.
      {"GET", "/ledger", "", JsonAnswerText(200, R"({"next":"","records":[]})")},
      {"GET", "/ledger?limit=1", "", JsonAnswerText(200, R"({"next":"","records":[]})")},
      {"GET", "/ledger?limit=1024&after=" + hash, "",
       JsonAnswerText(200, R"({"next":"","records":[]})")},
      {"GET", "/ledger?limit=", "", JsonAnswerText(200, R"({"next":"","records":[]})")},
      {"GET", "/ledger?limit=0", "", DetailText(400, "invalid page size")},
      {"GET", "/ledger?limit=1025", "", DetailText(400, "invalid page size")},
      {"GET", "/ledger?limit=x", "", DetailText(400, "invalid page size")},
      {"GET", "/ledger?limit=-1", "", DetailText(400, "invalid page size")},
      {"GET", "/ledger?limit=+5", "", DetailText(400, "invalid page size")},
      // "epoch" present, even empty, asks for the change feed instead of a page.
      {"GET", "/ledger?epoch", "", feed_reset},
      {"GET", "/ledger?epoch=&limit=0", "", feed_reset},
      // Announcements: up to 65,536 bytes are read.
      {"POST", "/peers", padded_max, info},
      {"POST", "/api/mesh/v2/peers", padded_over, DetailText(400, "invalid peer announcement")},
      {"POST", "/peers", "{}", DetailText(400, "invalid peer announcement")},
      {"POST", "/peers", announcement.substr(0, announcement.size() - 1),
       DetailText(400, "invalid peer announcement")},
      // Record batches.
      {"POST", "/records", "[]", JsonAnswerText(200, R"({"stored":true})")},
      {"POST", "/records", "x", DetailText(400, "invalid metadata batch")},
      {"POST", "/records", "{}", DetailText(400, "invalid metadata batch")},
      // Chunks: an upload needs a stored record that lists the chunk.
      {"POST", "/objects/" + hash, "data",
       DetailText(403, "a signed file revision must authorize this chunk")},
      {"POST", "/objects/", "data", kNotFound},
      {"GET", "/objects/", "", kNotFound},
  };
  RunCases(served, cases);
}

// A revision needs its predecessor: third is refused on its own, while second is accepted in one
// batch with first.
TEST(PeerRoutes, RecordsAreStoredAndPagedAndRefusedBatchesSayWhy) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  auto key = record::NewKey({});
  auto first = record::testing::NewFile(key);
  auto second = record::testing::Next(first, key);
  auto third = record::testing::Next(second, key);

  EXPECT_EQ(Render(served.Call("POST", "/records", json::Write(std::vector{third}))),
            DetailText(400, "previous revision is missing"));
  // The clock moves after the record was signed and nothing signs it again, so the batch must
  // fail. Only the status is compared, which leaves the wording of the reason open.
  auto tampered = first;
  tampered.clock += 1;
  EXPECT_EQ(
      Render(served.Call("POST", "/records", json::Write(std::vector{tampered}))).substr(0, 4),
      "400\n");
  EXPECT_EQ(Render(served.Call("POST", "/records", json::Write(std::vector{first, second}))),
            JsonAnswerText(200, R"({"stored":true})"));
  // Exactly two, so neither refused batch left a record behind.
  EXPECT_EQ(served.peer().store().Summary().records, 2);

  // Two pages of one, then an empty one; each page lists the records' stored JSON text.
  std::vector<std::string> hashes = {first.Hash(), second.Hash()};
  // Pages follow the order of the hashes, not the order of storing, so the sorted list says which
  // record comes first.
  std::sort(hashes.begin(), hashes.end());
  // The lookup is not checked for null, so pass only hashes of records stored above.
  auto stored = [&](const std::string& hash) {
    return served.peer().store().FindRecord(hash)->json;
  };
  EXPECT_EQ(Render(served.Call("GET", "/ledger?limit=1")),
            JsonAnswerText(
                200, "{\"next\":\"" + hashes[0] + "\",\"records\":[" + stored(hashes[0]) + "]}"));
  // "next" is the hash of the last record on the page, and "after" continues behind it. It is
  // filled in even here, where nothing follows; a reader learns of the end from the empty page
  // with an empty "next".
  EXPECT_EQ(Render(served.Call("GET", "/ledger?limit=1&after=" + hashes[0])),
            JsonAnswerText(
                200, "{\"next\":\"" + hashes[1] + "\",\"records\":[" + stored(hashes[1]) + "]}"));
  EXPECT_EQ(Render(served.Call("GET", "/ledger?after=" + hashes[1])),
            JsonAnswerText(200, R"({"next":"","records":[]})"));
}

// A file record whose one chunk is the given bytes, signed by key.
record::Record FileWithChunk(const record::Key& key, const std::string& bytes) {
  auto r = record::testing::NewFile(key);
  r.blobs = {record::Blob{crypto::digest(bytes), static_cast<std::int64_t>(bytes.size())}};
  // The blobs were replaced after NewFile made the record, so it is signed again once its fields
  // are final.
  record::testing::Resign(r, key);
  return r;
}

// An upload passes two checks: the record named in the header must be stored and list the chunk,
// or the answer is 403; then the bytes must match the listed hash and size, or it is 507.
TEST(PeerRoutes, ChunkUploadNeedsAnAuthorisingRecordAndMatchingBytes) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  auto key = record::NewKey({});
  // The two sizes are the ends of the range this test expects to be stored; 1,048,604 is 1,048,576
  // plus 28.
  const std::string bytes(1'048'604, 'c');
  const std::string small(28, 's');
  auto file = FileWithChunk(key, bytes);
  auto tiny = FileWithChunk(key, small);
  // The records go in first, because permission for a chunk is looked up among stored records.
  ASSERT_EQ(Render(served.Call("POST", "/records", json::Write(std::vector{file, tiny}))),
            JsonAnswerText(200, R"({"stored":true})"));
  const std::string hash = crypto::digest(bytes);
  // The record in the header, the chunk in the path and the bytes in the body are separate
  // arguments, so each can be made wrong while the others stay right.
  auto upload = [&](std::string record_hash, std::string chunk, std::string body) {
    http::ClientRequest request;
    request.method = "POST";
    request.url = "/api/mesh/v2/objects/" + chunk;
    request.headers.Set("X-QTB-Record", std::move(record_hash));
    request.body = std::move(body);
    return Render(served.Call(std::move(request)));
  };
  const std::string refused = DetailText(403, "a signed file revision must authorize this chunk");
  // The route's over-limit answer uses this same text, so a body that is too long reads like one
  // with wrong bytes, whichever check stops it.
  const std::string mismatch = DetailText(507, "ciphertext hash or length mismatch");
  // Not listed by the record, or no such record.
  EXPECT_EQ(upload(file.Hash(), crypto::digest(small), small), refused);
  EXPECT_EQ(upload(std::string(64, 'f'), hash, bytes), refused);
  EXPECT_EQ(upload("", hash, bytes), refused);
  // Wrong bytes: one short, one changed, one too many (past the route's limit).
  EXPECT_EQ(upload(file.Hash(), hash, bytes.substr(1)), mismatch);
  EXPECT_EQ(upload(file.Hash(), hash, "d" + bytes.substr(1)), mismatch);
  EXPECT_EQ(upload(file.Hash(), hash, bytes + "cc"), mismatch);
  // Asked before the good upload, since afterwards the chunk is held either way.
  EXPECT_FALSE(served.peer().store().HasBlob(hash, static_cast<std::int64_t>(bytes.size())));
  // The largest chunk, and the smallest, are stored.
  EXPECT_EQ(upload(file.Hash(), hash, bytes), JsonAnswerText(200, R"({"stored":true})"));
  EXPECT_EQ(upload(tiny.Hash(), crypto::digest(small), small),
            JsonAnswerText(200, R"({"stored":true})"));
  EXPECT_TRUE(served.peer().store().HasBlob(hash, static_cast<std::int64_t>(bytes.size())));
  // One object for each accepted upload; the refused ones added none.
  EXPECT_EQ(served.peer().store().ObjectCount(), 2);
}

// Chunks are served from their files with ranges, and every byte that goes out is counted.
TEST(PeerRoutes, ChunksAreServedWithRangesAndCounted) {
  PeerHarness h;
  ServedPeer served(h, h.Config());
  ASSERT_TRUE(served.ok()) << served.error();
  std::string bytes;
  // Byte i is 'a' + i % 26, so the text of a range follows from its offsets: 0-1 is "ab", 5-6 is
  // "fg" and 10-19 is "klmnopqrst".
  for (int i = 0; i < 1000; ++i) bytes += static_cast<char>('a' + i % 26);
  const std::string hash = crypto::digest(bytes);
  // Put straight into the store without a record: only an upload asks for one, a download does
  // not.
  ASSERT_TRUE(served.peer().store().PutBlob(hash, 1000, AsBytes(bytes)));

  auto get = [&](std::string method, std::string path, std::vector<http::Headers::Field> headers) {
    http::ClientRequest request;
    request.method = std::move(method);
    request.url = std::move(path);
    for (auto& [name, value] : headers) request.headers.Set(name, value);
    return served.Call(std::move(request));
  };
  // Status, the chunk headers and the body.
  auto render = [](const Result<http::ClientResponse>& r) {
    // A failed call becomes text too, so it shows up as a mismatch instead of being read as an
    // answer.
    if (!r) return "error: " + r.error().message;
    std::string out = std::to_string(r->status) + "\n";
    // The order of this list is the order of the expected text. A header that is absent prints
    // nothing, so an unexpected Content-Range on a whole answer fails the comparison, while
    // headers not listed here are not compared.
    for (const char* name : {"Content-Type", "Content-Length", "Content-Range", "Accept-Ranges",
                             "X-QTB-SHA256", "Access-Control-Allow-Origin"}) {
      if (r->headers.Has(name)) out += std::string(name) + ": " + r->headers.Get(name) + "\n";
    }
    return out + "\n" + r->body;
  };
  const std::string common =
      "Accept-Ranges: bytes\nX-QTB-SHA256: " + hash + "\nAccess-Control-Allow-Origin: *\n";
  const std::string path = "/api/mesh/v2/objects/" + hash;
  struct ChunkCase {
    std::string method;
    std::vector<http::Headers::Field> headers;
    std::string want;
  };
  // Both ends of a range are included, so 10-19 is 10 bytes, and "-5" means the last five: 995 to
  // 999 of 1000. A HEAD answer states the length its GET would have but carries no body.
  const std::vector<ChunkCase> cases = {
      {"GET",
       {},
       "200\nContent-Type: application/octet-stream\nContent-Length: 1000\n" + common + "\n" +
           bytes},
      {"HEAD",
       {},
       "200\nContent-Type: application/octet-stream\nContent-Length: 1000\n" + common + "\n"},
      {"GET",
       {{"Range", "bytes=10-19"}},
       "206\nContent-Type: application/octet-stream\nContent-Length: 10\nContent-Range: bytes "
       "10-19/1000\n" +
           common + "\n" + bytes.substr(10, 10)},
      {"GET",
       {{"Range", "bytes=-5"}},
       "206\nContent-Type: application/octet-stream\nContent-Length: 5\nContent-Range: bytes "
       "995-999/1000\n" +
           common + "\n" + bytes.substr(995)},
      {"HEAD",
       {{"Range", "bytes=10-19"}},
       "206\nContent-Type: application/octet-stream\nContent-Length: 10\nContent-Range: bytes "
       "10-19/1000\n" +
           common + "\n"},
      // The chunk has no validator: a conditional range gets the whole chunk.
      {"GET",
       {{"Range", "bytes=10-19"}, {"If-Range", "\"anything\""}},
       "200\nContent-Type: application/octet-stream\nContent-Length: 1000\n" + common + "\n" +
           bytes},
  };
  for (const auto& c : cases) {
    // Shows the first header's value only, so the plain GET for 10-19 and the one with If-Range
    // read alike in a failure.
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    EXPECT_EQ(render(get(c.method, path, c.headers)), c.want);
  }
  // Valid offsets are 0 to 999, so a start at 1000 is the first that cannot be met; the answer
  // gives the size instead of a range.
  auto unsatisfiable = get("GET", path, {{"Range", "bytes=1000-"}});
  ASSERT_TRUE(unsatisfiable);
  EXPECT_EQ(unsatisfiable->status, 416);
  EXPECT_EQ(unsatisfiable->headers.Get("Content-Range"), "bytes */1000");

  auto multi = get("GET", path, {{"Range", "bytes=0-1,5-6"}});
  ASSERT_TRUE(multi);
  EXPECT_EQ(multi->status, 206);
  // The boundary is not known in advance, so only the start of the type is compared, and the parts
  // are searched for in the body.
  EXPECT_TRUE(multi->headers.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
  EXPECT_NE(multi->body.find("Content-Range: bytes 0-1/1000\r\n\r\nab\r\n"), std::string::npos);
  EXPECT_NE(multi->body.find("Content-Range: bytes 5-6/1000\r\n\r\nfg\r\n"), std::string::npos);

  // Whole, 10, 5, 10 (the If-Range whole: 1000), two parts of the multipart answer and its framing:
  // at least every body byte above went out and was counted.
  const std::uint64_t plain = 1000 + 10 + 5 + 1000;
  // Waits, because the count may be updated after the client already has its answer. The sum is
  // exact: 2015 bytes for the four GETs of the table, plus the multipart body with its framing.
  // The HEAD answers and the 416 add nothing.
  EXPECT_TRUE(qtb::testing::Eventually([&] {
    return served.peer().SentBytes() == plain + multi->body.size();
  })) << served.peer().SentBytes();

  // A chunk that is not held, or no longer matches its name, is not found.
  EXPECT_EQ(Render(get("GET", "/objects/" + std::string(64, 'e'), {})), kNotFound);
  // The %2F decodes to a slash, so the handler receives "../identity.key" as the chunk name. It
  // must answer as for any chunk it does not hold.
  EXPECT_EQ(Render(get("GET", "/objects/..%2Fidentity.key", {})), kNotFound);
  std::string changed = bytes;
  changed[0] = 'z';
  // Overwritten behind the store's back with the same length, so comparing sizes would not notice.
  // The chunk was served intact above, so the 404 shows that its content is checked again on a
  // later request.
  store::testdir::WriteAll(h / ("objects/" + hash), changed);
  EXPECT_EQ(Render(get("GET", path, {})), kNotFound);
  // A HEAD answer has no body and could not equal kNotFound, so the status alone is compared.
  EXPECT_EQ(Render(get("HEAD", path, {})).substr(0, 4), "404\n");
}

TEST(PeerRoutes, APrivatePeerRefusesUnsignedRequestsEverywhere) {
  PeerHarness h;
  meshnet::Policy policy;
  policy.mode = "private";
  policy.key = meshnet::NewPrivateKey();
  PeerConfig config = h.Config();
  config.network = policy;
  config.network_path = h / "network.json";
  ServedPeer served(h, config);
  ASSERT_TRUE(served.ok()) << served.error();
  // The test did not create this file: opening the peer with a policy writes it.
  EXPECT_EQ(store::testdir::ReadAll(h / "network.json"), meshnet::PolicyFileText(policy));

  // The refusal comes ahead of the route table. That is why it has no CORS headers, and why
  // OPTIONS and the unknown path get 403 here instead of 204 and 404.
  const std::string refused = DetailText(403, "private network membership required", false);
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/info"},
           {"GET", "/api/mesh/v2/info"},
           {"OPTIONS", "/info"},
           {"POST", "/api/mesh/v3/fs/rpc"},
           {"OPTIONS", "/api/mesh/v3/fs/rpc"},
           {"GET", "/nothing"},
           {"POST", "/records"},
       }) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Render(served.Call(method, path, "[]")), refused);
  }

  // A member's signed request passes; the announcement carries the network and a proof.
  crypto::SigningKey member(crypto::RandomKey());
  // The member's key is new to the peer, so the signer also needs the policy, which holds the
  // network's key.
  meshnet::RequestSigner signer(policy, member);
  http::ClientRequest request;
  request.url = served.url() + "/api/mesh/v2/info";
  // The url is set before this call, which signs the request as it stands and for this one peer's
  // id.
  ASSERT_TRUE(meshnet::SignClientRequest(request, signer, served.peer().id()));
  auto answer = served.Call(request);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  auto info = json::Read<PeerInfo>(answer->body);
  ASSERT_TRUE(info);
  EXPECT_TRUE(Valid(*info));
  EXPECT_EQ(info->network, policy.ID());
  EXPECT_TRUE(meshnet::VerifyMember(info->network, info->id, info->membership));
}

// The network seam: each request is checked by the layer installed when it arrives.
TEST(PeerRoutes, ConfigureNetworkSwapsTheLayerForLaterRequests) {
  PeerHarness h;
  PeerConfig config = h.Config();
  config.network_path = h / "network.json";
  ServedPeer served(h, config);
  ASSERT_TRUE(served.ok()) << served.error();
  Peer& peer = served.peer();
  auto configure = [&](meshnet::Policy policy) {
    return BoundedBlockOn(h.runtime().executor(), peer.ConfigureNetwork(std::move(policy)));
  };
  EXPECT_EQ(served.Call("GET", "/info")->status, 200);
  // A network_path alone sets no policy: with no file there, the peer starts open.
  EXPECT_FALSE(peer.NetworkPolicy());

  meshnet::Policy private_policy;
  private_policy.mode = "private";
  private_policy.key = meshnet::NewPrivateKey();
  // Set but empty on purpose, so the comparison with the normal form below has something to show.
  private_policy.relays = std::vector<std::string>{};
  ASSERT_TRUE(configure(private_policy));
  // The server was not restarted, so the new layer already holds for the next request.
  EXPECT_EQ(served.Call("GET", "/info")->status, 403);
  // Kept and saved in normal form: an empty relay list becomes none.
  EXPECT_EQ(json::Write(*peer.NetworkPolicy()), json::Write(private_policy.Normalized()));
  const std::string saved = store::testdir::ReadAll(h / "network.json");
  EXPECT_EQ(saved, meshnet::PolicyFileText(private_policy));

  meshnet::Policy invalid;
  invalid.mode = "secret";
  // A refused policy changes nothing: the saved file keeps its text and the private layer goes on
  // answering 403.
  EXPECT_FALSE(configure(invalid));
  EXPECT_EQ(store::testdir::ReadAll(h / "network.json"), saved);
  EXPECT_EQ(served.Call("GET", "/info")->status, 403);

  meshnet::Policy disabled;
  // Unlike the unknown mode above, this is a valid policy, and it opens the peer again.
  disabled.mode = "disabled";
  ASSERT_TRUE(configure(disabled));
  EXPECT_EQ(served.Call("GET", "/info")->status, 200);

  h.Close(peer);
  // Closing the peer ends configuration but not the test's server. The private policy is refused,
  // so the disabled one stays in force and the last request gets 200, not 403.
  auto closed = configure(private_policy);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "peer is closed");
  EXPECT_EQ(served.Call("GET", "/info")->status, 200);
}

}  // namespace
}  // namespace qtb::peer
