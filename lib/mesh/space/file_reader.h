#pragma once

// A seekable reader over one encrypted file of a space. Positions turn into chunk indexes; chunks
// are fetched in fixed windows ahead of the reader (readAhead chunks when the window's first
// chunk is not on this node, one when it is), and one chunk at a time is decrypted. A sequential
// read of a remote file thus waits for at most one exchange per window.
//
// A chunk stored on this node is read in place when its window opens, without hashing it
// (Store::UncheckedChunk: GCM's tag and additional data authenticate the bytes); when its
// decryption fails, the chunk is fetched again through Peer::ReadBlob. Each fetch
// is a task of its own that co-owns its future: Close and a move outside the window cancel the
// window's context and never wait for a fetch.
//
// Thread safety: one task at a time per reader. Fetch tasks touch only their own future.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/context.h"
#include "base/encoding.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "http/body.h"
#include "mesh/space/namespace.h"
#include "runtime/runtime.h"
#include "runtime/signal.h"

namespace qtb::space {

class Client;

// The window length when the first chunk of a window is not on this node.
inline constexpr int kDefaultReadAhead = 8;

class FileReader {
 public:
  // Over item (a file whose manifest was checked: key is its file key), reading under ctx.
  FileReader(Context ctx, const Client& client, Item item, const crypto::Key32& key);
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Up to buffer.size() bytes from the current position, never crossing a chunk boundary: 0 at
  // or past the end (and for an empty buffer). Fails with "file reader is closed" after Close,
  // the context's error when it ends while waiting, a fetch's error (after one line to the
  // client's logger), "chunk failed decryption", or "unexpected end of file" when a chunk holds
  // less than the position within it. A failure leaves the position as it was.
  Task<Result<std::size_t>> Read(std::span<char> buffer);
  // whence 0: from the start, 1: from the position, 2: from the end. "invalid seek" for another
  // whence, "negative seek" for a position below 0 (the position then stays). Past the end is
  // allowed. The window and the chunk held are left alone.
  Result<std::int64_t> Seek(std::int64_t offset, int whence);
  // Ends the window (running fetches are cancelled, never awaited) and closes the reader; again
  // does no harm.
  void Close();

  // The window length for chunks not on this node; set before reading. At least 1.
  void set_read_ahead(int n) { read_ahead_ = n < 1 ? 1 : n; }
  int read_ahead() const { return read_ahead_; }
  const Item& item() const { return item_; }
  std::int64_t size() const { return item_.entry().size; }
  std::int64_t offset() const { return offset_; }

 public:
  struct ChunkFuture;  // One fetch of the window (file_reader.cc).

 private:
  // Ends the current window.
  void StopAhead();
  // Opens a window at index.
  Task<void> OpenWindow(std::int64_t index);

  const Context ctx_;
  const Client& client_;
  const Item item_;
  const crypto::Key32 key_;
  std::int64_t offset_ = 0;
  std::int64_t index_ = -1;  // The chunk whose plaintext block_ holds.
  Bytes block_;
  Bytes scratch_;  // The next plaintext, swapped in once it decrypted.
  std::int64_t window_start_ = 0;
  int read_ahead_ = kDefaultReadAhead;
  std::vector<std::shared_ptr<ChunkFuture>> futures_;
  std::optional<Context> window_;  // The window's context; cancelled to end it.
  bool closed_ = false;
};

// A reader's plaintext as a body of unknown length, so that a copy streams a file into Put without
// holding it; the reader is closed with the body.
class FileReaderBody final : public http::BodySource {
 public:
  explicit FileReaderBody(std::unique_ptr<FileReader> reader) : reader_(std::move(reader)) {}
  ~FileReaderBody() override { reader_->Close(); }
  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override { return reader_->Read(buffer); }

 private:
  std::unique_ptr<FileReader> reader_;
};

}  // namespace qtb::space
