#pragma once

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <utility>

namespace qtb {

// What kind of failure an Error is. kFailed is a plain message; the filesystem codes carry the
// wire names returned by CodeName(); kCancelled, kDeadline and kMetadataUnavailable let callers
// recognise a cancelled operation, a passed deadline and an unreachable metadata cluster through
// any number of Wrap() calls.
enum class Code {
  kFailed,
  kInvalid,
  kUnavailable,
  kPermission,
  kConflict,
  kMigration,
  kUnregistered,
  kExists,
  kLimit,
  kDurability,
  kNotFound,
  kNotEmpty,
  kIsDir,
  kNotDir,
  kBadFd,
  kQuota,
  kCancelled,
  kDeadline,
  kMetadataUnavailable,
};

// The wire name of a filesystem code ("invalid", "quota", ...); "" for kFailed and the three
// transport kinds, which are not filesystem codes.
std::string_view CodeName(Code code);
// The filesystem code named by text, when there is one.
bool CodeFromName(std::string_view name, Code* code);

// A failure as a value. The message is what users see; it never holds key material.
struct Error {
  Code code = Code::kFailed;
  std::string message;
  int os_errno = 0;     // The errno behind a failed system call, 0 otherwise.
  int http_status = 0;  // The HTTP status of a rejected peer request, 0 otherwise.

  // A plain failure with this message.
  static Error Plain(std::string message) { return Error{Code::kFailed, std::move(message), 0, 0}; }
  static Error Of(Code code, std::string message) { return Error{code, std::move(message), 0, 0}; }
  // A failed system call: "<what>: <strerror(err)>", keeping err.
  static Error Os(std::string_view what, int err);

  // The same failure with "<context>: " in front of its message; the code and errno stay.
  [[nodiscard]] Error Wrap(std::string_view context) const&;
  [[nodiscard]] Error Wrap(std::string_view context) &&;

  // True for a failed system call that found no such file or directory.
  bool IsNotExist() const;
  bool IsCancelledOrDeadline() const { return code == Code::kCancelled || code == Code::kDeadline; }

  friend bool operator==(const Error&, const Error&) = default;
};

// Result<T> holds a T or an Error; Result<> holds nothing or an Error.
template <class T = void>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> Fail(Error error) { return tl::unexpected<Error>(std::move(error)); }
inline tl::unexpected<Error> Fail(std::string message) {
  return tl::unexpected<Error>(Error::Plain(std::move(message)));
}
inline tl::unexpected<Error> Fail(Code code, std::string message) {
  return tl::unexpected<Error>(Error::Of(code, std::move(message)));
}

// Ends the process with a message. Only for faults that no outside input can cause.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace qtb
