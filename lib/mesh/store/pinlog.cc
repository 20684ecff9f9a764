#include "mesh/store/pinlog.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <optional>

#include "base/encoding.h"
#include "base/json.h"

namespace qtb::store {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char prefix, std::uint32_t value, int digits) {
  out += '\\';
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kHexDigits[(value >> shift) & 15];
}

// The length of the UTF-8 sequence starting at text[i] and its code point, or 0 when the bytes
// there are not valid UTF-8.
std::size_t DecodeRune(std::string_view text, std::size_t i, std::uint32_t& rune) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char b = byte(i);
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > text.size()) return 0;
  if (len == 1) {
    rune = b;
    return 1;
  }
  rune = b & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) {
    if ((byte(i + k) & 0xc0) != 0x80) return 0;
    rune = (rune << 6) | (byte(i + k) & 0x3f);
  }
  static constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (rune < kMin[len] || rune > 0x10ffff || (rune >= 0xd800 && rune <= 0xdfff)) return 0;
  return len;
}

// The text in double quotes with the escapes a reader of messages expects: \" \\ and the short
// escapes, \xNN for other control bytes and bytes that are not UTF-8, \u00NN for the C1 controls.
std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t rune = 0;
    std::size_t len = DecodeRune(text, i, rune);
    if (len == 0) {
      AppendHexEscape(out, 'x', static_cast<unsigned char>(text[i]), 2);
      ++i;
      continue;
    }
    switch (rune) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (rune < 0x20 || rune == 0x7f) {
          AppendHexEscape(out, 'x', rune, 2);
        } else if (rune >= 0x80 && rune < 0xa0) {
          AppendHexEscape(out, 'u', rune, 4);
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string Join(const std::string& root, std::string_view name) {
  std::string path = root;
  if (!path.empty() && path.back() != '/') path += '/';
  path.append(name);
  return path;
}

// Closes fd through disk when it goes out of scope.
class FdCloser {
 public:
  FdCloser(Disk& disk, int fd) : disk_(disk), fd_(fd) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd_ >= 0) (void)disk_.Close(fd_);
  }
  // Closes now and reports the outcome.
  Result<> Close() {
    int fd = fd_;
    fd_ = -1;
    return disk_.Close(fd);
  }

 private:
  Disk& disk_;
  int fd_;
};

}  // namespace

Result<std::map<std::string, bool>> loadFilesystemPins(Disk& disk, const std::string& root) {
  std::map<std::string, bool> pins;

  auto json_text = disk.ReadFile(Join(root, kPinsFileName));
  if (json_text) {
    // The node never writes this file; its size is whatever the operator made it.
    json::Limits limits;
    limits.max_bytes = std::max<std::size_t>(json_text->size(), 1);
    auto entries = json::Read<std::map<std::string, std::optional<bool>>>(*json_text, limits);
    if (!entries) return Fail("invalid filesystem durability pins; preserving storage");
    for (const auto& [hash, value] : *entries) {
      if (value) pins.insert_or_assign(hash, *value);
    }
  } else if (!json_text.error().IsNotExist()) {
    return Fail(std::move(json_text.error()));
  }

  const std::string log_path = Join(root, kPinLogName);
  auto log = disk.ReadFile(log_path);
  if (!log) {
    if (log.error().IsNotExist()) return pins;
    return Fail(std::move(log.error()));
  }
  std::string_view content = *log;
  if (!content.empty() && content.back() != '\n') {
    auto last = content.rfind('\n');
    std::size_t complete = last == std::string_view::npos ? 0 : last + 1;
    if (auto r = disk.TruncatePath(log_path, static_cast<std::int64_t>(complete)); !r) {
      return Fail(std::move(r.error()));
    }
    content = content.substr(0, complete);
  }
  while (!content.empty()) {
    auto end = content.find('\n');  // Present: content ends with a line feed.
    std::string_view line = content.substr(0, end);
    if (!IsHex32(line)) return Fail("invalid filesystem durability pin log; preserving storage");
    pins.insert_or_assign(std::string(line), true);
    content.remove_prefix(end + 1);
  }
  return pins;
}

Result<std::int64_t> completeLength(Disk& disk, int fd) {
  auto end = disk.SeekEnd(fd);
  if (!end) return Fail(std::move(end.error()));
  const std::int64_t length = *end;
  if (length == 0) return 0;

  std::array<std::uint8_t, kPinLineSize> tail{};
  const std::int64_t n = std::min(length, kPinLineSize);
  auto got = disk.ReadAt(fd, std::span(tail).first(static_cast<std::size_t>(n)), length - n);
  if (!got) return Fail(std::move(got.error()));
  const auto bytes = std::span(tail).first(*got);
  if (!bytes.empty() && bytes.back() == '\n' && static_cast<std::int64_t>(*got) == n) {
    return length;
  }
  // A whole line is 65 bytes, so the last line feed of a log with a torn tail lies in the tail.
  std::int64_t complete = length - n;
  for (std::size_t i = bytes.size(); i > 0; --i) {
    if (bytes[i - 1] == '\n') {
      complete = length - n + static_cast<std::int64_t>(i);
      break;
    }
  }
  if (auto r = disk.Truncate(fd, complete); !r) return Fail(std::move(r.error()));
  return complete;
}

Result<> appendFilesystemPins(Disk& disk, const std::string& root,
                              const std::vector<std::string>& hashes) {
  std::string lines;
  lines.reserve(hashes.size() * kPinLineSize);
  for (const auto& hash : hashes) {
    if (!IsHex32(hash)) return Fail("invalid chunk hash " + Quote(hash));
    lines += hash;
    lines += '\n';
  }

  const std::string log_path = Join(root, kPinLogName);
  auto fd = disk.Open(log_path, O_RDWR, 0);
  if (!fd && fd.error().IsNotExist()) fd = disk.Open(log_path, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd) return Fail(std::move(fd.error()));
  FdCloser closer(disk, *fd);

  auto length = completeLength(disk, *fd);
  if (!length) return Fail(std::move(length.error()));

  Result<> written = disk.WriteAt(*fd, AsBytes(lines), *length);
  if (written) written = disk.DataSync(*fd);
  if (!written) {
    // Leave the log as it was; a torn tail that survives this would be cut at the next load.
    (void)disk.Truncate(*fd, *length);
    return written;
  }
  // The append that creates the log must make its directory entry durable too. So must any append
  // to an empty log: an earlier one may have created it and failed before that flush, leaving it
  // cut back to nothing, and its name is then still one a power cut can take away. (The opening
  // of the store flushes the directory, so a log from an earlier process is safe either way.)
  if (*length == 0) {
    if (auto r = syncDirectory(disk, root); !r) {
      // Cut back to empty, so that the next append flushes the directory again.
      (void)disk.Truncate(*fd, *length);
      return r;
    }
  }
  return closer.Close();
}

}  // namespace qtb::store
