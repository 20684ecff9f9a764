/*
 * Signs requests between members of a private network and checks them on arrival. Both sides build
 * the signed text with SignedText, so a signature holds only when sender and receiver see the same
 * bytes in each part. The receiver checks the claims in the headers first and asks the replay
 * window last, because admission records the request. CheckedHead carries the digest and replay
 * key from the header checks to the body checks, which lets the work run at once in Verify or be
 * split over VerifyHead and VerifyBody. Requests share the window and the table of proven members,
 * each under its own mutex.
 */
#include "meshnet/auth.h"

#include <charconv>

#include "base/url.h"
#include "crypto/crypto.h"

namespace qtb::meshnet {
namespace {

constexpr std::string_view kRequestLabel = "quintarbloom-network-request-v1";

// Whole Unix seconds in decimal, signed, an optional "+" or "-" and nothing else.
bool ParseSeconds(std::string_view text, std::int64_t& out) {
  // from_chars takes a minus sign but no plus, so the plus is removed by hand. Without the second
  // test "+-5" would then be read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return false;
  }
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 10);
  // from_chars reports success even when it stops early, so the end is compared too:
  // "1800000000.0" stops at the dot and is refused. A number beyond 64 bits comes back as an
  // error.
  return ec == std::errc() && end == text.data() + text.size();
}

// Compares the decoded path, so "/api/mesh/v2/%69nfo" counts as the info route too. Signer and
// receiver both ask here and so agree on which requests may name "*".
bool IsInfoRequest(std::string_view method, std::string_view escaped_path) {
  if (method != "GET") return false;
  auto path = PercentDecode(escaped_path);
  return path && *path == kInfoPath;
}

Result<> CheckBody(const CheckedHead& head, const BodyDigest& body) {
  // A failed read leaves size at 0, so only the flag tells it from an empty body. A body of
  // exactly kMaxSignedBody bytes passes.
  if (body.failed || body.size > kMaxSignedBody) {
    return Fail("private peer request exceeds its bound");
  }
  // Compared as text: the digest must be written in lower case, as the signer writes it.
  if (head.digest.size() != 64 || head.digest != body.sha256_hex) {
    return Fail("private network payload digest does not match");
  }
  return {};
}

// The peer ID is itself the public key in hex, so no key is looked up. This proves only that the
// sender holds that key; that the key belongs to a member is for CheckClaims to establish.
Result<> CheckSignature(const RequestView& request, std::string_view network_id) {
  std::string_view peer = request.header(kHeaderPeer);
  auto public_key = HexDecode(peer);
  auto signature = Base64URLDecode(request.header(kHeaderSignature));
  if (!public_key || !signature) return Fail("invalid private network request signature");
  std::string text = SignedText(request.method, request.escaped_path, request.raw_query,
                                request.header(kHeaderTarget), network_id, peer,
                                request.header(kHeaderTime), request.header(kHeaderNonce),
                                request.header(kHeaderDigest), request.header("Range"));
  if (!crypto::Ed25519Verify(*public_key, AsBytes(text), *signature)) {
    return Fail("invalid private network request signature");
  }
  return {};
}

}  // namespace

std::int64_t UnixSeconds(const Clock* clock) {
  auto since_epoch = clock->Wall().time_since_epoch();
  // floor rounds down before 1970 as well: half a second before the epoch gives -1, where a plain
  // cast would give 0.
  return std::chrono::floor<std::chrono::seconds>(since_epoch).count();
}

BodyDigest BodyDigest::Of(ByteView body) {
  BodyDigest out;
  out.size = body.size();
  out.sha256_hex = crypto::digest(body);
  return out;
}

BodyDigest BodyDigest::ReadFailed() {
  BodyDigest out;
  out.failed = true;
  return out;
}

std::string SignedText(std::string_view method, std::string_view escaped_path,
                       std::string_view raw_query, std::string_view target,
                       std::string_view network_id, std::string_view peer_id, std::string_view time,
                       std::string_view nonce, std::string_view digest, std::string_view range) {
  std::string text;
  // The 11 covers nine line breaks and the question mark, with one byte to spare. It affects the
  // allocation, not the text.
  text.reserve(kRequestLabel.size() + method.size() + escaped_path.size() + raw_query.size() +
               target.size() + network_id.size() + peer_id.size() + time.size() + nonce.size() +
               digest.size() + range.size() + 11);
  text.append(kRequestLabel).push_back('\n');
  text.append(method).push_back('\n');
  text.append(escaped_path);
  if (!raw_query.empty()) text.append("?").append(raw_query);
  text.push_back('\n');
  text.append(target).push_back('\n');
  text.append(network_id).push_back('\n');
  text.append(peer_id).push_back('\n');
  text.append(time).push_back('\n');
  text.append(nonce).push_back('\n');
  text.append(digest).push_back('\n');
  // No line break follows, so without a "Range" header the text ends in the break after the digest
  // and the tenth line is empty.
  text.append(range);
  return text;
}

// Members are initialized in the order the class declares them: private_ and identity_ must stay
// ahead of network_ and proof_, which read them.
RequestSigner::RequestSigner(const Policy& policy, crypto::SigningKey identity, const Clock* clock)
    : private_(policy.mode == kModePrivate),
      identity_(std::move(identity)),
      network_(private_ ? policy.ID() : ""),
      proof_(private_ ? policy.MemberProof(identity_.PublicHex()) : ""),
      clock_(clock) {}

Result<std::vector<HeaderValue>> RequestSigner::Sign(const RequestView& request, ByteView body,
                                                     std::string_view target) const {
  std::vector<HeaderValue> headers;
  if (!private_) return headers;
  // Looks only at the form of the target; the receiver compares it with its own ID.
  if (!IsHex32(target) && !(target == "*" && IsInfoRequest(request.method, request.escaped_path))) {
    return Fail("private destination has not proved network membership");
  }
  if (body.size() > kMaxSignedBody) return Fail("private peer request is too large");

  const std::string& peer = identity_.PublicHex();
  std::string digest = crypto::digest(body);
  // A new nonce for each call gives each signing its own replay key, so a request sent again must
  // be signed again.
  std::string nonce = HexEncode(crypto::RandomKey());
  std::string time = std::to_string(UnixSeconds(clock_));
  // Built before the headers, because the pushes below move time, nonce and digest away.
  std::string text = SignedText(request.method, request.escaped_path, request.raw_query, target,
                                network_, peer, time, nonce, digest, request.header("Range"));
  std::string signature = Base64URLEncode(identity_.Sign(text));

  headers.reserve(8);
  headers.push_back({std::string(kHeaderNetwork), network_});
  headers.push_back({std::string(kHeaderPeer), peer});
  headers.push_back({std::string(kHeaderMembership), proof_});
  headers.push_back({std::string(kHeaderTime), std::move(time)});
  headers.push_back({std::string(kHeaderNonce), std::move(nonce)});
  headers.push_back({std::string(kHeaderTarget), std::string(target)});
  headers.push_back({std::string(kHeaderDigest), std::move(digest)});
  headers.push_back({std::string(kHeaderSignature), std::move(signature)});
  return headers;
}

Result<std::vector<HeaderValue>> SignRequest(const RequestView& request, ByteView body,
                                             const Policy& policy,
                                             const crypto::SigningKey& identity,
                                             std::string_view target, const Clock* clock) {
  return RequestSigner(policy, identity, clock).Sign(request, body, target);
}

// ---- Replay window ----------------------------------------------------------------------------

Result<> ReplayWindow::Admit(std::string key, std::int64_t now) {
  MutexLock lock(&mu_);
  // The list is in arrival order, so the loop can stop at the first live entry. An entry whose
  // last second is now stays.
  while (offset_ < order_.size() && order_[offset_].until < now) {
    seen_.erase(order_[offset_].key);
    ++offset_;
  }
  // Removing entries from the front of a vector shifts all the rest, so consumed ones are left in
  // place until enough have gathered to pay for one move of the live ones.
  if (offset_ > kReplayCompaction) {
    std::vector<Seen> live(
        std::make_move_iterator(order_.begin() + static_cast<std::ptrdiff_t>(offset_)),
        std::make_move_iterator(order_.end()));
    order_ = std::move(live);
    offset_ = 0;
  }
  // Asked before the capacity, so a repeat is reported as a replay even when the window is full.
  if (seen_.contains(key)) return Fail("replayed private network request");
  // A full window refuses newcomers; dropping a live key instead would let its request be played
  // again.
  if (seen_.size() >= capacity_) return Fail("private network request window is full");
  // A request admitted at 1000 may carry the time 1060 and so pass the time check until 1120,
  // which is also the last second it is remembered.
  std::int64_t until = now + kReplayRetention;
  // The map copies the key before the list takes it; the other way round the map would get a
  // moved-from string.
  seen_.emplace(key, until);
  order_.push_back(Seen{std::move(key), until});
  return {};
}

ReplayWindow::Shape ReplayWindow::shape() const {
  MutexLock lock(&mu_);
  return Shape{seen_.size(), order_.size(), offset_};
}

// ---- Authenticator ----------------------------------------------------------------------------

Result<CheckedHead> Authenticator::CheckClaims(const RequestView& request,
                                               std::string_view network_id,
                                               std::string_view own_peer_id,
                                               std::int64_t now) const {
  CheckedHead head;
  std::string_view network = request.header(kHeaderNetwork);
  if (network_id == kModePublic) {
    if (!network.empty() && network != kModePublic) {
      return Fail("private requests cannot use a public peer");
    }
    // The replay key and digest stay empty here, so callers test is_public before they use them.
    head.is_public = true;
    return head;
  }
  std::string_view peer = request.header(kHeaderPeer);
  if (network != network_id || !IsMember(network_id, peer, request.header(kHeaderMembership))) {
    return Fail("private network membership required");
  }
  std::string_view target = request.header(kHeaderTarget);
  if (target != own_peer_id &&
      !(target == "*" && IsInfoRequest(request.method, request.escaped_path))) {
    return Fail("private request targets another peer");
  }
  std::int64_t sent = 0;
  std::string_view nonce = request.header(kHeaderNonce);
  // The bounds are computed from now, not from sent, which the sender chooses and which could
  // overflow near the ends of its range. At 1000 the times 940 to 1060 pass.
  if (!ParseSeconds(request.header(kHeaderTime), sent) || sent < now - kClockWindow ||
      sent > now + kClockWindow || !IsHex32(nonce)) {
    return Fail("expired private network request");
  }
  head.replay_key.reserve(peer.size() + 1 + nonce.size());
  head.replay_key.append(peer).append(":").append(nonce);
  head.digest = std::string(request.header(kHeaderDigest));
  return head;
}

bool Authenticator::IsMember(std::string_view network_id, std::string_view peer,
                             std::string_view proof) const {
  std::string key;
  key.reserve(network_id.size() + peer.size() + proof.size() + 2);
  key.append(network_id).append("\n").append(peer).append("\n").append(proof);
  {
    MutexLock lock(&members_mu_);
    if (members_.contains(key)) return true;
  }
  // Verified without the lock, so two threads may both check a new proof; the second insertion
  // changes nothing. Failed proofs are not stored and cannot fill the table.
  if (!VerifyMember(network_id, peer, proof)) return false;
  MutexLock lock(&members_mu_);
  // A plain bound: members are few, so a full table is a rare event and starting over is cheap.
  if (members_.size() >= kMemberCacheSize) members_.clear();
  members_.insert(std::move(key));
  return true;
}

Authenticator::Authenticator(Options options)
    : clock_(options.clock), window_(options.replay_capacity) {}

Result<> Authenticator::Verify(const RequestView& request, const BodyDigest& body,
                               std::string_view network_id, std::string_view own_peer_id) {
  std::int64_t now = UnixSeconds(clock_);
  auto head = CheckClaims(request, network_id, own_peer_id, now);
  if (!head) return Fail(std::move(head.error()));
  if (head->is_public) return {};
  if (auto ok = CheckBody(*head, body); !ok) return ok;
  if (auto ok = CheckSignature(request, network_id); !ok) return ok;
  // Comes last, so a request that fails a check does not use up the nonce of the genuine one.
  return window_.Admit(std::move(head->replay_key), now);
}

// Leaves the replay window alone, so the same head can pass here repeatedly; only VerifyBody makes
// it count once.
Result<CheckedHead> Authenticator::VerifyHead(const RequestView& request,
                                              std::string_view network_id,
                                              std::string_view own_peer_id) const {
  auto head = CheckClaims(request, network_id, own_peer_id, UnixSeconds(clock_));
  if (!head || head->is_public) return head;
  if (auto ok = CheckSignature(request, network_id); !ok) return Fail(std::move(ok.error()));
  return head;
}

Result<> Authenticator::VerifyBody(const CheckedHead& head, const BodyDigest& body) {
  if (head.is_public) return {};
  if (auto ok = CheckBody(head, body); !ok) return ok;
  // The clock is read again, so retention runs from the time the body was checked, not from the
  // head.
  return window_.Admit(head.replay_key, UnixSeconds(clock_));
}

}  // namespace qtb::meshnet
