// The local filesystem operation route's work and the identity cores the upload routes share.

#include "mesh/space/fsop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <map>
#include <utility>

#include "base/encoding.h"
#include "base/json.h"
#include "mesh/record/filesystem_operations.h"
#include "mesh/space/listing.h"

namespace qtb::space {

namespace {

using record::FilesystemError;

// Shared by three refusals in DecodeFilesystemOperation: a body that does not parse, a request ID
// of the wrong form, and data that is not base64. An oversized body has its own message.
constexpr std::string_view kIdentityRequired = "a valid filesystem operation identity is required";

Error IdentityRequired() { return FilesystemError(Code::kInvalid, std::string(kIdentityRequired)); }

std::string Lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char can hold for bytes above 127.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// The replies, each with its keys in sorted order.
struct OpenReply {
  FileObject file;
  std::string handle;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("file", self.file);
    v("handle", self.handle);
  }
};
struct ReadReply {
  // Base64 text, since a JSON string cannot carry arbitrary file bytes.
  std::string data;
  FileObject file;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("data", self.data);
    v("file", self.file);
  }
};
struct SyncReply {
  std::uint64_t generation = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("generation", self.generation);
  }
};
struct OkReply {
  bool ok = true;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("ok", self.ok);
  }
};
struct CreateReply {
  FileObject file;
  std::string id;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("file", self.file);
    v("id", self.id);
  }
};
struct WriteReply {
  FileObject file;
  std::string id;
  // Taken from the result of WriteAt, not copied from the request.
  std::int64_t offset = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("file", self.file);
    v("id", self.id);
    v("offset", self.offset);
  }
};
struct IdReply {
  std::string id;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("id", self.id);
  }
};

// A stored result as an object (empty when null or not an object), with extra members added;
// the map writes its keys in sorted order.
std::string StoredAnswer(const json::Raw& result,
                         const std::vector<std::pair<std::string, std::string>>& extra) {
  std::map<std::string, json::Raw> object;
  if (!result.text.empty()) {
    // Text that does not parse as an object is dropped without an error, so the answer then holds
    // only the extra members.
    if (auto read = json::Read<std::map<std::string, json::Raw>>(result.text)) {
      object = std::move(*read);
    }
  }
  // Each extra value must already be JSON text: "true" goes out as a boolean, not as a string. An
  // extra member replaces a stored one of the same name.
  for (const auto& [key, value] : extra) object.insert_or_assign(key, json::Raw{value});
  return json::Write(object);
}

// The input digest of a body: of its raw bytes, with the request identity's text lowercased
// where it stands, so that a request repeated with its identity in the other letter case is the
// same request (a body whose identity was lowercase already is hashed exactly as received).
std::string InputDigest(std::string_view body, const std::string& lower_id) {
  // The edits go to a copy. Each replaces text by text of equal length, so positions stay valid
  // while the loop runs.
  std::string text(body);
  for (std::size_t at = 0; (at = text.find("\"request_id\"", at)) != std::string::npos;) {
    // 12 is the length of the key with both its quotes. In {"request_id":"AB...} the key starts at
    // 1, the search resumes at 13, the opening quote is at 14 and the value starts at 15.
    at += 12;
    // The value: the next string after the colon (an escaped form is left as it is).
    const std::size_t quote = text.find('"', at);
    if (quote == std::string::npos) break;
    // The length test comes first, so a value cut off by the end of the body is left alone. Only
    // text that equals the identity apart from letter case is rewritten; any other string after
    // the key is hashed as it came.
    if (quote + 1 + lower_id.size() <= text.size() &&
        Lower(text.substr(quote + 1, lower_id.size())) == lower_id) {
      text.replace(quote + 1, lower_id.size(), lower_id);
    }
    // Resuming just after the opening quote moves the search forward on every round, so the loop
    // ends whatever the body holds.
    at = quote + 1;
  }
  return crypto::digest(std::string_view(text));
}

// Decides which operations FilesystemOperation looks up by receipt, before the work and again
// after a failure. An unknown name counts as not changing and goes straight to Dispatch, which
// refuses it.
bool Changing(std::string_view op) {
  return op == "create" || op == "write" || op == "mkdir" || op == "rename" || op == "unlink" ||
         op == "rmdir";
}

}  // namespace

// Turns the body into a request whose ID is lowercase and whose data is raw bytes, so later steps
// never see the wire forms. The size is tested before parsing, so an oversized body costs no
// parse.
Result<FilesystemOperationRequest> DecodeFilesystemOperation(std::string_view body) {
  if (body.size() > kMaxOperationBody) {
    return Fail(FilesystemError(Code::kInvalid, "request body too large"));
  }
  FilesystemOperationRequest request;
  json::Limits limits;
  limits.max_bytes = kMaxOperationBody;
  limits.max_depth = 16;
  if (!json::ReadInto(body, request, limits)) return Fail(IdentityRequired());
  // Checked before lowercasing, so either letter case is accepted; from the next line on only the
  // lowercase form is used.
  if (!IsHex32(request.request_id)) return Fail(IdentityRequired());
  request.request_id = Lower(std::move(request.request_id));
  if (!request.data.empty()) {
    auto bytes = Base64StdDecode(request.data);
    if (!bytes) return Fail(IdentityRequired());
    // The decoded bytes replace the base64 text in the same field. They may include zero bytes,
    // hence the assignment with an explicit length.
    request.data.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return request;
}

namespace {

// Step 5 of an operation: the dispatch.
Task<Result<std::string>> Dispatch(Client& client, Context ctx, FilesystemOperationRequest& op,
                                   CallValues values) {
  // The answer of a commit the authority took as a replay of a request that raced this one.
  auto replayed = [&values]() -> std::optional<std::string> {
    // Two levels are tested: the shared pointer, then the optional inside it, which stays empty
    // unless a commit was a replay. Copies of values handed to the client share that one optional,
    // so what is stored through them is visible here. The changing operations ask after success,
    // and a replay's stored result then takes the place of the fresh reply.
    if (values.replayed && *values.replayed) return ReplayedAnswer(**values.replayed);
    return std::nullopt;
  };

  // 5. The operation.
  if (op.op == "open") {
    auto opened = co_await client.OpenHandle(ctx, values, op.inode, op.writable);
    if (!opened) co_return Fail(opened.error());
    co_return json::Write(OpenReply{File(client, opened->file), opened->handle});
  }
  if (op.op == "read") {
    auto read = co_await client.ReadHandle(ctx, op.handle, op.offset, op.size);
    if (!read) co_return Fail(read.error());
    co_return json::Write(
        ReadReply{Base64StdEncode(AsBytes(read->data)), File(client, read->file)});
  }
  if (op.op == "sync") {
    // The refresh has to come before the generation is read, otherwise the reply could report the
    // state from before the sync.
    if (auto refreshed = co_await client.RefreshFilesystem(ctx); !refreshed) {
      co_return Fail(refreshed.error());
    }
    store::Store& store = client.peer().store();
    const std::string space = client.Space();
    // The lambda borrows store and space by reference; both live in this coroutine's frame, which
    // stays suspended until the pool has run it.
    const std::uint64_t generation = co_await RunBlocking(
        client.peer().blocking(), [&store, &space] { return store.CanonicalGeneration(space); });
    co_return json::Write(SyncReply{generation});
  }
  if (op.op == "close") {
    client.CloseHandle(op.handle);
    co_return json::Write(OkReply{});
  }
  if (op.op == "create") {
    // A create never replaces a file, whatever "exclusive" says.
    auto source = http::StringSource(std::move(op.data));
    auto made =
        co_await client.PutAt(ctx, op.parent, op.name, std::move(source), true, op.symlink, values);
    if (!made) co_return Fail(made.error());
    if (auto again = replayed()) co_return std::move(*again);
    co_return json::Write(CreateReply{File(client, *made), made->id()});
  }
  if (op.op == "write") {
    // The handle is resolved first, and a failure here ends the operation before any write is
    // tried. Both halves of the pair go on to WriteAt.
    auto with = client.HandleContext(values, op.handle, true);
    if (!with) co_return Fail(with.error());
    auto written =
        co_await client.WriteAt(ctx, std::move(with->first), with->second, std::move(op.data),
                                op.offset, op.append, op.truncate, op.expected);
    if (!written) co_return Fail(written.error());
    if (auto again = replayed()) co_return std::move(*again);
    co_return json::Write(
        WriteReply{File(client, written->file), written->file.id(), written->offset});
  }
  if (op.op == "mkdir") {
    auto made = co_await client.MkdirAt(ctx, op.parent, op.name, values);
    if (!made) co_return Fail(made.error());
    if (auto again = replayed()) co_return std::move(*again);
    co_return json::Write(IdReply{made->id()});
  }
  if (op.op == "rename") {
    // A placeholder that both branches overwrite, so its error is never returned.
    Result<Item> moved = Fail("no rename");
    if (op.directory) {
      moved = co_await client.MoveDirectory(ctx, op.inode, op.name, op.parent, true, op.no_replace,
                                            values);
    } else {
      moved =
          co_await client.MoveFile(ctx, op.inode, op.name, op.parent, true, op.no_replace, values);
    }
    if (!moved) co_return Fail(moved.error());
    if (auto again = replayed()) co_return std::move(*again);
    co_return json::Write(IdReply{moved->id()});
  }
  if (op.op == "unlink") {
    auto unlinked = co_await client.UnlinkFile(ctx, op.inode, values);
    if (!unlinked) co_return Fail(unlinked.error());
    if (auto again = replayed()) co_return std::move(*again);
    co_return json::Write(IdReply{unlinked->id()});
  }
  if (op.op == "rmdir") {
    auto removed = co_await client.RemoveDirectory(ctx, op.inode, false, values);
    if (!removed) co_return Fail(removed.error());
    if (auto again = replayed()) co_return std::move(*again);
    co_return json::Write(OkReply{});
  }
  co_return Fail(FilesystemError(Code::kInvalid, "unknown local filesystem operation"));
}

}  // namespace

// Runs one request from raw body to JSON reply. A changing operation looks for its receipt twice:
// before the work, to answer a repeat without doing it again, and after a failure, to catch a twin
// that committed in between. The body is taken by value so that it outlives every suspension.
Task<Result<std::string>> FilesystemOperation(Client& client, Context ctx, std::string body) {
  // 1. and 2. The body and the identity.
  auto decoded = DecodeFilesystemOperation(body);
  if (!decoded) co_return Fail(decoded.error());
  FilesystemOperationRequest& op = *decoded;
  // 3. The identity over the raw bytes, and the expected source.
  CallValues values;
  // The digest is taken from the body as received, not from the decoded request, so a repeat must
  // match byte for byte apart from the letter case of its ID.
  values.identity = OperationIdentity{op.request_id, InputDigest(body, op.request_id)};
  // The source name alone decides: a source parent sent without a name sets no binding.
  if (!op.source_name.empty()) values.binding = FilesystemBinding{op.source_parent, op.source_name};
  // Created empty before the dispatch, so that every later copy of values points at the same place
  // for a replayed commit.
  values.replayed = std::make_shared<std::optional<record::FilesystemCommit>>();
  const bool changing = Changing(op.op);
  // 4. A changing operation already committed is answered from its stored result.
  if (changing) {
    auto receipt = co_await client.OperationReceipt(ctx, values);
    if (!receipt) co_return Fail(receipt.error());
    if (receipt->found) co_return ReplayedAnswer(receipt->commit);
  }
  // 5. and 6.
  auto done = co_await Dispatch(client, ctx, op, values);
  // Success, an operation that changes nothing, and an unavailable error are returned as they are,
  // with no second lookup.
  if (done || !changing || done.error().code == Code::kUnavailable) co_return done;
  // The same request, arriving twice at once, can find its own twin's change in its way (the
  // name it creates is taken, the file it unlinks is gone): when the twin committed under this
  // identity, that commit is this request's answer.
  auto receipt = co_await client.OperationReceipt(ctx, values);
  // If two equal creates race and the loser finds the name taken, this lookup finds the winner's
  // commit and the loser answers with success, marked as replayed. When the lookup itself fails,
  // its error is dropped and the operation's own error is returned below.
  if (receipt && receipt->found) co_return ReplayedAnswer(receipt->commit);
  co_return done;
}

// A stored result {"id":"a"} becomes {"id":"a","replayed":true}, which lets a caller tell a repeat
// from a first run.
std::string ReplayedAnswer(const record::FilesystemCommit& commit) {
  return StoredAnswer(commit.result, {{"replayed", "true"}});
}

Result<CallValues> FilesystemIdentity(CallValues values, std::string_view header,
                                      std::string_view input_json) {
  // Without a header the values pass through with no identity added, and ReplayStoredResult then
  // has nothing to look up unless the caller had set one.
  if (header.empty()) return values;
  if (!IsHex32(header)) {
    return Fail(FilesystemError(Code::kInvalid, std::string(kInvalidRequestIdentity)));
  }
  // The input is hashed exactly as given. InputDigest's rewriting is not needed here, because the
  // ID arrives in the header and not through the body.
  values.identity = OperationIdentity{Lower(std::string(header)), crypto::digest(input_json)};
  return values;
}

Task<Result<std::optional<std::string>>> ReplayStoredResult(Client& client, Context ctx,
                                                            CallValues values, ReplayMark mark) {
  // An empty optional tells the caller that there is no stored answer and the work is still to be
  // done; a failed lookup is an error instead, so the two cannot be confused.
  if (!values.identity || values.identity->id.empty()) co_return std::optional<std::string>();
  auto receipt = co_await client.OperationReceipt(std::move(ctx), std::move(values));
  if (!receipt) co_return Fail(receipt.error());
  if (!receipt->found) co_return std::optional<std::string>();
  std::vector<std::pair<std::string, std::string>> extra;
  if (mark == ReplayMark::kMarked) extra.emplace_back("replayed", "true");
  if (auto spec = client.Spec()) {
    // Written as a bare number: three copies give "durable_copies":3. The count comes from the
    // client's present spec and replaces one kept in the stored result.
    extra.emplace_back("durable_copies", std::to_string(spec->descriptor.copies));
  }
  co_return std::optional<std::string>(StoredAnswer(receipt->commit.result, extra));
}

// ---- Spool ------------------------------------------------------------------------------------

Task<Result<std::unique_ptr<Spool>>> Spool::Create(BlockingPool& pool, std::string dir,
                                                   std::string_view prefix) {
  std::string name = dir + "/" + std::string(prefix);
  // Twelve random bytes become 24 hex digits after the prefix. Should the name exist all the same,
  // O_EXCL makes the open fail instead of sharing the file.
  std::array<std::uint8_t, 12> random{};
  crypto::RandomBytes(random);
  name += HexEncode(ByteView(random.data(), random.size()));
  // Only pointers captured: a lambda that owns strings is a temporary g++ 12 may destroy twice
  // inside an awaited call.
  const std::string* path = &name;
  auto fd = co_await RunBlocking(pool, [path]() -> Result<int> {
    const int made = ::open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made < 0) return Fail(Error::Os("create request spool", errno));
    // Unlinked at once; the start-up sweep removes one a crash left between the two calls.
    if (::unlink(path->c_str()) != 0) {
      // Saved before close, which may overwrite errno.
      const int err = errno;
      ::close(made);
      return Fail(Error::Os("unlink request spool", err));
    }
    return made;
  });
  if (!fd) co_return Fail(fd.error());
  // From here the Spool owns the descriptor. The file has no name any more, so its space is freed
  // once the last descriptor on it is closed.
  co_return std::unique_ptr<Spool>(new Spool(pool, *fd));
}

Spool::~Spool() {
  if (fd_ >= 0) ::close(fd_);
}

// Copies the source to the end of the spool, piece by piece, until a read returns 0. Further calls
// continue at size_. The hash may be null; when given, it sees the bytes in file order, because
// each pool job is awaited before the next piece is read.
Task<Result<>> Spool::Append(http::BodySource& source, crypto::Sha256Stream* hash) {
  if (!buffer_) buffer_ = std::make_unique<char[]>(kSpoolPiece);
  char* data = buffer_.get();
  bool ended = false;
  while (!ended) {
    // Fill one piece, then write it (and hash it) on the pool.
    std::size_t filled = 0;
    // Short reads are gathered until the piece is full, so a source that drips small amounts does
    // not cost one pool job per read.
    while (filled < kSpoolPiece) {
      auto n = co_await source.Read(std::span<char>(data + filled, kSpoolPiece - filled));
      if (!n) co_return Fail(n.error());
      if (*n == 0) {
        // Only marks the end: bytes already gathered in this piece still have to be written below.
        ended = true;
        break;
      }
      filled += *n;
    }
    // Reached with nothing gathered when the source is empty or its length is an exact multiple of
    // the piece.
    if (filled == 0) break;
    const int fd = fd_;
    const auto at = static_cast<off_t>(size_);
    auto written = co_await RunBlocking(pool_, [fd, at, data, filled, hash]() -> Result<> {
      if (hash) hash->Update(ByteView(reinterpret_cast<const std::uint8_t*>(data), filled));
      std::size_t done = 0;
      // pwrite may take fewer bytes than asked. With 10 bytes to write and 6 taken, the next round
      // writes the remaining 4 at offset at + 6.
      while (done < filled) {
        const ssize_t n = ::pwrite(fd, data + done, filled - done, at + static_cast<off_t>(done));
        if (n < 0) {
          // A signal interrupted the call before anything was written, so the same range is tried
          // again.
          if (errno == EINTR) continue;
          return Fail(Error::Os("write request spool", errno));
        }
        done += static_cast<std::size_t>(n);
      }
      return {};
    });
    if (!written) co_return Fail(written.error());
    // Advanced only after the whole piece is written, so a failed piece never counts towards the
    // size that Source exposes.
    size_ += filled;
  }
  co_return Result<>{};
}

Result<std::shared_ptr<http::BodySource>> Spool::Source() const {
  // The body gets a descriptor of its own, so closing the spool's does not cut it off. A new open
  // by path would not work, since the name is already unlinked.
  const int copy = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return Fail(Error::Os("reopen request spool", errno));
  return http::SliceSource(http::FileBody(pool_, copy, 0, size_), 0, size_);
}

SpooledBody::SpooledBody(SpooledBody&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), digest_(std::move(other.digest_)) {}

SpooledBody& SpooledBody::operator=(SpooledBody&& other) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it is meant to
  // keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // Leaves -1 in the source, so its destructor does not close the descriptor a second time.
    fd_ = std::exchange(other.fd_, -1);
    digest_ = std::move(other.digest_);
  }
  return *this;
}

SpooledBody::~SpooledBody() {
  if (fd_ >= 0) ::close(fd_);
}

// Spools the whole body while hashing it, so the digest is known before anyone reads the bytes
// back. If appending fails, the spool goes out of scope and closes its file, leaving nothing on
// disk.
Task<Result<SpooledBody>> SpoolFilesystemBody(Client& client,
                                              std::shared_ptr<http::BodySource> body) {
  auto spool = co_await Spool::Create(client.peer().blocking(), client.peer().config().root,
                                      kOperationSpoolPrefix);
  if (!spool) co_return Fail(spool.error());
  crypto::Sha256Stream sha;
  auto appended = co_await (*spool)->Append(*body, &sha);
  if (!appended) co_return Fail(appended.error());
  // Taken only after the append has finished, so it covers the whole body. Key32 serves here as a
  // plain 32-byte value, written as 64 hex digits.
  const crypto::Key32 digest = sha.Finish();
  co_return SpooledBody((*spool)->Release(), HexEncode(ByteView(digest)));
}

}  // namespace qtb::space
