/*
 * Builds the identities, the encrypted payloads and the signatures of metadata records, and
 * answers what a capability's holder may do. The capability views read the last grant of the chain
 * and fall back to the root when there is none. A writer fills in the record, then calls Encrypt,
 * then Sign, because the signature covers the payload and plain_hash; Hash comes last since it
 * includes the signature. A reader passes the same record to Decrypt, which rebuilds the
 * additional data from its fields.
 */
#include "mesh/record/record.h"

#include <algorithm>

namespace qtb::record {

const std::vector<std::string>& AllPermissions() {
  static const std::vector<std::string> all = {std::string(kCreate), std::string(kDelete),
                                               std::string(kRead), std::string(kShare),
                                               std::string(kUpdate)};
  return all;
}

const std::vector<std::string>& CRUD() {
  static const std::vector<std::string> crud = {std::string(kCreate), std::string(kDelete),
                                                std::string(kRead), std::string(kUpdate)};
  return crud;
}

namespace {
// A shared empty list that lives until exit, so callers can return a reference even when a list is
// absent.
const std::vector<std::string>& NoElements() {
  static const std::vector<std::string> none;
  return none;
}
}  // namespace

// The result may point into path, so it must not outlive it; a temporary Path would leave it
// dangling.
const std::vector<std::string>& Elements(const Path& path) { return path ? *path : NoElements(); }

// Elements are joined unescaped: {"a", "b"} gives "a/b", and the root path gives an empty string.
std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(path[i]);
  }
  return out;
}

bool IsPrefix(const std::vector<std::string>& prefix, const std::vector<std::string>& path) {
  // The size test must come first: std::equal reads prefix.size() elements of path and would run
  // past the end of a shorter one.
  return prefix.size() <= path.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// ---- Capability views -------------------------------------------------------------------------

const std::vector<Grant>& Capability::Chain() const {
  static const std::vector<Grant> none;
  return chain ? *chain : none;
}

const std::string& Capability::Public() const {
  const auto& grants = Chain();
  return grants.empty() ? root.public_key : grants.back().public_key;
}

const std::string& Capability::Box() const {
  const auto& grants = Chain();
  return grants.empty() ? root.box : grants.back().box;
}

// For an owner this equals Public(); for a grant holder it is the grant's id, not the signing key.
const std::string& Capability::ID() const {
  const auto& grants = Chain();
  return grants.empty() ? root.public_key : grants.back().id;
}

const std::vector<std::string>& Capability::Scope() const {
  const auto& grants = Chain();
  return grants.empty() ? NoElements() : Elements(grants.back().scope);
}

const std::vector<std::string>& Capability::Permissions() const {
  const auto& grants = Chain();
  if (grants.empty()) return AllPermissions();
  // A last grant with null permissions holds nothing; full rights come solely from an empty chain.
  return grants.back().permissions ? *grants.back().permissions : NoElements();
}

bool Capability::Has(std::string_view permission) const {
  const auto& held = Permissions();
  return std::find(held.begin(), held.end(), permission) != held.end();
}

// ---- Identities -------------------------------------------------------------------------------

std::string Record::Hash() const { return crypto::digest(json::Write(*this)); }

std::string itemID(std::string_view space, const std::vector<std::string>& path,
                   std::string_view actor, std::string_view nonce) {
  std::string text;
  text.append(space).append(":").append(JoinPath(path)).append(":");
  text.append(actor).append(":").append(nonce);
  const std::string d = crypto::digest(text);
  std::string id;
  id.reserve(36);
  // The slices start at 0, 8, 12, 16 and 20 and take 8+4+4+4+12 = 32 digits; four dashes make 36.
  // The digest must have at least 32 characters.
  id.append(d, 0, 8).append("-").append(d, 8, 4).append("-").append(d, 12, 4);
  id.append("-").append(d, 16, 4).append("-").append(d, 20, 12);
  return id;
}

std::string managementID(std::string_view kind, std::string_view space,
                         const std::vector<std::string>& path, std::string_view target) {
  std::string text;
  // For kind "revoke", space S, path {"a", "b"} and target T the hashed text is "revoke:S:a/b:T".
  text.append(kind).append(":").append(space).append(":").append(JoinPath(path));
  text.append(":").append(target);
  return crypto::digest(text);
}

std::string aad(const Record& record) {
  std::string text = "metadata:";
  text.append(record.capability.Space()).append(":").append(record.id).append(":");
  // A null path and [] give the same empty segment here, as in "metadata:S:I::7:update".
  text.append(JoinPath(Elements(record.path))).append(":");
  text.append(std::to_string(record.clock)).append(":").append(record.action);
  return text;
}

// ---- Payloads ---------------------------------------------------------------------------------

Result<> Encrypt(Record& record, ByteView key, const Plain& plain) {
  // Text that is not UTF-8 would read back changed and never match its commitment.
  if (!json::ValidText(plain)) return Fail(Code::kInvalid, "entry text is not valid UTF-8");
  // The commitment covers the entry alone; folder_key is carried in the encrypted text but not in
  // this hash.
  record.plain_hash = crypto::digest(json::Write(plain.entry));
  // Dropped before encrypting, so a failure below can't leave an old ciphertext beside the new
  // plain_hash.
  record.payload.clear();
  const std::string text = json::Write(plain);
  auto sealed = crypto::encrypt(key, AsBytes(text), aad(record));
  if (!sealed) return Fail(sealed.error());
  record.payload = Base64URLEncode(*sealed);
  return {};
}

Result<Plain> Decrypt(const Record& record, ByteView key) {
  auto body = Base64URLDecode(record.payload);
  if (!body) return Fail(body.error());
  // The additional data must match what Encrypt used: a payload sealed at clock 4 does not open
  // once the record says 5.
  auto opened = crypto::decrypt(key, *body, aad(record));
  if (!opened) return Fail(opened.error());
  auto plain = json::Read<Plain>(AsText(*opened));
  if (!plain) return Fail(plain.error());
  // The parsed entry is written out again and hashed, so this relies on Entry's JSON form being
  // reproducible; changing its Fields() order or omit flags would make existing records fail here.
  if (crypto::digest(json::Write(plain->entry)) != record.plain_hash) {
    return Fail(Code::kInvalid, "metadata commitment does not match");
  }
  return plain;
}

Result<> Sign(Record& record, const Key& key) {
  auto seed = Base64URLDecode(key.seed);
  if (!seed || seed->size() != 32) return Fail(Code::kInvalid, "invalid space key");
  // A signature over text that is not UTF-8 would not survive one write and read.
  if (!json::ValidText(record)) return Fail(Code::kInvalid, "record text is not valid UTF-8");
  // Any signed field changed after this point, the payload included, needs a new signature.
  record.signature = crypto::sign(*seed, record);
  return {};
}

// The same name under the same folder secret gives the same tag, so names can be compared without
// decrypting payloads; another folder's secret gives a different tag.
std::string nameTag(ByteView secret, std::string_view name) {
  std::string label = "name:";
  label.append(name);
  return HexEncode(crypto::derive(secret, label));
}

}  // namespace qtb::record
