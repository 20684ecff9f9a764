#include "mesh/api/transfer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/json.h"
#include "http/disposition.h"
#include "http/media_types.h"
#include "http/multipart.h"
#include "http/range.h"
#include "mesh/api/body.h"
#include "mesh/peer/http/response.h"
#include "mesh/record/filesystem_types.h"
#include "mesh/space/file_reader.h"
#include "mesh/space/listing.h"
#include "mesh/space/namespace.h"
#include "runtime/signal.h"

namespace qtb::api {

namespace {

using Clock = std::chrono::steady_clock;

template <class T>
http::Response Ok(const T& value) {
  return peer::JsonAnswer(200, json::Write(value));
}

// A Server-Timing entry for a measured phase, as TimingEntry writes them.
std::string PhaseEntry(std::string_view name, std::chrono::nanoseconds spent) {
  char value[64];
  std::snprintf(value, sizeof value, "%.*s;dur=%.3f", static_cast<int>(name.size()), name.data(),
                static_cast<double>(spent.count()) / 1e6);
  return value;
}

Error Invalid(std::string_view detail) {
  return record::FilesystemError(Code::kInvalid, std::string(detail));
}

// The operation inputs, members in byte order: their JSON text is what the identity's input hash
// binds.
struct UploadInput {
  bool exclusive = false;
  std::string folder, hash, name, op = "upload", symlink;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("exclusive", self.exclusive);
    v("folder", self.folder);
    v("hash", self.hash);
    v("name", self.name);
    v("op", self.op);
    v("symlink", self.symlink);
  }
};

struct ReplaceInput {
  std::string expected, hash, id, op = "replace";
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("expected", self.expected);
    v("hash", self.hash);
    v("id", self.id);
    v("op", self.op);
  }
};

struct UploadPathBody {
  std::string path, folder;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("path", self.path);
    v("folder", self.folder);
  }
};

struct Copies {
  std::int64_t copies = 0;
  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("copies", self.copies);
  }
};

// The request's body as a source: streamed on the local API's route, else held.
std::shared_ptr<http::BodySource> BodyOf(http::Request& request) {
  if (request.body_source) return request.body_source;
  return http::StringSource(std::move(request.body));
}

// A source that fails with kLimit once more than limit bytes come from inner.
class LimitedSource final : public http::BodySource {
 public:
  LimitedSource(std::shared_ptr<http::BodySource> inner, std::uint64_t limit)
      : inner_(std::move(inner)), left_(limit) {}
  std::optional<std::uint64_t> Size() const override { return inner_->Size(); }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    // One byte more than allowed is asked for, so that an over-long body is seen.
    const std::uint64_t room =
        left_ == std::numeric_limits<std::uint64_t>::max() ? left_ : left_ + 1;
    if (buffer.size() > room) buffer = buffer.first(static_cast<std::size_t>(room));
    auto n = co_await inner_->Read(buffer);
    if (!n) co_return n;
    if (*n > left_) co_return Fail(Code::kLimit, "body over the limit");
    left_ -= *n;
    co_return *n;
  }

 private:
  std::shared_ptr<http::BodySource> inner_;
  std::uint64_t left_;
};

// A body read failure as the routes report it: any limit is the request body's.
Error ReadFailure(const Error& error) {
  if (error.code == Code::kLimit) return Invalid(kBodyTooLarge);
  return error;
}

// Reads a form field of at most kFormFieldLimit bytes; failure: the caller's text.
Task<Result<std::string>> ReadField(http::BodySource& body, std::string_view failure) {
  std::string text(kFormFieldLimit + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    auto n = co_await body.Read(std::span<char>(text.data() + got, text.size() - got));
    if (!n) {
      if (n.error().code == Code::kLimit) co_return Fail(ReadFailure(n.error()));
      co_return Fail(std::string(failure));
    }
    if (*n == 0) break;
    got += *n;
  }
  if (got > kFormFieldLimit) co_return Fail(std::string(failure));
  text.resize(got);
  co_return text;
}

std::string DirName(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// realpath, or "" when the path does not resolve.
std::string RealPath(const std::string& path) {
  if (path.empty()) return {};
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  std::string out(real);
  std::free(real);
  return out;
}

bool Under(const std::string& path, const std::string& dir) {
  if (dir.empty()) return false;
  if (path == dir) return true;
  if (dir == "/") return true;
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// A seekable body over a file reader, for ServeBody. It keeps one piece (the rest of one chunk,
// at most 1 MiB) decrypted ahead of the socket: while the server sends piece i, a task of its
// own reads piece i+1, never past limit (the end of the ranges asked for), so the reader's
// window rule holds for a ranged read. The reader runs one task at a time: a read that does not
// follow on waits for the piece ahead first.
class ReaderBody final : public http::SeekableBody {
 public:
  ReaderBody(Executor ex, std::shared_ptr<space::Client> client,
             std::unique_ptr<space::FileReader> reader, std::uint64_t size, std::uint64_t limit)
      : ex_(std::move(ex)),
        state_(std::make_shared<State>(std::move(client), std::move(reader))),
        size_(size),
        limit_(std::min(limit, size)) {}
  std::uint64_t Size() const override { return size_; }
  Task<Result<std::size_t>> ReadAt(std::uint64_t offset, std::span<char> buffer) override {
    if (offset >= size_ || buffer.empty()) co_return 0;
    if (!current_.Holds(offset)) {
      std::shared_ptr<Ahead> ahead = std::move(ahead_);
      if (ahead) {
        // The piece task always raises; it owns what it touches.
        auto waited = co_await ahead->done.Wait(Context());
        (void)waited;
      }
      if (ahead && ahead->piece.offset == offset && ahead->outcome) {
        std::swap(current_, ahead->piece);
      } else {
        auto filled = co_await Fill(state_, offset, &current_);
        if (!filled) co_return Fail(filled.error());
      }
      StartAhead();
    }
    const auto at = static_cast<std::size_t>(offset - current_.offset);
    const std::size_t n = std::min(buffer.size(), current_.length - at);
    std::memcpy(buffer.data(), current_.bytes.get() + at, n);
    co_return n;
  }

 private:
  struct Piece {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::unique_ptr<char[]> bytes;
    bool Holds(std::uint64_t at) const {
      return length > 0 && at >= offset && at - offset < length;
    }
  };
  // The reader and the client it refers to; the last owner (the body or a piece task) closes it.
  struct State {
    State(std::shared_ptr<space::Client> c, std::unique_ptr<space::FileReader> r)
        : client(std::move(c)), reader(std::move(r)) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() { reader->Close(); }
    std::shared_ptr<space::Client> client;
    std::unique_ptr<space::FileReader> reader;
  };
  struct Ahead {
    Signal done;
    Piece piece;
    Result<> outcome;
  };

  // Reads the piece at offset: the rest of its chunk.
  static Task<Result<>> Fill(std::shared_ptr<State> state, std::uint64_t offset, Piece* piece) {
    space::FileReader& reader = *state->reader;
    if (static_cast<std::uint64_t>(reader.offset()) != offset) {
      auto moved = reader.Seek(static_cast<std::int64_t>(offset), 0);
      if (!moved) co_return Fail(moved.error());
    }
    if (!piece->bytes) piece->bytes = std::make_unique<char[]>(space::kSpoolPiece);
    piece->offset = offset;
    piece->length = 0;
    auto n = co_await reader.Read(std::span<char>(piece->bytes.get(), space::kSpoolPiece));
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return Fail(Code::kFailed, "file ended before its recorded size");
    piece->length = *n;
    co_return Result<>{};
  }

  static Task<void> FillAhead(std::shared_ptr<State> state, std::shared_ptr<Ahead> ahead) {
    ahead->outcome = co_await Fill(state, ahead->piece.offset, &ahead->piece);
    ahead->done.Raise();
  }

  void StartAhead() {
    const std::uint64_t next = current_.offset + current_.length;
    if (next >= limit_) return;
    ahead_ = std::make_shared<Ahead>();
    ahead_->piece.offset = next;
    boost::asio::co_spawn(ex_, FillAhead(state_, ahead_), boost::asio::detached);
  }

  const Executor ex_;
  const std::shared_ptr<State> state_;
  const std::uint64_t size_, limit_;
  Piece current_;
  std::shared_ptr<Ahead> ahead_;
};

// Where a download's reads end: the end of the last range asked for, the whole file otherwise
// (an If-Range is never matched, having no entity tag), nothing for HEAD.
std::uint64_t ReadLimit(const http::Request& request, std::uint64_t size) {
  if (request.method == "HEAD") return 0;
  const std::string range = request.headers.Get("Range");
  if (range.empty() || request.headers.Has("If-Range")) return size;
  const http::RangeAsk ask = http::ParseRange(range, size);
  if (ask.kind == http::RangeAsk::Kind::kWhole) return size;
  std::uint64_t end = 0;
  for (const http::ByteRange& r : ask.ranges) end = std::max(end, r.offset + r.length);
  return end;
}

}  // namespace

std::uint64_t UploadLimit(std::int64_t quota) {
  if (quota < 0) return 0;
  constexpr std::uint64_t kMargin = std::uint64_t{1} << 20;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const auto q = static_cast<std::uint64_t>(quota);
  return q > kMax - kMargin ? kMax : q + kMargin;
}

std::uint64_t ContentLimit(std::int64_t quota) {
  return quota < 0 ? 0 : static_cast<std::uint64_t>(quota);
}

Result<std::string> ExpectedRevision(std::string_view if_match) {
  while (!if_match.empty() && if_match.front() == '"') if_match.remove_prefix(1);
  while (!if_match.empty() && if_match.back() == '"') if_match.remove_suffix(1);
  if (if_match.empty()) return std::string();
  if (!IsHex32(if_match)) return Fail(Invalid(kInvalidRevision));
  std::string lower(if_match);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::string_view PartFileName(std::string_view filename) {
  const std::size_t slash = filename.rfind('/');
  return slash == std::string_view::npos ? filename : filename.substr(slash + 1);
}

namespace {

// The identity of a route's input object (its JSON text) under the request's header, and the
// stored answer when the operation was committed already: sent again exactly as the first time.
Task<Result<std::optional<http::Response>>> IdentifyAndReplay(RouteRequest& r,
                                                              space::CallValues& values,
                                                              std::string input) {
  auto identified =
      space::FilesystemIdentity(std::move(values), r.request.headers.Get(kRequestIDHeader), input);
  if (!identified) co_return Fail(identified.error());
  values = std::move(*identified);
  auto replayed = co_await space::ReplayStoredResult(*r.client, r.request.ctx, values,
                                                     space::ReplayMark::kUnmarked);
  if (!replayed) co_return Fail(replayed.error());
  if (!*replayed) co_return std::optional<http::Response>();
  co_return std::optional<http::Response>(peer::JsonAnswer(200, std::move(**replayed)));
}

}  // namespace

// ---- The local file ---------------------------------------------------------------------------

Result<OpenedLocalFile> OpenLocalFile(const std::string& path, const NodeFiles& node) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) {
    return Fail(std::string(kFileUnavailable));
  }
  // Non-blocking, so that opening a FIFO returns at once and fstat tells what it is.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return Fail(std::string(kFileUnavailable));
  OpenedLocalFile out;
  out.fd = fd;
  auto fail = [fd](std::string_view text) -> Result<OpenedLocalFile> {
    ::close(fd);
    return Fail(std::string(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(kNotRegular);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(kFileUnavailable);
  out.size = static_cast<std::uint64_t>(st.st_size);

  // What was opened, not what the text names: symbolic links and ".." are resolved by the
  // descriptor's own path.
  char link[PATH_MAX + 1];
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(self.c_str(), link, PATH_MAX);
  if (n <= 0) return fail(kFileUnavailable);
  const std::string real(link, static_cast<std::size_t>(n));
  if (Under(real, RealPath(node.storage))) return fail(kNodeFileRefused);
  const std::string config = RealPath(node.config_dir);
  if (!config.empty() && DirName(real) == config) return fail(kNodeFileRefused);
  for (const std::string& file : node.files) {
    struct stat other {};
    if (file.empty() || ::stat(file.c_str(), &other) != 0) continue;
    if (other.st_dev == st.st_dev && other.st_ino == st.st_ino) return fail(kNodeFileRefused);
  }
  return out;
}

// ---- The routes -------------------------------------------------------------------------------

Task<Result<http::Response>> UploadRoute(const LocalAPI& api, RouteRequest& r) {
  peer::Peer& peer = api.peer();
  auto boundary = http::MultipartBoundary(r.request.headers.Get("Content-Type"));
  if (!boundary) co_return Fail(Invalid(boundary.error().message));
  auto body = std::make_shared<LimitedSource>(BodyOf(r.request), UploadLimit(peer.store().Quota()));
  http::MultipartReader form(body, std::move(*boundary));
  const auto started = Clock::now();
  auto spool =
      co_await space::Spool::Create(peer.blocking(), peer.config().root, kUploadSpoolPrefix);
  if (!spool) co_return Fail(spool.error());

  const bool identified = !r.request.headers.Get(kRequestIDHeader).empty();
  crypto::Sha256Stream hash;
  std::string name, folder, symlink;
  while (true) {
    auto next = co_await form.Next();
    if (!next) co_return Fail(ReadFailure(next.error()));
    if (!*next) break;
    http::Part& part = **next;
    if (part.name == "file") {
      // A nameless first part still counts: its bytes go first, and a named part may follow.
      if (!name.empty()) co_return Fail(std::string(kOneFileRequired));
      name = std::string(PartFileName(part.filename));
      auto appended = co_await (*spool)->Append(*part.body, identified ? &hash : nullptr);
      if (!appended) co_return Fail(ReadFailure(appended.error()));
    } else if (part.name == "folder") {
      auto text = co_await ReadField(*part.body, kInvalidFolder);
      if (!text) co_return Fail(text.error());
      folder = std::move(*text);
    } else if (part.name == "symlink") {
      auto text = co_await ReadField(*part.body, kInvalidSymlink);
      if (!text) co_return Fail(text.error());
      symlink = std::move(*text);
    }
  }

  // Exactly "*": a quoted or padded star is an ordinary entity tag that names nothing here.
  const bool exclusive =
      r.request.headers.Has("If-None-Match") && r.request.headers.Get("If-None-Match") == "*";
  space::CallValues values;
  if (identified) {
    UploadInput input{exclusive, folder, HexEncode(hash.Finish()), name, "upload", symlink};
    auto replayed = co_await IdentifyAndReplay(r, values, json::Write(input));
    if (!replayed) co_return Fail(replayed.error());
    if (*replayed) co_return std::move(**replayed);
  }
  const std::string spooled = TimingEntry("spool", started);
  auto content = (*spool)->Source();
  if (!content) co_return Fail(content.error());
  const auto putting = Clock::now();
  space::UploadTimings timings;
  auto item = co_await r.client->PutFile(r.request.ctx, std::move(name), std::move(folder),
                                         std::move(*content), std::move(symlink), exclusive,
                                         std::move(values), &timings);
  if (!item) co_return Fail(item.error());
  http::Response answer = Ok(space::File(*r.client, *item));
  // Where an upload's time went: the spool, the space client's local phase (read, digests,
  // encryption, signature), the stores beside the staging to the coordinators, and the whole put
  // (the rest of it is the commit).
  answer.headers.Add("Server-Timing", spooled);
  answer.headers.Add("Server-Timing", PhaseEntry("local", timings.read_encrypt + timings.sign));
  answer.headers.Add("Server-Timing", PhaseEntry("store", timings.store));
  answer.headers.Add("Server-Timing", PhaseEntry("stage", timings.stage));
  answer.headers.Add("Server-Timing", TimingEntry("put", putting));
  co_return answer;
}

Task<Result<http::Response>> UploadPathRoute(const LocalAPI& api, RouteRequest& r) {
  UploadPathBody body;
  if (auto decoded = co_await DecodeBody(r.request, body); !decoded) {
    co_return Fail(decoded.error());
  }
  peer::Peer& peer = api.peer();
  NodeFiles node = api.settings().node_files;
  if (node.storage.empty()) node.storage = peer.config().root;
  const std::string* path = &body.path;
  const NodeFiles* own = &node;
  auto opened =
      co_await RunBlocking(peer.blocking(), [path, own]() { return OpenLocalFile(*path, *own); });
  if (!opened) co_return Fail(opened.error());
  const std::size_t slash = body.path.rfind('/');
  std::string name = body.path.substr(slash + 1);
  auto content = http::SliceSource(http::FileBody(peer.blocking(), opened->fd, 0, opened->size), 0,
                                   opened->size);
  auto item = co_await r.client->Put(r.request.ctx, std::move(name), std::move(body.folder),
                                     std::move(content));
  if (!item) co_return Fail(item.error());
  co_return Ok(space::File(*r.client, *item));
}

Task<Result<http::Response>> ContentRoute(const LocalAPI& api, RouteRequest& r,
                                          const std::string& id) {
  peer::Peer& peer = api.peer();
  std::shared_ptr<http::BodySource> body =
      std::make_shared<LimitedSource>(BodyOf(r.request), ContentLimit(peer.store().Quota()));
  auto expected = ExpectedRevision(r.request.headers.Get("If-Match"));
  if (!expected) co_return Fail(expected.error());
  space::CallValues values;
  values.expected_revision = *expected;

  std::unique_ptr<space::Spool> spool;
  if (!r.request.headers.Get(kRequestIDHeader).empty()) {
    auto made =
        co_await space::Spool::Create(peer.blocking(), peer.config().root, kContentSpoolPrefix);
    if (!made) co_return Fail(made.error());
    spool = std::move(*made);
    crypto::Sha256Stream hash;
    auto appended = co_await spool->Append(*body, &hash);
    if (!appended) co_return Fail(ReadFailure(appended.error()));
    ReplaceInput input{*expected, HexEncode(hash.Finish()), id, "replace"};
    auto replayed = co_await IdentifyAndReplay(r, values, json::Write(input));
    if (!replayed) co_return Fail(replayed.error());
    if (*replayed) co_return std::move(**replayed);
    auto spooled = spool->Source();
    if (!spooled) co_return Fail(spooled.error());
    body = std::move(*spooled);
  }
  auto item = co_await r.client->Replace(r.request.ctx, id, std::move(body), std::move(values));
  if (!item) co_return Fail(ReadFailure(item.error()));
  co_return Ok(space::File(*r.client, *item));
}

Task<Result<http::Response>> DownloadRoute(const LocalAPI& api, RouteRequest& r,
                                           const std::string& id) {
  (void)api;
  const auto started = Clock::now();
  auto reader = co_await r.client->OpenFile(r.request.ctx, id);
  if (!reader) co_return Fail(reader.error());
  const std::string timing = TimingEntry("index", started);
  const std::string name = (*reader)->item().entry().name;

  const http::Headers& headers = r.request.headers;
  if (!headers.Get("Range").empty()) {
    // A ranged reader (a media element seeking) fetches only what it asks for, unless it asks
    // for the wide window.
    (*reader)->set_read_ahead(headers.Get(kReadAheadHeader) == "8" ? 8 : 1);
  }
  auto end = (*reader)->Seek(0, 2);
  if (!end) co_return Fail(end.error());
  if (auto start = (*reader)->Seek(0, 0); !start) co_return Fail(start.error());
  const auto size = static_cast<std::uint64_t>(*end);
  const Executor ex = co_await boost::asio::this_coro::executor;
  auto body = std::make_shared<ReaderBody>(ex, r.client, std::move(*reader), size,
                                           ReadLimit(r.request, size));
  http::BodyInfo info;
  info.content_type = std::string(http::MediaTypeFor(name));
  // No entity tag: an If-Range cannot be matched, so it always gets the whole file.
  http::Response answer = http::ServeBody(r.request, std::move(body), info);
  answer.headers.Add("Content-Disposition",
                     http::ContentDisposition(http::Disposition::kAttachment, name));
  answer.headers.Add("Server-Timing", timing);
  co_return answer;
}

Task<Result<http::Response>> ReplicateRoute(const LocalAPI& api, RouteRequest& r,
                                            const std::string& id) {
  auto snapshot = co_await r.client->Namespace(r.request.ctx, false);
  if (!snapshot) co_return Fail(snapshot.error());
  const space::Item* item = id.empty() ? nullptr : (*snapshot)->view.Find(id);
  if (!item || item->root() || item->rec().kind != record::kKindFile) {
    co_return Fail("file not found");
  }
  std::vector<record::Record> batch{item->rec()};
  const int copies = co_await api.peer().ReplicateBatch(r.request.ctx, std::move(batch));
  co_return Ok(Copies{copies});
}

}  // namespace qtb::api
