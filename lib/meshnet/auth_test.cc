/*
 * Tests signing and checking under a clock that moves only when told to. A FakeRequest is signed,
 * perhaps changed, and offered to an Authenticator; the error text names the rule that refused it,
 * and empty text means it was accepted. Because the first broken rule decides the message, tests
 * aimed at one rule often sign again after the change so that the signature is not the cause.
 * Accepted requests stay in the fixture's replay window, so the order of calls within a test
 * matters. The window is also driven directly with chosen times, and the last test lets a Python
 * script judge a signed request.
 */
#include "meshnet/auth.h"

#include <gtest/gtest.h>
#include <strings.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <thread>

#include "base/json.h"
#include "base/testing/temp.h"
#include "crypto/crypto.h"

namespace qtb::meshnet {
namespace {

// Header names compare without regard to case, as RequestView asks, so a look-up of
// "X-QTB-Network-Nonce" also finds "x-qtb-network-nonce".
struct CaseLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

// A request as an HTTP layer would present it.
struct FakeRequest {
  std::string method = "POST";
  std::string path = "/api/mesh/v2/records";
  std::string query;
  std::map<std::string, std::string, CaseLess> headers;
  std::string body;

  // The view borrows this object's strings, and its header function keeps the this pointer, so the
  // request must stay alive and in place while the view is used.
  RequestView View() const {
    return RequestView{method, path, query, [this](std::string_view name) -> std::string_view {
                         auto it = headers.find(std::string(name));
                         return it == headers.end() ? std::string_view() : it->second;
                       }};
  }
  ByteView Body() const { return AsBytes(body); }
  // Replaces values of the same name and leaves other headers, such as "Range", as they were.
  void Apply(const std::vector<HeaderValue>& values) {
    for (const auto& h : values) headers[h.name] = h.value;
  }
};

// Success becomes "", so one comparison checks both the outcome and the message.
std::string Text(const Result<>& r) { return r ? "" : r.error().message; }

class SignedRequests : public ::testing::Test {
 protected:
  // The authenticator keeps the clock's address. clock_ is declared ahead of auth_ and so is built
  // before it and destroyed after it.
  SignedRequests() : auth_(Authenticator::Options{&clock_}) {}

  // A signed request from sender_ to receiver_, made at the sender's clock now_ + skew.
  FakeRequest Sign(FakeRequest r, std::string target = "", std::int64_t skew = 0) {
    // An empty target stands for the receiver here, so a test of a truly empty target has to call
    // SignRequest itself.
    if (target.empty()) target = receiver_.PublicHex();
    // The sender gets a clock of its own, so the skew changes the time in the header but not the
    // receiver's idea of now.
    ManualClock sender_clock(clock_.Wall() + std::chrono::seconds(skew));
    auto headers = SignRequest(r.View(), r.Body(), policy_, sender_, target, &sender_clock);
    EXPECT_TRUE(headers) << headers.error().message;
    if (headers) r.Apply(*headers);
    return r;
  }

  // Signs the request again with key over its headers as they now stand, the way a member that
  // wants to send odd values would.
  static void Resign(FakeRequest& r, const crypto::SigningKey& key) {
    // Reads through the view, so an absent header is signed as "", just as the receiver will read
    // it.
    auto h = [&](std::string_view name) { return r.View().header(name); };
    std::string text =
        SignedText(r.method, r.path, r.query, h(kHeaderTarget), h(kHeaderNetwork), h(kHeaderPeer),
                   h(kHeaderTime), h(kHeaderNonce), h(kHeaderDigest), h("Range"));
    r.headers[std::string(kHeaderSignature)] = Base64URLEncode(key.Sign(text));
  }

  std::string Check(const FakeRequest& r) { return Check(auth_, r); }
  std::string Check(Authenticator& auth, const FakeRequest& r, std::string own = "") {
    if (own.empty()) own = receiver_.PublicHex();
    // The digest is taken from the body as it stands now, so a body changed after signing shows up
    // as a digest mismatch.
    return Text(auth.Verify(r.View(), BodyDigest::Of(r.Body()), policy_.ID(), own));
  }

  std::int64_t Now() const { return UnixSeconds(&clock_); }
  void Pass(std::int64_t seconds) { clock_.Advance(std::chrono::seconds(seconds)); }

  ManualClock clock_{WallTime(std::chrono::seconds(1'800'000'000))};
  Authenticator auth_;
  Policy policy_{"private", NewPrivateKey(), std::nullopt};
  crypto::SigningKey sender_{crypto::RandomKey()};
  crypto::SigningKey receiver_{crypto::RandomKey()};
};

FakeRequest Records(std::string body = R"({"records":[]})") {
  FakeRequest r;
  r.body = std::move(body);
  r.headers["Content-Type"] = "application/json";
  return r;
}

TEST_F(SignedRequests, AcceptedOnceThenRefusedAsReplay) {
  FakeRequest r = Sign(Records());
  ASSERT_EQ(r.headers.size(), 9u);  // eight signed headers and Content-Type
  EXPECT_EQ(Check(r), "");
  EXPECT_EQ(Check(r), "replayed private network request");
  // Still remembered at the last second of its retention, forgotten after it.
  Pass(kReplayRetention);
  // The request is now 120 seconds old against a window of 60, and the time check comes before the
  // replay check, so the message is about expiry. The edge of retention itself is tested on
  // ReplayWindow directly.
  auto late = auth_.Verify(r.View(), BodyDigest::Of(r.Body()), policy_.ID(), receiver_.PublicHex());
  EXPECT_EQ(Text(late), "expired private network request");  // long outside its clock window
  // A fresh request is accepted once more.
  EXPECT_EQ(Check(Sign(Records())), "");
}

TEST_F(SignedRequests, FailedChecksDoNotConsumeTheNonce) {
  FakeRequest good = Sign(Records());
  // The copy has the same nonce and signature. Had either failed attempt been recorded, the good
  // request would be refused below as a replay.
  FakeRequest bad = good;
  bad.body = R"({"records":[1]})";
  EXPECT_EQ(Check(bad), "private network payload digest does not match");
  bad = good;
  // The body is whole again, so this attempt gets past the digest check and fails at the
  // signature.
  bad.query = "x=1";
  EXPECT_EQ(Check(bad), "invalid private network request signature");
  EXPECT_EQ(Check(good), "");
  EXPECT_EQ(Check(good), "replayed private network request");
}

// The skew is the sender's clock minus the receiver's: at -60 the header says 1799999940 against
// 1800000000, the last value accepted on that side.
TEST_F(SignedRequests, ClockWindowIsSixtySecondsEitherWay) {
  struct Case {
    std::int64_t skew;
    std::string error;
  } cases[] = {
      {-61, "expired private network request"},
      {-60, ""},
      {-1, ""},
      {0, ""},
      {60, ""},
      {61, "expired private network request"},
      {-100000, "expired private network request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skew);
    EXPECT_EQ(Check(Sign(Records(), "", c.skew)), c.error);
  }
}

TEST_F(SignedRequests, TimeTextIsSignedAsReceived) {
  // "+1800000000" and "01800000000" give the same number as the plain form but are different text.
  // They pass because the receiver verifies the text it was sent and does not print the number
  // anew. Of the refused values, the one with twenty digits does not fit 64 bits, while the lowest
  // 64-bit number parses and then lies below the window.
  std::string now = std::to_string(Now());
  struct Case {
    std::string time, error;
  } cases[] = {
      {"+" + now, ""},  // a sign is allowed, and the text stays as it came
      {"0" + now, ""},
      {"", "expired private network request"},
      {" " + now, "expired private network request"},
      {now + ".0", "expired private network request"},
      {"+-" + now, "expired private network request"},
      {"99999999999999999999", "expired private network request"},
      {"-9223372036854775808", "expired private network request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.time);
    FakeRequest r = Sign(Records());
    r.headers[std::string(kHeaderTime)] = c.time;
    // Without a new signature the accepted spellings would fail, since the old one covers the
    // original time.
    Resign(r, sender_);
    EXPECT_EQ(Check(r), c.error);
  }
}

// Anything the signature covers cannot change in transit; headers it does not cover can.
TEST_F(SignedRequests, EveryCoveredPartIsBound) {
  // A third key with a genuine proof for this network. Putting in both its ID and its proof passes
  // the membership check and is stopped by the signature; putting in its proof alone already fails
  // membership.
  crypto::SigningKey third(crypto::RandomKey());
  std::string third_proof = policy_.MemberProof(third.PublicHex());
  struct Case {
    std::string name;
    std::function<void(FakeRequest&)> change;
    std::string error;
  } cases[] = {
      {"method", [](FakeRequest& r) { r.method = "PUT"; },
       "invalid private network request signature"},
      {"path", [](FakeRequest& r) { r.path = "/api/mesh/v2/peers"; },
       "invalid private network request signature"},
      {"path escaping", [](FakeRequest& r) { r.path = "/api/mesh/v2/%72ecords"; },
       "invalid private network request signature"},
      {"query added", [](FakeRequest& r) { r.query = "a=1"; },
       "invalid private network request signature"},
      {"range added", [](FakeRequest& r) { r.headers["Range"] = "bytes=0-1"; },
       "invalid private network request signature"},
      {"time",
       [this](FakeRequest& r) { r.headers[std::string(kHeaderTime)] = std::to_string(Now() + 1); },
       "invalid private network request signature"},
      {"nonce", [](FakeRequest& r) { r.headers[std::string(kHeaderNonce)] = std::string(64, '7'); },
       "invalid private network request signature"},
      {"nonce case",
       [](FakeRequest& r) {
         // Upper-case digits still have the form of a nonce, so the refusal comes from the
         // signature, which covers the exact letters.
         auto& n = r.headers[std::string(kHeaderNonce)];
         for (auto& c : n) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
       },
       "invalid private network request signature"},
      {"body and digest",
       [](FakeRequest& r) {
         // With the digest changed to fit the new body the digest check passes, and only the
         // signature can tell. The later case that changes the digest alone fails sooner, at the
         // body check.
         r.body = "{}";
         r.headers[std::string(kHeaderDigest)] = crypto::digest(std::string_view("{}"));
       },
       "invalid private network request signature"},
      {"peer and its proof",
       [&](FakeRequest& r) {
         r.headers[std::string(kHeaderPeer)] = third.PublicHex();
         r.headers[std::string(kHeaderMembership)] = third_proof;
       },
       "invalid private network request signature"},
      {"signature",
       [](FakeRequest& r) {
         // Valid encoding of 64 bytes, the length of an Ed25519 signature, so it decodes and fails
         // in the verification proper.
         r.headers[std::string(kHeaderSignature)] = Base64URLEncode(Bytes(64, 1));
       },
       "invalid private network request signature"},
      {"signature padded", [](FakeRequest& r) { r.headers[std::string(kHeaderSignature)] += "=="; },
       "invalid private network request signature"},
      {"signature missing", [](FakeRequest& r) { r.headers.erase(std::string(kHeaderSignature)); },
       "invalid private network request signature"},
      {"membership",
       [&](FakeRequest& r) { r.headers[std::string(kHeaderMembership)] = third_proof; },
       "private network membership required"},
      {"network", [](FakeRequest& r) { r.headers[std::string(kHeaderNetwork)] = "public"; },
       "private network membership required"},
      {"target", [&](FakeRequest& r) { r.headers[std::string(kHeaderTarget)] = third.PublicHex(); },
       "private request targets another peer"},
      {"digest alone",
       [](FakeRequest& r) {
         r.headers[std::string(kHeaderDigest)] = crypto::digest(std::string_view("{}"));
       },
       "private network payload digest does not match"},
      {"unsigned header",
       [](FakeRequest& r) {
         r.headers["Content-Type"] = "text/plain";
         r.headers["X-Other"] = "1";
       },
       ""},
      {"header name case",
       [](FakeRequest& r) {
         // The entry is erased and added again because assigning through another spelling would
         // keep the key already in the map and change nothing but the value.
         auto v = r.headers[std::string(kHeaderNonce)];
         r.headers.erase(std::string(kHeaderNonce));
         r.headers["x-qtb-network-nonce"] = v;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a newly signed request, so a nonce accepted in one case cannot refuse
    // the next.
    FakeRequest r = Sign(Records());
    c.change(r);
    EXPECT_EQ(Check(r), c.error);
  }
}

TEST_F(SignedRequests, RangeAndQueryAreSignedAsTheyStand) {
  FakeRequest r;
  r.method = "GET";
  r.path = "/api/mesh/v2/objects/" + std::string(64, 'a');
  // "%20" and "+" can both stand for a space in a query, yet swapping one for the other below
  // breaks the signature, because the raw text is signed.
  r.query = "space=x%20y";
  // Set before signing, since the signature covers the range the request has at that moment.
  r.headers["Range"] = "bytes=0-99";
  r = Sign(r);
  FakeRequest changed = r;
  changed.headers["Range"] = "bytes=0-100";
  EXPECT_EQ(Check(changed), "invalid private network request signature");
  changed = r;
  changed.headers.erase("Range");
  EXPECT_EQ(Check(changed), "invalid private network request signature");
  changed = r;
  changed.query = "space=x+y";
  EXPECT_EQ(Check(changed), "invalid private network request signature");
  // Asked last, which also shows that the three refused variants did not use up the nonce.
  EXPECT_EQ(Check(r), "");
}

TEST_F(SignedRequests, OnlyInfoMayBeAddressedToAnyone) {
  FakeRequest info;
  info.method = "GET";
  info.path = "/api/mesh/v2/info";
  FakeRequest signed_info = Sign(info, "*");
  EXPECT_EQ(signed_info.headers[std::string(kHeaderTarget)], "*");
  // Every member accepts it.
  crypto::SigningKey other(crypto::RandomKey());
  // A second receiver needs its own replay window; in the first one the same request would count
  // as a replay.
  Authenticator other_auth(Authenticator::Options{&clock_});
  EXPECT_EQ(Check(signed_info), "");
  EXPECT_EQ(Check(other_auth, signed_info, other.PublicHex()), "");

  FakeRequest post = info;
  post.method = "POST";
  // Calls SignRequest directly because the fixture's Sign expects signing to succeed.
  auto refused = SignRequest(post.View(), post.Body(), policy_, sender_, "*", &clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "private destination has not proved network membership");
  for (std::string bad :
       {std::string(), std::string("**"), std::string(63, 'a'), std::string("public")}) {
    SCOPED_TRACE(bad);
    // The temporary request lives until the end of this statement, which is long enough for the
    // view taken from it.
    auto r = SignRequest(Records().View(), {}, policy_, sender_, bad, &clock_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "private destination has not proved network membership");
  }

  // Forged by a member: a POST addressed to everyone is still refused.
  FakeRequest forged = Sign(post);
  forged.headers[std::string(kHeaderTarget)] = "*";
  Resign(forged, sender_);
  EXPECT_EQ(Check(forged), "private request targets another peer");
  // And a request for one peer is no good at another.
  EXPECT_EQ(Check(other_auth, Sign(Records()), other.PublicHex()),
            "private request targets another peer");
}

TEST_F(SignedRequests, MembershipIsCheckedFirst) {
  // Another private network with its own key: the sender's proof is good there, but the network ID
  // in the header is not the one the receiver expects.
  Policy foreign{"private", NewPrivateKey(), std::nullopt};
  FakeRequest r = Records();
  auto headers = SignRequest(r.View(), r.Body(), foreign, sender_, receiver_.PublicHex(), &clock_);
  ASSERT_TRUE(headers);
  r.Apply(*headers);
  EXPECT_EQ(Check(r), "private network membership required");
  // A proof of our network for another peer does not admit the sender.
  FakeRequest stolen = Sign(Records());
  crypto::SigningKey outsider(crypto::RandomKey());
  stolen.headers[std::string(kHeaderPeer)] = outsider.PublicHex();
  // The outsider signs with the key it names, so the signature would hold; what fails is the
  // proof, which was issued for sender_.
  Resign(stolen, outsider);
  EXPECT_EQ(Check(stolen), "private network membership required");
  // Nothing signed at all.
  EXPECT_EQ(Check(Records()), "private network membership required");
}

TEST_F(SignedRequests, ANonceIsKeyedByItsPeer) {
  crypto::SigningKey second(crypto::RandomKey());
  FakeRequest first = Sign(Records());
  // Both requests carry the same nonce. The second gets its own peer ID, proof and signature, so
  // the replay keys differ in the part before the colon.
  FakeRequest other = first;
  other.headers[std::string(kHeaderPeer)] = second.PublicHex();
  other.headers[std::string(kHeaderMembership)] = policy_.MemberProof(second.PublicHex());
  Resign(other, second);
  EXPECT_EQ(Check(first), "");
  EXPECT_EQ(Check(other), "");
  EXPECT_EQ(Check(other), "replayed private network request");
}

TEST_F(SignedRequests, BodyBoundsOnBothSides) {
  // Exactly 16,777,216 bytes, the largest body allowed on both sides; one byte more is already
  // refused at signing.
  FakeRequest big = Records(std::string(kMaxSignedBody, 'x'));
  EXPECT_EQ(Check(Sign(big)), "");

  FakeRequest over = Records(std::string(kMaxSignedBody + 1, 'x'));
  auto refused =
      SignRequest(over.View(), over.Body(), policy_, sender_, receiver_.PublicHex(), &clock_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "private peer request is too large");

  // A receiver reads at most one byte more than the bound and then refuses.
  FakeRequest small = Sign(Records());
  // Made by hand with the digest the header promises, so nothing but the size can be the cause of
  // the refusal.
  BodyDigest cut{kMaxSignedBody + 1, small.headers[std::string(kHeaderDigest)], false};
  EXPECT_EQ(Text(auth_.Verify(small.View(), cut, policy_.ID(), receiver_.PublicHex())),
            "private peer request exceeds its bound");
  EXPECT_EQ(Text(auth_.Verify(small.View(), BodyDigest::ReadFailed(), policy_.ID(),
                              receiver_.PublicHex())),
            "private peer request exceeds its bound");
  // None of that was remembered.
  EXPECT_EQ(Check(small), "");
}

TEST_F(SignedRequests, DigestMustBeLowerCase) {
  FakeRequest r = Sign(Records());
  std::string& digest = r.headers[std::string(kHeaderDigest)];
  for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Signed again so that the signature covers the upper-case text and only the comparison of
  // digests is left to fail.
  Resign(r, sender_);
  EXPECT_EQ(Check(r), "private network payload digest does not match");
  FakeRequest empty;
  empty.method = "GET";
  empty.path = "/api/mesh/v2/catalog";
  empty = Sign(empty);
  // A request without a body still carries a digest, that of zero bytes, so the receiver has no
  // special case for it.
  EXPECT_EQ(empty.headers[std::string(kHeaderDigest)], crypto::digest(std::string_view()));
  EXPECT_EQ(Check(empty), "");
}

TEST_F(SignedRequests, PublicNetworksSignNothingAndRefuseOnlyPrivateClaims) {
  Policy open{"public", "", std::nullopt};
  FakeRequest r = Records();
  // The target is nonsense on purpose: outside a private network the signer returns before it
  // looks at target or size.
  auto headers = SignRequest(r.View(), r.Body(), open, sender_, "not even a peer", &clock_);
  ASSERT_TRUE(headers);
  EXPECT_TRUE(headers->empty());
  Policy off{"disabled", "", std::nullopt};
  EXPECT_TRUE(SignRequest(r.View(), r.Body(), off, sender_, "", &clock_)->empty());

  // An absent network header and an explicit "public" are to be treated alike.
  for (std::string claim : {"", "public"}) {
    FakeRequest q = Records();
    if (!claim.empty()) q.headers[std::string(kHeaderNetwork)] = claim;
    // The body is not looked at, even when it could not be read.
    EXPECT_EQ(Text(auth_.Verify(q.View(), BodyDigest::ReadFailed(), "public", "x")), "");
    // The same request passes a second time because a public network does not use the replay
    // window.
    EXPECT_EQ(Text(auth_.Verify(q.View(), BodyDigest::ReadFailed(), "public", "x")), "");
  }
  // Signed for the private network, so its network header holds that network's ID, the one claim a
  // public peer refuses.
  FakeRequest claim = Sign(Records());
  EXPECT_EQ(Text(auth_.Verify(claim.View(), BodyDigest::Of(claim.Body()), "public", "x")),
            "private requests cannot use a public peer");
  // Neither the accepted requests nor the refused one left a key behind.
  EXPECT_EQ(auth_.replay_shape().remembered, 0u);
}

// The split check lets a server refuse before reading a body, and admits exactly as Verify does.
TEST_F(SignedRequests, HeadThenBody) {
  FakeRequest r = Sign(Records());
  auto head = auth_.VerifyHead(r.View(), policy_.ID(), receiver_.PublicHex());
  ASSERT_TRUE(head) << head.error().message;
  // The head is valid because the signature covers the digest header. The body is first compared
  // with that digest here, and the failure records nothing, so the same head still works on the
  // next line.
  EXPECT_EQ(Text(auth_.VerifyBody(*head, BodyDigest::Of(AsBytes(std::string_view("tampered"))))),
            "private network payload digest does not match");
  EXPECT_EQ(Text(auth_.VerifyBody(*head, BodyDigest::Of(r.Body()))), "");
  EXPECT_EQ(Text(auth_.VerifyBody(*head, BodyDigest::Of(r.Body()))),
            "replayed private network request");
  // The full check and the split one share a window and build the same key, so a request accepted
  // by one is a replay to the other.
  EXPECT_EQ(Check(r), "replayed private network request");

  FakeRequest forged = Sign(Records());
  forged.query = "more=1";
  auto refused = auth_.VerifyHead(forged.View(), policy_.ID(), receiver_.PublicHex());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "invalid private network request signature");
  // The one key is that of the first request; the forged one was refused at its head.
  EXPECT_EQ(auth_.replay_shape().remembered, 1u);
}

TEST_F(SignedRequests, ConcurrentDeliveriesAcceptEachRequestOnce) {
  std::vector<FakeRequest> requests;
  // Signed before the threads start, so all four offer the same 64 nonces.
  for (int i = 0; i < 64; ++i) requests.push_back(Sign(Records(std::to_string(i))));
  std::atomic<int> accepted{0}, replayed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Every thread offers every request, 256 deliveries in all. Looking up and recording a key
      // happen under one lock, so of four equal deliveries just one can win.
      for (const auto& r : requests) {
        std::string e = Check(r);
        if (e.empty()) {
          ++accepted;
        } else if (e == "replayed private network request") {
          ++replayed;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 64);
  // With 64 accepted and 192 replays all 256 deliveries are accounted for, so none failed for
  // another reason.
  EXPECT_EQ(replayed.load(), 3 * 64);
}

// ---- The replay window on its own -------------------------------------------------------------

TEST(ReplayWindow, RetentionIsInclusive) {
  ReplayWindow window;
  // Remembered until 1120: the repeat at 1120 is refused, while at 1121 the entry is dropped first
  // and the key is new again.
  ASSERT_TRUE(window.Admit("p:1", 1000));
  EXPECT_EQ(Text(window.Admit("p:1", 1000 + kReplayRetention)), "replayed private network request");
  EXPECT_TRUE(window.Admit("p:1", 1000 + kReplayRetention + 1));
}

TEST(ReplayWindow, RefusesWhenFullUntilEntriesExpire) {
  ReplayWindow window;
  for (std::size_t i = 0; i < kReplayCapacity; ++i) {
    // Time moves on one second per thousand keys, from 5000 to 5065, so the entries expire in
    // groups between 5120 and 5185 and none has expired at 5070.
    ASSERT_TRUE(window.Admit("p:" + std::to_string(i), 5000 + static_cast<std::int64_t>(i / 1000)));
  }
  EXPECT_EQ(Text(window.Admit("p:new", 5070)), "private network request window is full");
  // A known key is still reported as a replay although the window is full, because that test comes
  // first.
  EXPECT_EQ(Text(window.Admit("p:0", 5070)), "replayed private network request");
  EXPECT_EQ(window.shape().remembered, kReplayCapacity);
  // The first thousand expire one second after their retention.
  EXPECT_TRUE(window.Admit("p:new", 5000 + kReplayRetention + 1));
  // At 5121 only the keys 0 to 999, kept until 5120, are gone: 65,536 less 1,000 plus the new one
  // makes 64,537.
  EXPECT_EQ(window.shape().remembered, kReplayCapacity - 1000 + 1);
}

TEST(ReplayWindow, CompactsAfterManyExpiredArrivals) {
  ReplayWindow window;
  // One more than kReplayCompaction, the smallest number of expired entries that sets off a
  // compaction. They are kept until 220, the ten live ones until 320.
  for (int i = 0; i < 4097; ++i) ASSERT_TRUE(window.Admit("old:" + std::to_string(i), 100));
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(window.Admit("live:" + std::to_string(i), 200));
  auto shape = window.shape();
  EXPECT_EQ(shape.arrivals, 4107u);
  EXPECT_EQ(shape.offset, 0u);
  // At 221 the 4,097 old entries have expired; the next admission drops and compacts them.
  ASSERT_TRUE(window.Admit("next", 100 + kReplayRetention + 1));
  shape = window.shape();
  // The ten live keys and the new one; the arrival list has shrunk to the same length and starts
  // at 0 again.
  EXPECT_EQ(shape.remembered, 11u);
  EXPECT_EQ(shape.arrivals, 11u);
  EXPECT_EQ(shape.offset, 0u);
  // 4,096 consumed entries are not yet worth a copy.
  ReplayWindow small;
  for (int i = 0; i < 4096; ++i) ASSERT_TRUE(small.Admit("old:" + std::to_string(i), 100));
  ASSERT_TRUE(small.Admit("next", 300));
  // The threshold must be exceeded, not just reached, so the 4,096 consumed entries stay in the
  // list in front of the one live key.
  EXPECT_EQ(small.shape().offset, 4096u);
  EXPECT_EQ(small.shape().remembered, 1u);
}

// ---- An independent implementation agrees ------------------------------------------------------

struct CrossJob {
  std::string network_key, peer, proof, method, path, query, range, body, other_peer;
  std::map<std::string, std::string> headers;
  // Pairs each member with its name in the JSON text. Self may be const or not, so one list can
  // serve both writing and reading.
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("network_key", self.network_key);
    v("peer", self.peer);
    v("proof", self.proof);
    v("method", self.method);
    v("path", self.path);
    v("query", self.query);
    v("range", self.range);
    v("body", self.body);
    v("other_peer", self.other_peer);
    v("headers", self.headers);
  }
};

struct CrossAnswer {
  std::string network_id, digest, other_proof;
  // These start as false, so the test passes only if the script's answer sets them.
  bool proof_verified = false, request_verified = false, membership_verified = false;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("network_id", self.network_id);
    v("proof_verified", self.proof_verified);
    v("request_verified", self.request_verified);
    v("membership_verified", self.membership_verified);
    v("digest", self.digest);
    v("other_proof", self.other_proof);
  }
};

TEST_F(SignedRequests, PythonCryptographyAgrees) {
  FakeRequest r;
  // The request has a query with an escape, a range and a body, even though it is a GET, so that
  // no line of the signed text is empty.
  r.method = "GET";
  r.path = "/api/mesh/v2/objects/" + std::string(64, 'b');
  r.query = "a=%2F&b=1";
  r.headers["Range"] = "bytes=10-";
  r.body = "payload";
  r = Sign(r);
  crypto::SigningKey other(crypto::RandomKey());

  CrossJob job;
  // The script is given the network key, and the network ID and the proof for another peer that it
  // answers with are compared with this library's below.
  job.network_key = policy_.key;
  job.peer = sender_.PublicHex();
  job.proof = policy_.MemberProof(job.peer);
  job.method = r.method;
  job.path = r.path;
  job.query = r.query;
  job.range = r.headers["Range"];
  job.body = r.body;
  job.other_peer = other.PublicHex();
  // Copied one by one because the two maps order their keys differently and are different types.
  for (const auto& [k, v] : r.headers) job.headers[k] = v;

  qtb::testing::ScopedTempDir dir("meshnet_crosscheck_");
  const std::string path = dir.File("job.json");
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script opens it.
  std::ofstream(path) << json::Write(job);
  std::string command = std::string(QTB_PYTHON) + " " + QTB_SOURCE_DIR +
                        "/lib/meshnet/testdata/network_crosscheck.py " + path;
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) output.append(buf, n);
  // Reached only after the output has been read to its end, so the script is not cut off while
  // writing. A status other than 0 fails the test and shows what it printed.
  ASSERT_EQ(pclose(pipe), 0) << output;
  auto answer = json::Read<CrossAnswer>(output);
  ASSERT_TRUE(answer) << output;

  EXPECT_EQ(answer->network_id, policy_.ID());
  EXPECT_TRUE(answer->proof_verified);
  EXPECT_TRUE(answer->membership_verified);
  EXPECT_TRUE(answer->request_verified);
  EXPECT_EQ(answer->digest, r.headers[std::string(kHeaderDigest)]);
  // Their proof for another peer is ours, byte for byte, and we accept it.
  EXPECT_EQ(answer->other_proof, policy_.MemberProof(other.PublicHex()));
  EXPECT_TRUE(VerifyMember(policy_.ID(), other.PublicHex(), answer->other_proof));
}

}  // namespace
}  // namespace qtb::meshnet
