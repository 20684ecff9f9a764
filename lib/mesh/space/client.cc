// Opening a space, the shared environment, the write lock, folder paths and folder secrets.

#include "mesh/space/client.h"

#include <cstdio>
#include <ctime>
#include <iostream>
#include <utility>

#include "base/encoding.h"
#include "mesh/record/key.h"

namespace qtb::space {

// ---- ClientEnv --------------------------------------------------------------------------------

Result<std::shared_ptr<ClientEnv>> ClientEnv::Make(Executor ex, ClientEnvOptions options) {
  http::ClientSettings settings;
  settings.timeout = options.exchange_timeout;
  settings.dial_timeout = options.exchange_timeout;
  settings.max_idle_per_host = kIdlePerHost;
  settings.idle_timeout = kIdleTimeout;
  settings.max_response_body = kMaxReplyBody;
  settings.max_redirects = 0;
  auto client = http::Client::Make(std::move(ex), settings);
  if (!client) return Fail(client.error().Wrap("coordinator client"));
  return std::shared_ptr<ClientEnv>(new ClientEnv(std::move(*client), options));
}

void ClientEnv::Log(std::string_view line) const {
  if (log_sink) {
    log_sink(line);
    return;
  }
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  std::string text = stamp;
  text.append(line);
  text.push_back('\n');
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// ---- Folder paths -----------------------------------------------------------------------------

namespace {

// Unicode White_Space.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at text[i] and its length; none for a byte that does not start a
// well-formed UTF-8 sequence (such bytes are never white space).
std::optional<std::pair<char32_t, std::size_t>> DecodeAt(std::string_view text, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const unsigned char lead = b(0);
  if (lead < 0x80) return std::pair<char32_t, std::size_t>{lead, 1};
  std::size_t n = 0;
  char32_t c = 0;
  if ((lead & 0xE0) == 0xC0) {
    n = 2;
    c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    n = 3;
    c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    n = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (i + n > text.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (b(k) & 0x3F);
  }
  // Overlong forms and surrogates are not well formed.
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (c < kMin[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return std::pair<char32_t, std::size_t>{c, n};
}

std::string_view TrimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    auto c = DecodeAt(text, 0);
    if (!c || !IsWhiteSpace(c->first)) break;
    text.remove_prefix(c->second);
  }
  while (!text.empty()) {
    // The last code point starts at the last byte that is not a continuation byte.
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    auto c = DecodeAt(text, start);
    if (!c || start + c->second != text.size() || !IsWhiteSpace(c->first)) break;
    text.remove_suffix(c->second);
  }
  return text;
}

bool BadPart(std::string_view part) {
  if (part == ".." || part.size() > kMaxFolderPart) return true;
  static constexpr std::string_view kForbidden{"\\\0\n\r\t<>:\"|?*", 12};
  return part.find_first_of(kForbidden) != std::string_view::npos;
}

}  // namespace

Result<std::string> Normalize(std::string_view path) {
  std::string_view text = TrimWhiteSpace(path);
  while (!text.empty() && text.front() == '/') text.remove_prefix(1);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (!text.empty()) {
    const std::size_t slash = text.find('/');
    const std::string_view part = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (BadPart(part)) return Fail(Code::kInvalid, "invalid folder path");
    parts.push_back(part);
  }
  if (parts.size() > kMaxFolderDepth) {
    return Fail(Code::kInvalid, "folder nesting exceeds 24 levels");
  }
  std::string joined;
  for (const auto& part : parts) {
    if (!joined.empty()) joined.push_back('/');
    joined.append(part);
  }
  return joined;
}

// ---- The client -------------------------------------------------------------------------------

namespace {

crypto::Key32 SeedOf(const record::Key& key) {
  crypto::Key32 seed{};
  // ParseKey has checked that the seed is base64url of 32 bytes.
  auto bytes = Base64URLDecode(key.seed);
  if (bytes && bytes->size() == seed.size()) std::copy(bytes->begin(), bytes->end(), seed.begin());
  return seed;
}

}  // namespace

Client::Client(peer::Peer& peer, record::Key key, std::shared_ptr<ClientEnv> env)
    : peer_(peer),
      key_(std::move(key)),
      seed_(SeedOf(key_)),
      signer_(crypto::derive(seed_, "sign")),
      env_(std::move(env)) {}

Task<Result<WriteLock>> Client::LockWrites(Context ctx) {
  auto guard = co_await mu_.Lock(std::move(ctx));
  if (!guard) co_return Fail(guard.error());
  co_return WriteLock(std::move(*guard), this);
}

crypto::Key32 Client::SecretFor(const std::vector<std::string>& scope, const crypto::Key32& initial,
                                const std::vector<const record::Record*>& records) const {
  const std::string& recipient = key_.capability.ID();
  const record::Record* winner = nullptr;
  std::string winner_hash;
  for (const record::Record* r : records) {
    if (r == nullptr || r->kind != record::kKindKeys || record::Elements(r->path) != scope) {
      continue;
    }
    auto envelope = r->envelopes.find(recipient);
    if (envelope == r->envelopes.end() || envelope->second.empty()) continue;
    if (winner != nullptr && r->clock < winner->clock) continue;
    std::string hash = r->Hash();
    if (winner != nullptr && r->clock == winner->clock && hash <= winner_hash) continue;
    winner = r;
    winner_hash = std::move(hash);
  }
  if (winner == nullptr) return initial;
  auto opened = crypto::openKey(winner->envelopes.at(recipient), seed_,
                                crypto::keyAAD(Space(), scope, recipient));
  if (!opened || opened->size() != initial.size()) return initial;
  crypto::Key32 secret{};
  std::copy(opened->begin(), opened->end(), secret.begin());
  return secret;
}

Task<Result<std::shared_ptr<Client>>> NewClient(peer::Peer& peer, std::string key_text,
                                                std::shared_ptr<ClientEnv> env) {
  // 1. The key; its error unchanged.
  auto key = record::ParseKey(key_text);
  if (!key) co_return Fail(key.error());
  // 2. Its address hints as bootstrap peers.
  if (!key->hints.empty()) peer.AddBootstrap(key->hints);
  // 3. Its space and scope among the node's workspaces (the policy file is written), and 5. the
  // spec the node's journal holds, in one trip to the pool.
  const record::Capability capability = key->capability;
  store::Store* store = &peer.store();
  auto journal = co_await RunBlocking(peer.blocking(), [&peer, &capability, store] {
    peer.AddWorkspace(capability);
    return store->CanonicalSpec(capability.Space());
  });
  std::optional<record::FilesystemSpec> own;
  if (!key->filesystem.empty()) {
    auto parsed = json::Read<record::FilesystemSpec>(key->filesystem.text);
    // ParseKey has checked the certificate; a failure here is a broken invariant.
    if (!parsed) co_return Fail("space key contains an invalid filesystem authority certificate");
    own = std::move(*parsed);
  }
  // 4. The client.
  std::shared_ptr<Client> client(new Client(peer, std::move(*key), std::move(env)));
  // 6. The key and the journal must agree.
  if (own && journal && !crypto::same(*own, *journal)) {
    co_return Fail(Code::kConflict, "space key disagrees with the durable certified authority");
  }
  // 7. The key's spec, else the journal's.
  std::optional<record::FilesystemSpec> chosen = own ? std::move(own) : std::move(journal);
  if (chosen) {
    // 8. Its nodes as bootstrap peers, in descriptor order.
    for (const auto& node : chosen->descriptor.Nodes()) peer.AddBootstrap({node.url});
    client->SetSpec(std::make_shared<const record::FilesystemSpec>(std::move(*chosen)));
  }
  co_return client;
}

}  // namespace qtb::space
