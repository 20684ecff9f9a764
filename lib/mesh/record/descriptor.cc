/*
 * Checks filesystem authorities and the certificates that bind spaces to them. The certificate
 * check first establishes the owner's signatures and then hands the descriptor to the structural
 * check, which can also be called alone.
 */
#include "mesh/record/descriptor.h"

#include <set>

#include "base/encoding.h"
#include "crypto/crypto.h"
#include "mesh/record/key.h"

namespace qtb::record {
namespace {

bool IsBoxKey(std::string_view text) {
  auto bytes = Base64URLDecode(text);
  return bytes && bytes->size() == 32;
}

}  // namespace

const std::vector<FilesystemNode>& FilesystemDescriptor::Nodes() const {
  static const std::vector<FilesystemNode> kNone;
  return nodes ? *nodes : kNone;
}

Result<> Validate(const FilesystemDescriptor& descriptor) {
  const auto& nodes = descriptor.Nodes();
  // The node count bounds copies as well: with three nodes, copies may be 2 or 3.
  if (descriptor.version != kFilesystemVersion || !IsHex32(descriptor.cluster_id) ||
      nodes.size() < kMinFilesystemNodes || nodes.size() > kMaxFilesystemNodes ||
      descriptor.copies < 2 || descriptor.copies > static_cast<std::int64_t>(nodes.size())) {
    return Fail(Code::kInvalid, "invalid filesystem authority descriptor");
  }
  // The sets hold views into the descriptor's own strings, which outlive them, so nothing is
  // copied.
  std::set<std::string_view> ids;
  std::set<std::string_view> urls;
  for (const auto& node : nodes) {
    if (!IsBoxKey(node.box) || !IsHex32(node.id) || !ids.insert(node.id).second ||
        !urls.insert(node.url).second || !IsPeerAddress(node.url)) {
      return Fail(Code::kInvalid, "invalid or duplicate filesystem authority member");
    }
  }
  return {};
}

Result<> Validate(const FilesystemSpec& spec) {
  const std::string& owner = spec.root.public_key;
  // Both signatures are checked against the key named in the root, so one owner vouches for the
  // root and for its pairing with the descriptor.
  if (!crypto::verify(owner, spec.root, spec.root.signature) ||
      !crypto::verify(owner, spec, spec.signature)) {
    return Fail(Code::kInvalid, "filesystem authority is not certified by the space owner");
  }
  return Validate(spec.descriptor);
}

}  // namespace qtb::record
