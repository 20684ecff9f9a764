#pragma once

// The chunk format every writer produces and every reader relies on. A file's content is cut into
// pieces of exactly 1 MiB (the last one shorter; empty content has none), numbered from 0. Each
// piece is encrypted on its own with AES-256-GCM under the revision's 32-byte file key, with the
// additional data "chunk:" + record ID + ":" + index, and stored as nonce (12), ciphertext and tag
// (16): 28 bytes longer than its piece. A chunk is named by the digest of its stored bytes; the
// record lists the chunks in index order.
//
// Thread safety: pure functions.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "crypto/crypto.h"
#include "mesh/record/record.h"

namespace qtb::space {

inline constexpr std::int64_t kPieceSize = 1'048'576;
inline constexpr std::int64_t kChunkOverhead = 28;
inline constexpr std::int64_t kFullChunkSize = kPieceSize + kChunkOverhead;

// "chunk:<record ID>:<index>": the additional data of one chunk. A chunk copied to another file
// or another index does not decrypt there.
std::string ChunkAAD(std::string_view record_id, std::int64_t index);

// digest(derive(folder secret, "content-epoch")): names the folder secret a file was written
// under.
std::string ContentEpoch(const crypto::Key32& folder_secret);

// The file key of a file's entry when its manifest holds: the key decodes from base64url to 32
// bytes, every chunk but the last is a full 1 MiB chunk, the last holds 1 to 1 MiB of plaintext,
// and the plaintext sizes add up to the entry's size. Else "invalid encrypted file manifest".
// (Sizes that only add up would let a reader place bytes at the wrong offsets, or cut a download
// short in the middle.)
Result<crypto::Key32> CheckManifest(const record::Record& record, const record::Entry& entry);

}  // namespace qtb::space
