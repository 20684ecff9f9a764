#pragma once

// The local filesystem operation route's work, free of HTTP: a mount client on this machine sends
// one JSON operation (open, read, write, close, create, mkdir, rename, unlink, rmdir, sync) with a
// persistent request identity of its own choosing, and gets one JSON answer. A changing operation
// whose identity the authority already holds a commit for is answered from that commit's stored
// result with "replayed": true and applied no second time, so a request repeated after a lost
// answer or a crash changes nothing twice.
//
// The local API mounts FilesystemOperation on its route behind its gate (which refreshes the
// space first), deadline and failure mapping; `qtb-space fsops` drives it from standard input.
// Also here: the identity cores the upload and content replacement routes share (a request
// identity header, the replay of a stored result, the spooled request body).
//
// Thread safety: every function, any thread, concurrently.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "crypto/crypto.h"
#include "http/body.h"
#include "mesh/space/client.h"
#include "runtime/runtime.h"

namespace qtb::space {

// The largest operation body.
inline constexpr std::size_t kMaxOperationBody = 2'097'152;
// The most bytes one "read" or "write" moves.
inline constexpr std::int64_t kMaxOperationData = 1'048'576;

// One decoded operation. A key given as JSON null counts as absent; unknown keys are ignored.
struct FilesystemOperationRequest {
  std::string source_parent;
  std::string source_name;
  std::string request_id;  // 64 hexadecimal digits, lowercased on entry.
  std::string op;
  std::string inode;
  std::string parent;
  std::string name;
  std::string handle;
  bool writable = false;
  bool exclusive = false;  // Accepted without effect: a "create" never replaces a file.
  bool no_replace = false;
  bool directory = false;
  bool append = false;
  std::int64_t offset = 0;
  std::int64_t size = 0;
  std::optional<std::int64_t> truncate;
  std::string expected;
  std::string data;  // Decoded from standard base64 with "=" fill.
  std::string symlink;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("source_parent", self.source_parent);
    v("source_name", self.source_name);
    v("request_id", self.request_id);
    v("op", self.op);
    v("inode", self.inode);
    v("parent", self.parent);
    v("name", self.name);
    v("handle", self.handle);
    v("writable", self.writable);
    v("exclusive", self.exclusive);
    v("no_replace", self.no_replace);
    v("directory", self.directory);
    v("append", self.append);
    v("offset", self.offset);
    v("size", self.size);
    v("truncate", self.truncate);
    v("expected", self.expected);
    v("data", self.data);
    v("symlink", self.symlink);
  }
};

// Decodes a body: longer than 2 MiB, "invalid", "request body too large"; any other failure (not
// the object above, a field of another type, an integer outside signed 64 bits, data that is not
// standard base64, a request_id that is not 64 hexadecimal digits), "invalid", "a valid
// filesystem operation identity is required". Pure; bounded by the body limit.
Result<FilesystemOperationRequest> DecodeFilesystemOperation(std::string_view body);

// Applies one operation (the raw body as received) and returns the answer's JSON text (keys in
// sorted order), or the failure the local API maps to a status. The identity {request_id, digest
// of the raw body} binds every filesystem request sent for it; changing operations look their
// receipt up first. The caller has refreshed the space.
Task<Result<std::string>> FilesystemOperation(Client& client, Context ctx, std::string body);

// The failure of a request identity header that is not 64 hexadecimal digits.
inline constexpr std::string_view kInvalidRequestIdentity =
    "invalid persistent filesystem request identity";

// The identity of an upload or content replacement: values unchanged for an empty header, else
// the header (64 hexadecimal digits, lowercased; otherwise "invalid", "invalid persistent
// filesystem request identity") with the digest of the route's input object as compact JSON, keys
// sorted (input_json).
Result<CallValues> FilesystemIdentity(CallValues values, std::string_view header,
                                      std::string_view input_json);

// Whether a replayed answer says so: the filesystem operation route adds "replayed": true, the
// upload and content replacement routes answer exactly as the first time.
enum class ReplayMark { kMarked, kUnmarked };

// The stored answer of an operation already committed under the identity of values: its result
// object (an empty object when it is null or not an object) with "replayed": true when marked,
// and "durable_copies" when the client holds a certified authority; none when nothing is stored
// or values carry no identity. The receipt lookup's failure is returned.
Task<Result<std::optional<std::string>>> ReplayStoredResult(Client& client, Context ctx,
                                                            CallValues values,
                                                            ReplayMark mark = ReplayMark::kMarked);
// The answer of a commit the authority reported as a replay (CallValues::replayed): its result
// object with "replayed": true.
std::string ReplayedAnswer(const record::FilesystemCommit& commit);

// A spool is written in pieces of at most this many bytes, through one reused buffer.
inline constexpr std::size_t kSpoolPiece = 1 << 20;

// An unlinked temporary file in a directory, filled from body sources in pieces and read back as
// a source. Owns its descriptor.
class Spool {
 public:
  // Creates prefix + random in dir (O_CREAT|O_EXCL|O_CLOEXEC, 0600) and unlinks it at once, so
  // that no plaintext outlives the request, a killed process included.
  static Task<Result<std::unique_ptr<Spool>>> Create(BlockingPool& pool, std::string dir,
                                                     std::string_view prefix);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Appends what source holds up to its end, each piece written with pwrite (and hashed into hash
  // when given) in one blocking pool job. A read failure is returned as the source gave it.
  Task<Result<>> Append(http::BodySource& source, crypto::Sha256Stream* hash);
  std::uint64_t size() const { return size_; }
  // The bytes appended so far, from their start, as a source of known size (a descriptor of its
  // own, so the spool may go first).
  Result<std::shared_ptr<http::BodySource>> Source() const;
  // The descriptor, now the caller's to close; its file offset was never moved (pwrite).
  int Release() { return std::exchange(fd_, -1); }

 private:
  Spool(BlockingPool& pool, int fd) : pool_(pool), fd_(fd) {}
  BlockingPool& pool_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
  std::unique_ptr<char[]> buffer_;
};

// A request body spooled to the storage root: an open file, already unlinked, positioned at its
// start, and the lowercase hexadecimal SHA-256 of the body.
class SpooledBody {
 public:
  SpooledBody() = default;
  SpooledBody(int fd, std::string digest) : fd_(fd), digest_(std::move(digest)) {}
  SpooledBody(SpooledBody&& other) noexcept;
  SpooledBody& operator=(SpooledBody&& other) noexcept;
  SpooledBody(const SpooledBody&) = delete;
  SpooledBody& operator=(const SpooledBody&) = delete;
  ~SpooledBody();

  int fd() const { return fd_; }
  const std::string& digest() const { return digest_; }
  // The descriptor, now the caller's to close.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
  std::string digest_;
};
// Copies body into a Spool named kOperationSpoolPrefix + random in the storage root; a failure
// closes it.
Task<Result<SpooledBody>> SpoolFilesystemBody(Client& client,
                                              std::shared_ptr<http::BodySource> body);

}  // namespace qtb::space
