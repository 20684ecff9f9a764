#pragma once

// Signed peer requests of a private network. Every request from one member to another carries
// the sender's membership proof, names the peer it is meant for, and signs its request line, body
// digest and byte range with the sender's identity key, with a time and a fresh nonce; the
// receiver's Authenticator checks all of it and remembers what it accepted, so that a captured
// request cannot be played again.
//
// The functions here see a request only through RequestView, so that any HTTP layer can use them:
// the client applies the headers SignRequest returns; the server hands the Authenticator a view of
// the request line and headers plus what it read of the body.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/clock.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/sync.h"
#include "meshnet/policy.h"

namespace qtb::meshnet {

inline constexpr std::string_view kHeaderNetwork = "X-QTB-Network";
inline constexpr std::string_view kHeaderPeer = "X-QTB-Peer";
inline constexpr std::string_view kHeaderMembership = "X-QTB-Membership";
inline constexpr std::string_view kHeaderTime = "X-QTB-Network-Time";
inline constexpr std::string_view kHeaderNonce = "X-QTB-Network-Nonce";
inline constexpr std::string_view kHeaderTarget = "X-QTB-Network-Target";
inline constexpr std::string_view kHeaderDigest = "X-QTB-Network-Digest";
inline constexpr std::string_view kHeaderSignature = "X-QTB-Network-Signature";

// The largest body a signed request may carry; readers stop after one byte more.
inline constexpr std::uint64_t kMaxSignedBody = 16'777'216;
// How far the sender's time may be from the receiver's, either way, in seconds (inclusive).
inline constexpr std::int64_t kClockWindow = 60;
// How long an accepted request is remembered, in seconds. Longer than the whole clock window, so
// a request still inside its window is still remembered.
inline constexpr std::int64_t kReplayRetention = 120;
inline constexpr std::size_t kReplayCapacity = 65'536;
// Consumed entries at the head of the arrival list that trigger a compaction.
inline constexpr std::size_t kReplayCompaction = 4'096;

// The route a sender may address to "*" before it knows who answers.
inline constexpr std::string_view kInfoPath = "/api/mesh/v2/info";

// The wall-clock time of clock in whole Unix seconds, the unit requests carry.
std::int64_t UnixSeconds(const Clock* clock);

// What signing and verification read of a request. The strings must outlive the calls.
struct RequestView {
  std::string_view method;        // as sent, e.g. "GET"
  std::string_view escaped_path;  // the path exactly as in the request line
  std::string_view raw_query;     // after "?", "" when none
  // The first value of a header (names compare without regard to case); "" when absent.
  std::function<std::string_view(std::string_view name)> header;
};

// What the receiver read of a body: its length and SHA-256, or that reading failed. Readers stop
// after kMaxSignedBody + 1 bytes, so a larger body shows as size kMaxSignedBody + 1.
struct BodyDigest {
  std::uint64_t size = 0;
  std::string sha256_hex;  // lowercase
  bool failed = false;

  static BodyDigest Of(ByteView body);
  static BodyDigest ReadFailed();
};

struct HeaderValue {
  std::string name;
  std::string value;
  friend bool operator==(const HeaderValue&, const HeaderValue&) = default;
};

// The ten lines an identity key signs, joined by "\n": the version label, method, escaped path
// with "?" and the raw query when there is one, target, network ID, peer ID, time, nonce, body
// digest and the "Range" header.
std::string SignedText(std::string_view method, std::string_view escaped_path,
                       std::string_view raw_query, std::string_view target,
                       std::string_view network_id, std::string_view peer_id, std::string_view time,
                       std::string_view nonce, std::string_view digest, std::string_view range);

// The headers that make request a signed request of the policy's private network, from the
// member with this identity key to the peer target (a peer ID, or "*" for a GET of
// "/api/mesh/v2/info" alone). The caller sets each header, replacing earlier values, and sends
// exactly the method, path, query, body and "Range" header it described. Returns no headers
// unless the policy is private.
// Fails with "private destination has not proved network membership" for another target and
// "private peer request is too large" for a body over kMaxSignedBody bytes.
Result<std::vector<HeaderValue>> SignRequest(const RequestView& request, ByteView body,
                                             const Policy& policy,
                                             const crypto::SigningKey& identity,
                                             std::string_view target,
                                             const Clock* clock = RealClock());

// SignRequest for one member of one network, with the network ID and the member's proof worked
// out once. Thread safety: Sign may be called from any thread at once.
class RequestSigner {
 public:
  RequestSigner(const Policy& policy, crypto::SigningKey identity,
                const Clock* clock = RealClock());

  Result<std::vector<HeaderValue>> Sign(const RequestView& request, ByteView body,
                                        std::string_view target) const;

 private:
  const bool private_;
  const crypto::SigningKey identity_;
  const std::string network_;
  const std::string proof_;
  const Clock* const clock_;  // Not owned; outlives the signer.
};

// A request whose line and headers passed; what remains is its body and the replay window.
struct CheckedHead {
  bool is_public = false;  // a public network: nothing more to check
  std::string replay_key;  // peer ":" nonce
  std::string digest;      // the X-QTB-Network-Digest value
};

// Remembers accepted requests by key until they expire, in arrival order. A key is refused while
// remembered, and any key is refused while kReplayCapacity keys are remembered.
// Thread safety: any method, any thread.
class ReplayWindow {
 public:
  explicit ReplayWindow(std::size_t capacity = kReplayCapacity) : capacity_(capacity) {}
  ReplayWindow(const ReplayWindow&) = delete;
  ReplayWindow& operator=(const ReplayWindow&) = delete;

  // Drops what expired before now, then records key until now + kReplayRetention. Fails with
  // "replayed private network request" or "private network request window is full" and then
  // records nothing.
  Result<> Admit(std::string key, std::int64_t now) EXCLUDES(mu_);

  struct Shape {
    std::size_t remembered = 0;  // keys held
    std::size_t arrivals = 0;    // length of the arrival list, consumed entries included
    std::size_t offset = 0;      // index of the first live arrival
  };
  Shape shape() const EXCLUDES(mu_);

 private:
  struct Seen {
    std::string key;
    std::int64_t until = 0;
  };
  const std::size_t capacity_;
  mutable Mutex mu_;  // Guards the three members below; never held across I/O.
  std::unordered_map<std::string, std::int64_t> seen_ GUARDED_BY(mu_);
  // seen_'s entries in arrival order; expiries never decrease while the clock does not go back.
  std::vector<Seen> order_ GUARDED_BY(mu_);
  std::size_t offset_ GUARDED_BY(mu_) = 0;  // the first live entry of order_
};

// The verifier of signed requests for one installed network policy, with its replay window.
// Thread safety: any method, any thread; requests are checked concurrently and meet only in the
// replay window.
class Authenticator {
 public:
  struct Options {
    const Clock* clock = RealClock();  // Not owned; outlives the authenticator.
    std::size_t replay_capacity = kReplayCapacity;
  };
  Authenticator() : Authenticator(Options{}) {}
  explicit Authenticator(Options options);
  Authenticator(const Authenticator&) = delete;
  Authenticator& operator=(const Authenticator&) = delete;

  // Checks a request in full, in this order: network and membership, target, time and nonce,
  // body bound, body digest, signature, replay window. In a public network (network_id "public")
  // only a claim of a private network is refused. Every failure is to be answered the same way;
  // the message tells which rule was broken.
  Result<> Verify(const RequestView& request, const BodyDigest& body, std::string_view network_id,
                  std::string_view own_peer_id);

  // The same checks split so that a server can refuse a request before reading its body:
  // VerifyHead checks network, target, time, nonce and the signature (which covers the digest
  // header, not the body itself); VerifyBody then checks the body bound and digest and admits the
  // request to the replay window. A request may fail with another rule's message than Verify's
  // when it breaks several; callers answer them all alike.
  Result<CheckedHead> VerifyHead(const RequestView& request, std::string_view network_id,
                                 std::string_view own_peer_id) const;
  Result<> VerifyBody(const CheckedHead& head, const BodyDigest& body);

  ReplayWindow::Shape replay_shape() const { return window_.shape(); }

 private:
  // Claims checked before the signature: network and membership, target, time and nonce.
  Result<CheckedHead> CheckClaims(const RequestView& request, std::string_view network_id,
                                  std::string_view own_peer_id, std::int64_t now) const;
  // VerifyMember, remembering proofs that passed: a peer sends the same proof with every request.
  bool IsMember(std::string_view network_id, std::string_view peer, std::string_view proof) const;

  static constexpr std::size_t kMemberCacheSize = 4096;

  const Clock* const clock_;
  ReplayWindow window_;
  mutable Mutex members_mu_;  // Guards members_; held only for a look-up or an insertion.
  mutable std::unordered_set<std::string> members_
      GUARDED_BY(members_mu_);  // network "\n" peer "\n" proof that verified
};

}  // namespace qtb::meshnet
