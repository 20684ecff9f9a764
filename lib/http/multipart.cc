/*
 * Splits a multipart body into parts while it streams in, and builds such a body from fields and
 * files. The reader and the part bodies it hands out share one State, whose buffer is filled from
 * the source on demand. Next drains the current part, consumes the delimiter, parses the headers
 * and returns a part whose body reads through the same State. The reading position therefore only
 * moves forward, and a part must be read before the next call to Next. The writer collects sources
 * in order, and Finish joins them behind a closing delimiter.
 */
#include "http/multipart.h"

#include <algorithm>
#include <cstring>

#include "http/disposition.h"
#include "http/range.h"

namespace qtb::http {

namespace {

bool IsBoundaryChar(unsigned char c) {
  // RFC 2046 bchars.
  if (std::isalnum(c)) return true;
  // strchr also matches the terminating NUL of its string, so zero has to be excluded separately.
  return std::strchr("'()+_,-./:=? ", c) != nullptr && c != 0;
}

std::string Trim(std::string_view s) {  // Optional white space around a header value.
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

constexpr std::size_t kChunk = 64 * 1024;

}  // namespace

Result<std::string> MultipartBoundary(std::string_view content_type) {
  auto parsed = ParseParameterized(content_type);
  if (!parsed || !parsed->type.starts_with("multipart/")) {
    return Fail(Code::kInvalid, "not a multipart body");
  }
  const ParameterizedValue::Param* found = nullptr;
  for (const auto& p : parsed->params) {
    if (p.name == "boundary") found = &p;
  }
  if (!found) return Fail(Code::kInvalid, "multipart body without a boundary");
  const std::string& boundary = found->value;
  // A space is allowed inside a boundary but not as its last character.
  if (boundary.empty() || boundary.size() > 70 || boundary.back() == ' ') {
    return Fail(Code::kInvalid, "multipart boundary must be 1 to 70 characters");
  }
  for (unsigned char c : boundary) {
    if (!IsBoundaryChar(c)) return Fail(Code::kInvalid, "invalid character in multipart boundary");
  }
  return boundary;
}

// ---- Reader

struct MultipartReader::State {
  std::shared_ptr<BodySource> source;
  std::string delimiter;  // "\r\n--" + boundary.
  MultipartLimits limits;
  std::vector<char> buf;
  std::size_t begin = 0, end = 0;
  bool source_done = false;
  bool in_part = false;   // Between a part's headers and its closing delimiter.
  bool finished = false;  // The final delimiter has been read.
  std::size_t parts = 0;
  std::uint64_t generation = 0;  // Which part the current part source belongs to.
  std::optional<Error> failed;

  // The view points into buf, and Fill may move or reallocate that memory. Take a new view after
  // each Fill.
  std::string_view Data() const { return {buf.data() + begin, end - begin}; }

  Result<> Failure(Error e) {
    failed = e;
    return Fail(std::move(e));
  }

  // Reads more bytes from the source; false at its end.
  Task<Result<bool>> Fill() {
    if (source_done) co_return false;
    // Moves unread bytes to the front only when there are none or at least half of the buffer is
    // used up, so small reads do not copy the rest each time. The ranges may overlap, hence
    // memmove.
    if (begin > 0 && (begin == end || begin >= buf.size() / 2)) {
      std::memmove(buf.data(), buf.data() + begin, end - begin);
      end -= begin;
      begin = 0;
    }
    // Guarantees a non-empty span for the read below, where a result of 0 is taken as the end of
    // the source.
    if (buf.size() - end < kChunk) buf.resize(end + kChunk);
    auto n = co_await source->Read(std::span<char>(buf.data() + end, buf.size() - end));
    if (!n) co_return Fail(n.error());
    if (*n == 0) {
      source_done = true;
      co_return false;
    }
    end += *n;
    co_return true;
  }

  // Reads body bytes of the current part into out; 0 once its delimiter is next in buf.
  Task<Result<std::size_t>> ReadBody(std::span<char> out) {
    if (failed) co_return Fail(*failed);
    // An empty out also gives 0, so that result marks the end of the part only for a buffer with
    // room.
    if (!in_part || out.empty()) co_return 0;
    for (;;) {
      std::string_view data = Data();
      std::size_t at = data.find(delimiter);
      std::size_t safe;
      if (at != std::string_view::npos) {
        safe = at;
      } else {
        // Keep a tail that could be the start of a delimiter cut by the read edge.
        safe = data.size() >= delimiter.size() ? data.size() - delimiter.size() + 1 : 0;
        // Finds the shortest cut after which the rest is a prefix of the delimiter. With
        // "\r\n--b0und" and data "abc\r\n-", safe goes from 0 to 3: "abc" is handed out, and
        // "\r\n-" waits for more bytes.
        while (safe < data.size() &&
               delimiter.compare(0, data.size() - safe, data.substr(safe)) != 0) {
          ++safe;
        }
      }
      if (safe > 0) {
        std::size_t n = std::min(safe, out.size());
        std::memcpy(out.data(), data.data(), n);
        begin += n;
        co_return n;
      }
      // The delimiter stays in the buffer for ConsumeDelimiter; clearing in_part makes later reads
      // of this part return 0.
      if (at == 0) {
        in_part = false;
        co_return 0;
      }
      auto more = co_await Fill();
      if (!more) co_return Fail(more.error());
      if (!*more) {
        auto r =
            Failure(Error::Of(Code::kInvalid, "multipart body ends without its final delimiter"));
        co_return Fail(r.error());
      }
    }
  }

  // At a delimiter: consumes it and what follows it on its line. True when it was the final one.
  Task<Result<bool>> ConsumeDelimiter() {
    // Delimiter, then "--" (final) or transport padding and CRLF.
    for (;;) {
      std::string_view data = Data();
      // Two bytes past the delimiter are needed to tell a closing "--" from the end of an ordinary
      // delimiter line.
      if (data.size() >= delimiter.size() + 2) {
        std::string_view after = data.substr(delimiter.size());
        if (after.substr(0, 2) == "--") {
          begin += delimiter.size() + 2;
          co_return true;
        }
        std::size_t k = 0;
        while (k < after.size() && (after[k] == ' ' || after[k] == '\t')) ++k;
        // The CRLF must be wholly in the buffer before it is judged. For a delimiter followed by a
        // space, a tab and CRLF, k is 2 and four bytes after the delimiter are consumed.
        if (k + 2 <= after.size()) {
          if (after.substr(k, 2) != "\r\n") {
            co_return Fail(Error::Of(Code::kInvalid, "malformed multipart delimiter line"));
          }
          begin += delimiter.size() + k + 2;
          co_return false;
        }
        // Bounds the padding, so an endless run of blanks cannot keep growing the buffer.
        if (k > 1024)
          co_return Fail(Error::Of(Code::kInvalid, "malformed multipart delimiter line"));
      }
      auto more = co_await Fill();
      if (!more) co_return Fail(more.error());
      if (!*more) {
        co_return Fail(
            Error::Of(Code::kInvalid, "multipart body ends without its final delimiter"));
      }
    }
  }

  // Reads a part's header block (up to and including the empty line).
  Task<Result<Part>> ReadHeaders() {
    // Length of the header lines including the CRLF of the last one, but without the empty line.
    // For "A: 1\r\n\r\n" the search gives 4, at becomes 6, and 8 bytes are consumed.
    std::size_t at;
    for (;;) {
      std::string_view data = Data();
      // A part without headers starts with the empty line itself, which the search for a double
      // CRLF would miss.
      if (data.substr(0, 2) == "\r\n") {
        at = 0;
        break;
      }
      at = data.find("\r\n\r\n");
      if (at != std::string_view::npos && at + 4 <= limits.header_bytes) {
        at += 2;
        break;
      }
      // Also catches a block whose end was found beyond the limit, because the buffer then holds
      // more than header_bytes.
      if (data.size() >= limits.header_bytes) {
        co_return Fail(Error::Of(Code::kLimit, "multipart part headers over " +
                                                   std::to_string(limits.header_bytes) + " bytes"));
      }
      auto more = co_await Fill();
      if (!more) co_return Fail(more.error());
      if (!*more) {
        co_return Fail(
            Error::Of(Code::kInvalid, "multipart body ends without its final delimiter"));
      }
    }
    std::string_view block = Data().substr(0, at);
    // Advancing begin leaves the bytes in place, so block stays valid as long as nothing below
    // calls Fill.
    begin += at + 2;
    Part part;
    while (!block.empty()) {
      // Always found, because block ends with the CRLF of its last line.
      std::size_t eol = block.find("\r\n");
      std::string_view line = block.substr(0, eol);
      block.remove_prefix(eol + 2);
      auto colon = line.find(':');
      // Leading white space would mark a continuation of the previous line; folded headers are
      // refused, as are empty names.
      if (colon == 0 || colon == std::string_view::npos || line.front() == ' ' ||
          line.front() == '\t') {
        co_return Fail(Error::Of(Code::kInvalid, "malformed multipart part header"));
      }
      // Lines are split at CRLF pairs, so a lone CR or LF could still be inside one; this refuses
      // both, and NUL too.
      for (char c : line) {
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7F) {
          co_return Fail(Error::Of(Code::kInvalid, "control character in multipart part header"));
        }
      }
      std::string name(line.substr(0, colon));
      for (char c : name) {
        if (c == ' ' || c == '\t') {
          co_return Fail(Error::Of(Code::kInvalid, "malformed multipart part header"));
        }
      }
      part.headers.Add(std::move(name), Trim(line.substr(colon + 1)));
    }
    // Get would silently use the first of several, so an ambiguous part is refused.
    if (part.headers.Values("Content-Disposition").size() > 1) {
      co_return Fail(Error::Of(Code::kInvalid, "multipart part with two Content-Disposition"));
    }
    std::string cd = part.headers.Get("Content-Disposition");
    if (!cd.empty()) {
      auto d = ParseDisposition(cd, limits.header_bytes);
      if (!d) co_return Fail(d.error().Wrap("multipart part"));
      part.name = std::move(d->name);
      part.filename = std::move(d->filename);
      part.has_filename = d->has_filename;
    }
    part.content_type = part.headers.Get("Content-Type");
    co_return part;
  }
};

namespace {

// A view of one part's body that holds no bytes itself. The generation ties it to its part, so a
// source kept after Next reads as ended instead of taking bytes of a later part.
class PartSource final : public BodySource {
 public:
  PartSource(std::shared_ptr<MultipartReader::State> state, std::uint64_t generation)
      : state_(std::move(state)), generation_(generation) {}
  // The length is unknown until the delimiter turns up.
  std::optional<std::uint64_t> Size() const override { return std::nullopt; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    if (state_->generation != generation_) co_return 0;  // The reader has moved on.
    co_return co_await state_->ReadBody(buffer);
  }

 private:
  std::shared_ptr<MultipartReader::State> state_;
  const std::uint64_t generation_;
};

}  // namespace

MultipartReader::MultipartReader(std::shared_ptr<BodySource> body, std::string boundary,
                                 MultipartLimits limits)
    : state_(std::make_shared<State>()) {
  state_->source = std::move(body);
  state_->delimiter = "\r\n--" + boundary;
  state_->limits = limits;
  // The first delimiter may open the body without a CRLF before it: read as if one preceded.
  state_->buf.assign({'\r', '\n'});
  // Must match the two bytes just placed in buf. A body opening with "--b0und" is thus seen as
  // "\r\n--b0und" and matches the delimiter.
  state_->end = 2;
}

MultipartReader::~MultipartReader() = default;

Task<Result<std::optional<Part>>> MultipartReader::Next() {
  auto& s = *state_;
  if (s.failed) co_return Fail(*s.failed);
  if (s.finished) co_return std::optional<Part>();
  // Records the error before returning it, so later calls to Next and reads of the current part
  // fail the same way.
  auto fail = [&s](Error e) -> Result<std::optional<Part>> {
    s.failed = e;
    return Fail(std::move(e));
  };
  if (s.parts == 0) {
    // The preamble: everything before the first delimiter.
    s.in_part = true;
  }
  // Done before the draining, so the previous part's source is cut off at once. The loop below
  // calls ReadBody directly and is not affected.
  ++s.generation;
  std::vector<char> sink(kChunk);
  while (s.in_part) {
    auto n = co_await s.ReadBody(sink);
    if (!n) co_return fail(n.error());
  }
  auto final = co_await s.ConsumeDelimiter();
  if (!final) co_return fail(final.error());
  if (*final) {
    // A closing delimiter right after the preamble is an error, not an empty list of parts.
    if (s.parts == 0) co_return fail(Error::Of(Code::kInvalid, "multipart body without parts"));
    s.finished = true;
    co_return std::optional<Part>();
  }
  // Counted before the headers are parsed: with max_parts at 64, the 65th part fails unparsed.
  if (++s.parts > s.limits.max_parts) {
    co_return fail(Error::Of(Code::kLimit, "too many multipart parts"));
  }
  auto part = co_await s.ReadHeaders();
  if (!part) co_return fail(part.error());
  s.in_part = true;
  part->body = std::make_shared<PartSource>(state_, s.generation);
  co_return std::optional<Part>(std::move(*part));
}

// ---- Writer

namespace {

// Keeps a name from closing its quoted string or starting a new header line; other bytes pass
// unchanged.
std::string FormEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

MultipartWriter::MultipartWriter(std::string boundary)
    : boundary_(boundary.empty() ? RandomBoundary() : std::move(boundary)) {}

std::string MultipartWriter::Head(std::string_view name, const std::string_view* filename,
                                  std::string_view content_type) {
  // The CRLF before a later delimiter ends the preceding body, and the first part has none to end.
  // Head looks at parts_, so it must run before its own part is added.
  std::string head = parts_.empty() ? "--" : "\r\n--";
  head += boundary_;
  head += "\r\nContent-Disposition: form-data; name=\"" + FormEscape(name) + "\"";
  if (filename) head += "; filename=\"" + FormEscape(*filename) + "\"";
  if (!content_type.empty()) head += "\r\nContent-Type: " + FormEscape(content_type);
  head += "\r\n\r\n";
  return head;
}

void MultipartWriter::AddField(std::string_view name, std::string value) {
  parts_.push_back(StringSource(Head(name, nullptr, "") + value));
}

void MultipartWriter::AddFile(std::string_view name, std::string_view filename,
                              std::string_view content_type, std::shared_ptr<BodySource> body) {
  // The head and the file are separate sources, so the file is streamed and not copied into a
  // string.
  parts_.push_back(StringSource(Head(name, &filename, content_type)));
  parts_.push_back(std::move(body));
}

std::string MultipartWriter::ContentType() const {
  return "multipart/form-data; boundary=" + boundary_;
}

std::shared_ptr<BodySource> MultipartWriter::Finish() {
  // Without parts this gives just the closing delimiter, which MultipartReader refuses.
  parts_.push_back(StringSource((parts_.empty() ? "--" : "\r\n--") + boundary_ + "--\r\n"));
  // Moves the parts out, so call Finish once, after the last field or file. The boundary stays,
  // and ContentType still works afterwards.
  return ConcatSource(std::move(parts_));
}

}  // namespace qtb::http
