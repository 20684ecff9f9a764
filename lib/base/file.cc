/*
 * Reads a whole file into memory under a size bound, and clears a directory of entries picked by
 * name prefix. Both turn a failed system call into an Error that keeps its number, and neither
 * keeps state between calls.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

namespace qtb {

Result<std::string> ReadSmallFile(const std::string& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Os("open " + path, errno));
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read's value is saved before it.
      const int err = errno;
      ::close(fd);
      return Fail(Error::Os("read " + path, err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > max_bytes) {
      ::close(fd);
      return Fail(Error::Of(Code::kLimit,
                            path + " is larger than " + std::to_string(max_bytes) + " bytes"));
    }
  }
  ::close(fd);
  return text;
}

Result<> RemoveWithPrefixes(const std::string& dir,
                            std::initializer_list<std::string_view> prefixes) {
  namespace fs = std::filesystem;
  std::error_code ec;
  std::vector<fs::path> found;
  // Matches are gathered first and removed after the walk, because what an iterator shows of
  // entries deleted under it is unspecified. If dir cannot be opened, the body never runs and ec
  // is reported below.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    for (const auto prefix : prefixes) {
      if (name.starts_with(prefix)) {
        found.push_back(it->path());
        break;
      }
    }
  }
  if (ec) return Fail(Error::Os("list storage directory " + dir, ec.value()));
  Result<> outcome;
  for (const auto& path : found) {
    fs::remove_all(path, ec);
    // remove_all clears ec on success, so ec speaks of this path alone.
    if (ec && outcome) outcome = Fail(Error::Os("remove leftover " + path.string(), ec.value()));
  }
  return outcome;
}

}  // namespace qtb
