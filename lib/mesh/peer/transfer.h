#pragma once

// Chunk movement between peers, the parts that work on a given list of sources or answers: the
// hedged read over several sources, and the window check by which a peer proves it holds a chunk.
// The peer (transfer.cc, remote_read.cc) wires them to its transport, store and counters.
//
// Thread safety: pure functions, or coroutines that touch only what they are given.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "http/client.h"
#include "mesh/peer/chunks/counters.h"
#include "mesh/record/record.h"
#include "runtime/runtime.h"

namespace qtb::peer {

// Uploads of one chunk stop at this many durable peers, and its upload pin goes only then.
inline constexpr int kReplicationTarget = 2;
inline constexpr Duration kFetchTimeout = std::chrono::seconds(20);
inline constexpr Duration kUploadTimeout = std::chrono::seconds(30);
// The window check before and after an upload, and before a prune.
inline constexpr Duration kPushCheckTimeout = std::chrono::seconds(5);
inline constexpr Duration kPruneCheckTimeout = std::chrono::seconds(3);
// A slow source gets one companion after this long.
inline constexpr Duration kHedgeDelay = std::chrono::milliseconds(35);
// The largest window a holder must send back to prove it holds a chunk.
inline constexpr std::int64_t kWindowBytes = 4096;

// A chunk reference that can name a stored chunk: 64 hex digits and a size from 28 bytes to
// 1 MiB + 28 bytes.
bool ValidChunk(const record::Blob& chunk);

// The window asked of a holder: min(kWindowBytes, size) bytes from an offset drawn from the
// secure random source, fresh for every check, so that a peer cannot answer from a remembered
// piece.
struct ChunkWindow {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};
ChunkWindow RandomWindow(std::int64_t size);
// "bytes=a-b" for the window.
std::string RangeHeader(const ChunkWindow& window);
// Whether a ranged GET answer proves the chunk is held: 206, "X-QTB-SHA256" equal to the hash,
// "Content-Range" exactly "bytes a-b/size" and a body equal to ours (the chunk's bytes in the
// window).
bool WindowAnswerHolds(const http::ClientResponse& answer, const record::Blob& chunk,
                       const ChunkWindow& window, ByteView ours);

// One fetch of the hedged read: the chunk's verified bytes from the source at url.
using ChunkFetcher = std::function<Task<Result<Bytes>>(Context ctx, std::string url)>;
// Starts a fetch (or the hedge timer) as its own task; false when it could not be started (the
// owner is closing), which counts as a failed fetch.
using TaskSpawner = std::function<bool(Task<void> task)>;

struct HedgedChunk {
  Bytes bytes;
  std::string url;  // The source that delivered them.
};

// Reads chunk from one of the sources. They are asked in a rotation that starts at the hash's
// first byte modulo their number; a failure moves to the next at once, and while fewer than two
// fetches are open, every kHedgeDelay on clock one more is started. Each source is asked at
// most once. The first fetch to succeed wins. Every way out cancels the fetches still open; their
// late results land in a queue they share, unread.
// Failures: "invalid encrypted chunk request" (checked before anything starts), "no reachable
// peer holds the requested encrypted chunk" (no sources), "no reachable peer holds a valid
// requested encrypted chunk" (every fetch failed), or ctx's error.
Task<Result<HedgedChunk>> HedgedRead(Context ctx, Clock* clock, record::Blob chunk,
                                     std::vector<std::string> urls, ChunkFetcher fetch,
                                     TaskSpawner spawn);

}  // namespace qtb::peer
