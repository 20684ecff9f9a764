/*
 * Encrypts filesystem requests for one coordinator and opens them on the other side. Sealing
 * encrypts the request's JSON under a random key, seals that key to the node's box key, and puts
 * both in an envelope beside the request ID. Opening reverses the steps and then validates the
 * request. Both sides must build the same associated data, or neither the key nor the payload
 * opens.
 */
#include "mesh/record/filesystem_transport.h"

#include "crypto/crypto.h"

namespace qtb::record {

// For node "ab", route "/rpc" and request "cd" this gives "filesystem-request-v3:ab:/rpc:cd". Any
// change to the format stops existing peers from understanding each other.
std::string filesystemRequestAAD(std::string_view node_id, std::string_view route,
                                 std::string_view request_id) {
  std::string aad = "filesystem-request-v3:";
  aad.append(node_id).append(":").append(route).append(":").append(request_id);
  return aad;
}

Result<std::string> filesystemSealRequest(const FilesystemNode& node, std::string_view route,
                                          const FilesystemRequest& request) {
  // The coordinator reads the request back from text: it must survive the trip unchanged.
  if (!json::ValidText(request)) {
    return Fail(Code::kInvalid, "filesystem request text is not valid UTF-8");
  }
  // A new key for each call means that no two envelopes share a payload key.
  const crypto::Key32 payload_key = crypto::RandomKey();
  const std::string aad = filesystemRequestAAD(node.id, route, request.id);
  auto sealed = crypto::sealKey(payload_key, node.box, aad);
  if (!sealed) return Fail(std::move(sealed.error()));
  auto payload = crypto::encrypt(payload_key, AsBytes(json::Write(request)), aad);
  if (!payload) return Fail(std::move(payload.error()));
  FilesystemEnvelope envelope{request.id, std::move(*sealed), Base64URLEncode(*payload)};
  return json::Write(envelope);
}

Result<FilesystemRequest> filesystemOpenRequest(ByteView raw, std::string_view route,
                                                std::string_view node_id, ByteView seed) {
  // Sizes are checked before anything is parsed or decrypted.
  if (raw.size() > kMaxFilesystemEnvelope) {
    return Fail(Code::kInvalid, "encrypted filesystem proposal required");
  }
  auto envelope = json::Read<FilesystemEnvelope>(AsText(raw), {kMaxFilesystemEnvelope, 64});
  if (!envelope || !IsHex32(envelope->id)) {
    return Fail(Code::kInvalid, "encrypted filesystem proposal required");
  }

  // Node ID and route come from the receiver and only the request ID from the envelope, so an
  // envelope sealed for "/stage" does not open as "/rpc".
  const std::string aad = filesystemRequestAAD(node_id, route, envelope->id);
  auto payload_key = crypto::openKey(envelope->key, seed, aad);
  if (!payload_key || payload_key->size() != 32) {
    return Fail(Code::kInvalid, "filesystem proposal encryption identity failed");
  }
  auto payload = Base64URLDecode(envelope->payload);
  if (!payload) return Fail(std::move(payload.error()));
  auto plaintext = crypto::decrypt(*payload_key, *payload, aad);
  if (!plaintext) return Fail(Code::kInvalid, "filesystem proposal integrity failed");

  const std::string_view text = AsText(*plaintext);
  if (text.size() > kMaxFilesystemRequestText) {
    return Fail(Code::kInvalid, "invalid signed filesystem proposal");
  }
  auto request = json::Read<FilesystemRequest>(text, {kMaxFilesystemRequestText, 64});
  // The ID inside the encrypted text must match the outer one, which until here was the only ID
  // known.
  if (!request || request->id != envelope->id || !Validate(*request)) {
    return Fail(Code::kInvalid, "invalid signed filesystem proposal");
  }
  return request;
}

}  // namespace qtb::record
