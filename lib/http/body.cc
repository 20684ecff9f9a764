/*
 * Implements the body sources and seekable bodies behind the factory functions, and the helpers
 * that drain a source. Seekable bodies are stateless readers by offset, over a string or a file
 * descriptor; SliceSourceImpl adds a position to one and so makes it a source, and
 * ConcatSourceImpl chains sources. In a source, a read of 0 into a non-empty buffer means the end,
 * and ReadAll and Discard loop until they see it. File calls block, so they run on the pool while
 * the coroutine waits.
 */
#include "http/body.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace qtb::http {

namespace {

class StringSourceImpl final : public BodySource {
 public:
  explicit StringSourceImpl(std::string text) : text_(std::move(text)) {}
  std::optional<std::uint64_t> Size() const override { return text_.size(); }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    // pos_ never passes text_.size(), so the subtraction cannot wrap; at the end it yields 0, the
    // end signal.
    std::size_t n = std::min(buffer.size(), text_.size() - pos_);
    std::memcpy(buffer.data(), text_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  // Shrinks as the source is consumed: after two bytes of "hello" are read, this is "llo", and
  // Skip(9) then moves just three.
  std::string_view Held() const override { return std::string_view(text_).substr(pos_); }
  void Skip(std::size_t n) override { pos_ += std::min(n, text_.size() - pos_); }

 private:
  std::string text_;
  std::size_t pos_ = 0;
};

class StringBodyImpl final : public SeekableBody {
 public:
  explicit StringBodyImpl(std::string text) : text_(std::move(text)) {}
  std::uint64_t Size() const override { return text_.size(); }
  Task<Result<std::size_t>> ReadAt(std::uint64_t offset, std::span<char> buffer) override {
    // An offset equal to the size is allowed and reads 0 bytes. Beyond it, the unsigned
    // subtraction below would wrap to a huge count.
    if (offset > text_.size()) co_return Fail(Code::kInvalid, "read past the end of the body");
    std::size_t n = std::min<std::uint64_t>(buffer.size(), text_.size() - offset);
    std::memcpy(buffer.data(), text_.data() + offset, n);
    co_return n;
  }
  std::string_view Held() const override { return text_; }

 private:
  std::string text_;
};

class SliceSourceImpl final : public BodySource {
 public:
  SliceSourceImpl(std::shared_ptr<SeekableBody> body, std::uint64_t offset, std::uint64_t length)
      : body_(std::move(body)), next_(offset), left_(length), size_(length) {}
  std::optional<std::uint64_t> Size() const override { return size_; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    if (left_ == 0 || buffer.empty()) co_return 0;
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), left_));
    auto n = co_await body_->ReadAt(next_, buffer.first(want));
    if (!n) co_return n;
    // left_ is above 0 here, so an empty read means the body is shorter than the slice. Returning
    // 0 would pass for a normal end, short of the size already announced.
    if (*n == 0) co_return Fail(Code::kFailed, "body ended before its size");
    // ReadAt may return less than was asked, so both counters move by what arrived.
    next_ += *n;
    left_ -= *n;
    co_return *n;
  }
  std::string_view Held() const override {
    std::string_view all = body_->Held();
    // A body not held in memory gives an empty view and fails this test while bytes are left. With
    // 10 bytes held, offset 4 and length 3, 4 + 3 fits and the view covers bytes 4 to 6.
    if (all.size() < next_ + left_) return {};
    return all.substr(static_cast<std::size_t>(next_), static_cast<std::size_t>(left_));
  }
  void Skip(std::size_t n) override {
    auto step = std::min<std::uint64_t>(n, left_);
    next_ += step;
    left_ -= step;
  }

 private:
  std::shared_ptr<SeekableBody> body_;
  std::uint64_t next_, left_;
  // Stays at the full length while left_ falls, so Size() gives the same answer after reads.
  const std::uint64_t size_;
};

class FileBodyImpl final : public SeekableBody {
 public:
  FileBodyImpl(BlockingPool& pool, int fd, std::uint64_t offset, std::uint64_t length)
      : pool_(pool), fd_(fd), offset_(offset), length_(length) {}
  // The pool task in ReadAt uses the bare descriptor, so the body must live until a pending read
  // has finished.
  ~FileBodyImpl() override { ::close(fd_); }
  std::uint64_t Size() const override { return length_; }
  Task<Result<std::size_t>> ReadAt(std::uint64_t offset, std::span<char> buffer) override {
    if (offset > length_) co_return Fail(Code::kInvalid, "read past the end of the body");
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length_ - offset));
    if (want == 0) co_return 0;
    int fd = fd_;
    // Callers count from the start of the body, not of the file: with offset_ 100, a read at 20
    // goes to file position 120.
    auto at = static_cast<off_t>(offset_ + offset);
    char* data = buffer.data();
    auto got = co_await RunBlocking(pool_, [fd, at, data, want]() -> Result<std::size_t> {
      for (;;) {
        // pread takes its position as an argument and leaves the descriptor's own untouched; a
        // signal just causes another try.
        ssize_t n = ::pread(fd, data, want, at);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return Fail(Error::Os("read file body", errno));
      }
    });
    // want was above 0, so 0 bytes means that the file now ends before length_.
    if (got && *got == 0) co_return Fail(Code::kFailed, "file body shrank while being read");
    co_return got;
  }

 private:
  BlockingPool& pool_;
  const int fd_;
  const std::uint64_t offset_, length_;
};

class ConcatSourceImpl final : public BodySource {
 public:
  explicit ConcatSourceImpl(std::vector<std::shared_ptr<BodySource>> parts)
      : parts_(std::move(parts)) {
    std::uint64_t total = 0;
    for (const auto& p : parts_) {
      auto n = p->Size();
      // One part of unknown size leaves size_ unset, hence the total unknown. Parts of 3 and 4
      // bytes give 7.
      if (!n) return;
      total += *n;
    }
    size_ = total;
  }
  std::optional<std::uint64_t> Size() const override { return size_; }
  Task<Result<std::size_t>> Read(std::span<char> buffer) override {
    // Looping past finished parts keeps an empty part in the middle from looking like the end of
    // the whole. An empty buffer must not enter, since the 0 it yields would drop a part that
    // still has data.
    while (next_ < parts_.size() && !buffer.empty()) {
      auto n = co_await parts_[next_]->Read(buffer);
      if (!n || *n > 0) co_return n;
      // Releases the finished part at once. Size() still works because the total was taken in the
      // constructor.
      parts_[next_++].reset();
    }
    co_return 0;
  }

 private:
  std::vector<std::shared_ptr<BodySource>> parts_;
  std::size_t next_ = 0;
  std::optional<std::uint64_t> size_;
};

}  // namespace

std::shared_ptr<BodySource> ConcatSource(std::vector<std::shared_ptr<BodySource>> parts) {
  return std::make_shared<ConcatSourceImpl>(std::move(parts));
}

std::shared_ptr<BodySource> StringSource(std::string text) {
  return std::make_shared<StringSourceImpl>(std::move(text));
}

std::shared_ptr<SeekableBody> StringBody(std::string text) {
  return std::make_shared<StringBodyImpl>(std::move(text));
}

std::shared_ptr<BodySource> SliceSource(std::shared_ptr<SeekableBody> body, std::uint64_t offset,
                                        std::uint64_t length) {
  return std::make_shared<SliceSourceImpl>(std::move(body), offset, length);
}

std::shared_ptr<SeekableBody> FileBody(BlockingPool& pool, int fd, std::uint64_t offset,
                                       std::uint64_t length) {
  return std::make_shared<FileBodyImpl>(pool, fd, offset, length);
}

Task<Result<std::shared_ptr<SeekableBody>>> OpenFileBody(BlockingPool& pool, std::string path) {
  // Capturing path by reference works because it lives in this coroutine's frame, which stays
  // suspended until the task is done.
  auto opened = co_await RunBlocking(pool, [&path]() -> Result<std::pair<int, std::uint64_t>> {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::Os("open " + path, errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      // Saved first, as close may overwrite errno.
      int err = errno;
      ::close(fd);
      return Fail(Error::Os("stat " + path, err));
    }
    // Opening a directory read-only succeeds, so the type is checked on the open descriptor, which
    // must be closed on this path too.
    if (!S_ISREG(st.st_mode)) {
      ::close(fd);
      return Fail(Code::kInvalid, path + ": not a regular file");
    }
    return std::pair<int, std::uint64_t>(fd, static_cast<std::uint64_t>(st.st_size));
  });
  if (!opened) co_return Fail(opened.error());
  co_return FileBody(pool, opened->first, 0, opened->second);
}

Task<Result<std::string>> ReadAll(BodySource& source, std::size_t limit) {
  std::string out;
  // Reserves only within the limit, so a huge announced size does not cause a huge allocation.
  if (auto size = source.Size(); size && *size <= limit) out.reserve(*size);
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    auto n = co_await source.Read(buffer);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return out;
    // Checked before appending, so out never exceeds limit: with a limit of 10, ten bytes pass and
    // an eleventh fails.
    if (out.size() + *n > limit) {
      co_return Fail(Code::kLimit, "body over the limit of " + std::to_string(limit) + " bytes");
    }
    out.append(buffer.data(), *n);
  }
}

Task<Result<std::uint64_t>> Discard(BodySource& source) {
  // Reused for each read, so memory use does not grow with the body.
  std::vector<char> buffer(64 * 1024);
  std::uint64_t total = 0;
  for (;;) {
    auto n = co_await source.Read(buffer);
    if (!n) co_return Fail(n.error());
    if (*n == 0) co_return total;
    total += *n;
  }
}

}  // namespace qtb::http
