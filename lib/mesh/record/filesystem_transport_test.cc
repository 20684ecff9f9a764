/*
 * Seals signed requests to one of two coordinators, then opens the envelopes unchanged, altered,
 * or at the wrong place, and compares the request text or the exact error. The fixture makes an
 * owner, both coordinators and a signed request afresh for each test. Envelopes with unusual
 * contents are put together by hand from the same key sealing and encryption, so that a case gets
 * past the outer checks and fails on the request inside. The last test exchanges envelopes with a
 * Python script in both directions, through a job file and the script's standard output.
 */
#include "mesh/record/filesystem_transport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "base/testing/temp.h"
#include "mesh/record/testing/filesystem_testing.h"

namespace qtb::record {
namespace {

using testing::Coordinator;
using testing::NewCoordinator;
using testing::SeedOf;
using testing::SignedRequest;

// These are the texts of filesystemOpenRequest, one for each stage that can refuse. kInvalid says
// "proposal" where Validate of a request says "request", so matching it also shows that opening
// replaces the validator's message with its own.
const char* const kRequired = "encrypted filesystem proposal required";
const char* const kIdentity = "filesystem proposal encryption identity failed";
const char* const kIntegrity = "filesystem proposal integrity failed";
const char* const kInvalid = "invalid signed filesystem proposal";

// Members are initialized in the order they are declared, so owner_ has to stay above request_,
// which is signed with it.
class Envelope : public ::testing::Test {
 protected:
  // An envelope for request built by hand: the payload is plaintext (any text), sealed under the
  // additional data of node, route and envelope_id.
  static std::string Handmade(const FilesystemNode& node, std::string_view route,
                              const std::string& envelope_id, std::string_view plaintext) {
    // The sealed key and the payload share one key and one additional data, just as in a real
    // envelope. Opening therefore passes the identity and integrity stages and reaches the checks
    // on the decrypted text.
    const crypto::Key32 payload_key = crypto::RandomKey();
    const std::string aad = filesystemRequestAAD(node.id, route, envelope_id);
    FilesystemEnvelope e;
    e.id = envelope_id;
    e.key = crypto::sealKey(payload_key, node.box, aad).value();
    e.payload = Base64URLEncode(crypto::encrypt(payload_key, AsBytes(plaintext), aad).value());
    return json::Write(e);
  }

  Result<FilesystemRequest> OpenAt(const Coordinator& c, std::string_view raw,
                                   std::string_view route = "/rpc") {
    // The coordinator's own ID and seed are used here, not the ones the envelope was sealed for.
    // Passing b_ with an envelope for a_ is how a misdelivery is acted out.
    return filesystemOpenRequest(raw, route, c.node.id, c.seed);
  }

  Key owner_ = NewKey({});
  Coordinator a_ = NewCoordinator("https://a.example");
  Coordinator b_ = NewCoordinator("https://b.example");
  FilesystemRequest request_ = SignedRequest(owner_);
};

TEST_F(Envelope, SealedRequestOpensAtItsCoordinatorOnItsRoute) {
  for (std::string route : {"/rpc", "/stage"}) {
    SCOPED_TRACE(route);
    auto sealed = filesystemSealRequest(a_.node, route, request_);
    ASSERT_TRUE(sealed) << sealed.error().message;
    auto envelope = json::Read<FilesystemEnvelope>(*sealed).value();
    EXPECT_EQ(envelope.id, request_.id);
    EXPECT_EQ(envelope.key.size(), 123u);
    // Equal text after a read and a write shows that the sealer emits just the three members, in
    // the order of Fields and without extra white space.
    EXPECT_EQ(json::Write(envelope), *sealed);
    // The request's text is not visible in the envelope.
    EXPECT_EQ(sealed->find(request_.capability.root.box), std::string::npos);
    auto opened = OpenAt(a_, *sealed, route);
    ASSERT_TRUE(opened) << opened.error().message;
    // Requests are compared as JSON text, which covers every member listed in Fields, the
    // signature included.
    EXPECT_EQ(json::Write(*opened), json::Write(request_));
  }
}

TEST_F(Envelope, RefusalTable) {
  const std::string sealed = filesystemSealRequest(a_.node, "/rpc", request_).value();
  const FilesystemEnvelope good = json::Read<FilesystemEnvelope>(sealed).value();
  // Each edit works on a copy of the good envelope, so the rows stay independent of each other.
  auto with = [&](std::function<void(FilesystemEnvelope&)> edit) {
    FilesystemEnvelope e = good;
    edit(e);
    return json::Write(e);
  };
  FilesystemRequest forged = request_;
  forged.operation = "spec";  // Signature no longer matches.
  // Only its ID is used: it differs from that of request_, and it is well formed, so it passes the
  // ID check and fails later.
  FilesystemRequest other = SignedRequest(owner_);
  // A request whose signed text is valid but padded past the decrypted-size limit.
  std::string padded = json::Write(request_);
  // White space after a JSON value is legal, so the size is the only thing wrong with this text.
  // It ends up one byte over the limit; the last row cuts that byte off again with substr and
  // opens.
  padded.append(kMaxFilesystemRequestText + 1 - padded.size(), ' ');
  // A valid envelope padded with white space to exactly the raw limit still opens.
  std::string at_limit = sealed;
  // These spaces lie outside the encrypted part, so the raw limit is tested without touching the
  // key or the payload.
  at_limit.append(kMaxFilesystemEnvelope - at_limit.size(), ' ');

  struct Case {
    const char* name;
    std::string raw;
    const Coordinator* at;
    std::string route;
    std::string error;  // "" when it opens
  } cases[] = {
      {"as sealed", sealed, &a_, "/rpc", ""},
      {"raw envelope at the limit", at_limit, &a_, "/rpc", ""},
      {"one byte over the raw limit", at_limit + " ", &a_, "/rpc", kRequired},
      {"not JSON", "envelope", &a_, "/rpc", kRequired},
      {"JSON list", "[]", &a_, "/rpc", kRequired},
      {"id not hex", with([](FilesystemEnvelope& e) { e.id[5] = 'x'; }), &a_, "/rpc", kRequired},
      {"route swapped", sealed, &a_, "/stage", kIdentity},
      {"another coordinator", sealed, &b_, "/rpc", kIdentity},
      {"id changed", with([&](FilesystemEnvelope& e) { e.id = other.id; }), &a_, "/rpc", kIdentity},
      {"key cut short", with([](FilesystemEnvelope& e) { e.key.resize(40); }), &a_, "/rpc",
       kIdentity},
      {"payload byte flipped", with([](FilesystemEnvelope& e) {
         // The bit is flipped in the decoded bytes and the result encoded again. Changing a
         // character of the text instead could stop at the base64url decoder, before
         // authentication is tried.
         Bytes body = Base64URLDecode(e.payload).value();
         body[body.size() / 2] ^= 0x01;
         e.payload = Base64URLEncode(body);
       }),
       &a_, "/rpc", kIntegrity},
      {"payload of another envelope", with([&](FilesystemEnvelope& e) {
         // Sealing the same request again gives the same additional data but a fresh payload key,
         // so this payload does not authenticate under the key of the first envelope.
         e.payload = json::Read<FilesystemEnvelope>(
                         filesystemSealRequest(a_.node, "/rpc", request_).value())
                         ->payload;
       }),
       &a_, "/rpc", kIntegrity},
      {"inner id differs", Handmade(a_.node, "/rpc", other.id, json::Write(request_)), &a_, "/rpc",
       kInvalid},
      {"signature fails", Handmade(a_.node, "/rpc", forged.id, json::Write(forged)), &a_, "/rpc",
       kInvalid},
      {"not a request", Handmade(a_.node, "/rpc", request_.id, "{\"id\":"), &a_, "/rpc", kInvalid},
      {"request text over its limit", Handmade(a_.node, "/rpc", request_.id, padded), &a_, "/rpc",
       kInvalid},
      {"request text at its limit",
       Handmade(a_.node, "/rpc", request_.id, padded.substr(0, kMaxFilesystemRequestText)), &a_,
       "/rpc", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = OpenAt(*c.at, c.raw, c.route);
    EXPECT_EQ(opened ? "" : opened.error().message, c.error);
    if (opened) {
      EXPECT_EQ(json::Write(*opened), json::Write(request_));
    }
  }
}

TEST_F(Envelope, PayloadThatIsNotBase64URLFailsWithTheDecodersError) {
  FilesystemEnvelope e =
      json::Read<FilesystemEnvelope>(filesystemSealRequest(a_.node, "/rpc", request_).value())
          .value();
  // A plus sign belongs to standard base64 but not to base64url. The ID and the sealed key stay
  // good, so opening gets as far as decoding the payload.
  e.payload.replace(0, 1, "+");
  auto opened = OpenAt(a_, json::Write(e));
  ASSERT_FALSE(opened);
  // The expected text is taken from the decoder itself, which pins that its error is passed on,
  // not how it is worded.
  EXPECT_EQ(opened.error().message, Base64URLDecode(e.payload).error().message);
}

TEST_F(Envelope, LargestArgumentsTravel) {
  // Two quotes and 4,194,302 letters make exactly 4,194,304 bytes of arguments. The limit on the
  // whole request, 4,259,840, leaves 65,536 bytes for the other members.
  FilesystemRequest big =
      SignedRequest(owner_, "\"" + std::string(kMaxFilesystemArguments - 2, 'x') + "\"");
  auto sealed = filesystemSealRequest(b_.node, "/stage", big);
  ASSERT_TRUE(sealed);
  auto opened = OpenAt(b_, *sealed, "/stage");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(opened->arguments, big.arguments);
}

TEST_F(Envelope, UnusableBoxKeyFailsToSeal) {
  FilesystemNode node = a_.node;
  // Five characters cannot hold a 32-byte box key, and sealing has to report that as an error.
  node.box = "short";
  EXPECT_FALSE(filesystemSealRequest(node, "/rpc", request_));
}

// The coordinator reads the request back from text; one that would change on the way (bytes that
// are not UTF-8, here in its raw arguments) is refused before sealing, not sent to fail there.
TEST_F(Envelope, RequestTextThatIsNotUtf8IsNotSealed) {
  FilesystemRequest bad = request_;
  bad.arguments.text = "{\"name\":\"a\xff\"}";
  // Signing again after the edit keeps a stale signature from being a second reason for the
  // refusal.
  bad.signature = crypto::sign(SeedOf(owner_), bad);
  auto sealed = filesystemSealRequest(a_.node, "/rpc", bad);
  ASSERT_FALSE(sealed);
  EXPECT_EQ(sealed.error().message, "filesystem request text is not valid UTF-8");
  EXPECT_FALSE(Validate(bad));
}

// The job carries the seed and node ID needed to open our envelope, and the request and box key
// needed to seal one in return.
struct PythonJob {
  std::string envelope, seed, node_id, route, request, box;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("envelope", self.envelope);
    v("seed", self.seed);
    v("node_id", self.node_id);
    v("route", self.route);
    v("request", self.request);
    v("box", self.box);
  }
};

struct PythonAnswer {
  std::string opened, sealed;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("opened", self.opened);
    v("sealed", self.sealed);
  }
};

// Our envelope opened by an independent implementation with Python's cryptography package, and
// its envelope opened by ours.
TEST_F(Envelope, CrossCheckWithPythonCryptography) {
  PythonJob job;
  job.route = "/stage";
  job.envelope = filesystemSealRequest(a_.node, job.route, request_).value();
  job.seed = Base64URLEncode(a_.seed);
  job.node_id = a_.node.id;
  job.request = json::Write(request_);
  job.box = a_.node.box;
  qtb::testing::ScopedTempDir dir("filesystem_envelope_");
  const std::string path = dir.File("job.json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the script is started.
  std::ofstream(path) << json::Write(job);
  const std::string command = std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                              "/lib/mesh/record/testdata/filesystem_envelope_crosscheck.py " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  // The output is read to its end before pclose, since a child with much to write could otherwise
  // block on a full pipe.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  ASSERT_EQ(pclose(pipe), 0) << output;
  auto answer = json::Read<PythonAnswer>(output);
  ASSERT_TRUE(answer) << output;

  EXPECT_EQ(answer->opened, job.request);
  auto opened = OpenAt(a_, answer->sealed, "/stage");
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(json::Write(*opened), job.request);
  // The script's envelope must be refused on the other route too, which shows that it binds the
  // route and does not merely encrypt.
  EXPECT_EQ(OpenAt(a_, answer->sealed, "/rpc").error().message, kIdentity);
}

}  // namespace
}  // namespace qtb::record
