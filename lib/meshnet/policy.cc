/*
 * Builds, checks and stores the policy that ties a node to a network, and issues and verifies the
 * membership proofs signed with a private network's key. A policy starts as the defaults, is
 * overlaid by the JSON file and then the environment, and is validated; settling then applies the
 * command line overrides and validates again. ID, Validate and MemberProof all decode the key text
 * through privateKey, so they agree on which keys are usable. MemberProof and VerifyMember both
 * build the signed bytes with MemberText, and a change there invalidates every proof already
 * issued.
 */
#include "meshnet/policy.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/encoding.h"
#include "base/file.h"
#include "http/message.h"

#ifndef QTB_DEFAULT_RELAY_URL
#define QTB_DEFAULT_RELAY_URL ""
#endif

namespace qtb::meshnet {

namespace {

// Leads every signed text, so a signature the same key made over text without this label does not
// pass as a membership proof.
constexpr std::string_view kMemberLabel = "quintarbloom-network-member-v1\n";
// The policy file is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxPolicyFile = 1u << 20;
// A network key file holds one key of 51 characters; anything far larger is not one.
constexpr std::size_t kMaxKeyFile = 4096;

// Always returns at least one piece: "" gives one empty string and "a,,b" gives "a", "" and "b".
// When no separator is left, substr(0, npos) takes the whole remainder.
std::vector<std::string> SplitAll(std::string_view text, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto pos = text.find(sep);
    out.emplace_back(text.substr(0, pos));
    if (pos == std::string_view::npos) break;
    text.remove_prefix(pos + 1);
  }
  return out;
}

}  // namespace

// ---- Keys -------------------------------------------------------------------------------------

Result<crypto::SigningKey> privateKey(const Policy& policy) {
  std::string_view key = policy.key;
  // The size must exceed the prefix, so "qtbnet1." alone counts as a missing key and not as an
  // invalid one.
  if (key.size() > kNetworkKeyPrefix.size() && key.starts_with(kNetworkKeyPrefix)) {
    auto seed = Base64URLDecode(key.substr(kNetworkKeyPrefix.size()));
    // The size check must come before the memcpy below, which always reads 32 bytes from the
    // decoded seed.
    if (!seed || seed->size() != 32) return Fail("invalid private network key");
    crypto::Key32 raw{};
    std::memcpy(raw.data(), seed->data(), raw.size());
    crypto::SigningKey out(raw);
    // The signing key is already built, so both working copies of the seed can go. OPENSSL_cleanse
    // is used because a compiler may drop a plain memset on memory that is not read again.
    OPENSSL_cleanse(raw.data(), raw.size());
    OPENSSL_cleanse(seed->data(), seed->size());
    return out;
  }
  // Deliberately the same answer for a missing key and for any text without the prefix, so that
  // nothing about a mistyped key is echoed back.
  return Fail("a private network key is required");
}

std::string NewPrivateKey() {
  crypto::Key32 seed = crypto::RandomKey();
  std::string text(kNetworkKeyPrefix);
  text += Base64URLEncode(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return text;
}

std::string MemberText(std::string_view network_id, std::string_view peer_id) {
  std::string text(kMemberLabel);
  text.append(network_id);
  text.push_back('\n');
  text.append(peer_id);
  return text;
}

// ---- Policy -----------------------------------------------------------------------------------

const std::vector<std::string>& Policy::RelayList() const {
  // Static, so the returned reference stays valid after the call when the policy has no list.
  static const std::vector<std::string> kNone;
  return relays ? *relays : kNone;
}

Policy Policy::Normalized() const {
  Policy out = *this;
  if (out.relays && out.relays->empty()) out.relays.reset();
  return out;
}

std::string Policy::ID() const {
  // Tested before the key, so a public policy has the ID "public" even if it carries a key.
  if (mode == kModePublic) return std::string(kModePublic);
  auto key_pair = privateKey(*this);
  if (!key_pair) return "";
  return key_pair->PublicHex();
}

Result<> Policy::Validate() const {
  if (mode != kModePublic && mode != kModePrivate && mode != kModeDisabled) {
    return Fail("network mode must be public or private");
  }
  if (mode == kModePrivate) {
    if (auto key_pair = privateKey(*this); !key_pair) return Fail(key_pair.error());
  } else if (!key.empty()) {
    return Fail("network keys belong only to private networks");
  }
  const auto& list = RelayList();
  // The count is checked before any entry, so five malformed relays report the count.
  if (list.size() > kMaxRelays) return Fail("at most four discovery servers are allowed");
  for (const auto& relay : list) {
    if (!ValidRelay(relay))
      return Fail("discovery servers require HTTPS and the /quintarbloom path");
  }
  return {};
}

std::string Policy::MemberProof(std::string_view peer_id) const {
  if (mode != kModePrivate) return "";
  auto key_pair = privateKey(*this);
  if (!key_pair) return "";
  // The signed text holds the network ID exactly as PublicHex writes it; a verifier must pass the
  // same spelling.
  auto signature = key_pair->Sign(MemberText(key_pair->PublicHex(), peer_id));
  return Base64URLEncode(signature);
}

// ---- Checks -----------------------------------------------------------------------------------

bool VerifyMember(std::string_view network_id, std::string_view peer_id, std::string_view proof) {
  // A public network has no key to sign with, so a proof that is not empty is refused here.
  if (network_id == kModePublic) return IsHex32(peer_id) && proof.empty();
  if (!IsHex32(network_id) || !IsHex32(peer_id)) return false;
  auto network_public = HexDecode(network_id);
  auto signature = Base64URLDecode(proof);
  if (!network_public || !signature) return false;
  // The signature covers the ID texts as passed, not their decoded bytes. An upper case network ID
  // decodes to the same public key but gives a different text, and the proof fails.
  return crypto::Ed25519Verify(*network_public, AsBytes(MemberText(network_id, peer_id)),
                               *signature);
}

// ---- The policy file and the environment ------------------------------------------------------

std::string_view DefaultRelay() { return QTB_DEFAULT_RELAY_URL; }

Policy DefaultPolicy() {
  Policy policy;
  policy.mode = std::string(kModePublic);
  // Without a built-in relay the list stays absent; a list holding "" would fail Validate.
  if (!DefaultRelay().empty()) {
    policy.relays = std::vector<std::string>{std::string(DefaultRelay())};
  }
  return policy;
}

Environment ProcessEnvironment() {
  // getenv needs a terminated string, which a string_view does not promise, hence the temporary.
  // The value is copied out because later changes to the environment may invalidate the pointer.
  return [](std::string_view name) -> std::optional<std::string> {
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

LoadedPolicy LoadNetworkPolicy(const std::string& path, const Environment& env) {
  LoadedPolicy out{DefaultPolicy(), std::nullopt};
  // A missing file leaves the defaults in place. Any other read or decode failure returns at once,
  // before the environment is looked at. Decoding writes into the defaults, so a key absent from
  // the file keeps its default.
  auto text = ReadSmallFile(path, kMaxPolicyFile);
  if (!text) {
    if (!text.error().IsNotExist()) {
      out.error = text.error();
      return out;
    }
  } else if (auto decoded = json::ReadInto(*text, out.policy, {kMaxPolicyFile, 16}); !decoded) {
    out.error = decoded.error().Wrap("network policy file " + path);
    return out;
  }
  // A variable that is set but empty is not ignored: it splits into one empty relay, which
  // Validate refuses.
  if (auto relays = env("QTB_RELAY_URLS")) {
    if (*relays == "off") {
      out.policy.relays.reset();
    } else {
      out.policy.relays = SplitAll(*relays, ',');
    }
  }
  if (auto mode = env("QTB_NETWORK_MODE"); mode && !mode->empty()) out.policy.mode = *mode;
  if (auto valid = out.policy.Validate(); !valid) out.error = valid.error();
  return out;
}

LoadedPolicy LoadNetworkPolicy(const std::string& path) {
  return LoadNetworkPolicy(path, ProcessEnvironment());
}

Result<Policy> SettleNetworkPolicy(const std::string& path, const PolicyOverrides& overrides,
                                   const Environment& env) {
  LoadedPolicy loaded = LoadNetworkPolicy(path, env);
  if (loaded.error) return Fail(std::move(*loaded.error));
  Policy policy = std::move(loaded.policy);
  // The stored policy has passed validation by now. The key is dropped with a mode other than
  // private, since Validate would refuse the pair.
  if (!overrides.mode.empty()) {
    policy.mode = overrides.mode;
    if (policy.mode != kModePrivate) policy.key.clear();
  }
  if (!overrides.key_file.empty()) {
    auto text = ReadSmallFile(overrides.key_file, kMaxKeyFile);
    if (!text) return Fail(text.error().Wrap("network key file"));
    policy.key = std::string(TrimSpace(*text));
    policy.mode = kModePrivate;
  }
  // Comes last, so a fresh key replaces one just read from a key file, though that file must still
  // be readable.
  if (overrides.new_key) {
    policy.key = NewPrivateKey();
    policy.mode = kModePrivate;
  }
  if (auto valid = policy.Validate(); !valid) return Fail(std::move(valid.error()));
  return policy;
}

Result<Policy> SettleNetworkPolicy(const std::string& path, const PolicyOverrides& overrides) {
  return SettleNetworkPolicy(path, overrides, ProcessEnvironment());
}

std::string NetworkConfigPath(std::string_view client_config_path) {
  // For "conf/mesh.json" the last slash is at 4, which gives "conf/network.json".
  auto slash = client_config_path.rfind('/');
  if (slash == std::string_view::npos) return "network.json";
  if (slash == 0) return "/network.json";
  return std::string(client_config_path.substr(0, slash)) + "/network.json";
}

std::string PolicyFileText(const Policy& policy) { return json::Write(policy.Normalized()); }

}  // namespace qtb::meshnet
