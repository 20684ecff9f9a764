/*
 * Builds error values, maps codes to names and back, and ends the process on fatal errors. Both
 * mappings scan the same table, so a pair added there works in both directions. Wrapping changes
 * only the message, so the code and the OS error number survive any number of layers.
 */
#include "base/error.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qtb {
namespace {

struct CodeNamePair {
  Code code;
  std::string_view name;
};

constexpr CodeNamePair kNames[] = {
    {Code::kInvalid, "invalid"},       {Code::kUnavailable, "unavailable"},
    {Code::kPermission, "permission"}, {Code::kConflict, "conflict"},
    {Code::kMigration, "migration"},   {Code::kUnregistered, "unregistered"},
    {Code::kExists, "exists"},         {Code::kLimit, "limit"},
    {Code::kDurability, "durability"}, {Code::kNotFound, "notfound"},
    {Code::kNotEmpty, "notempty"},     {Code::kIsDir, "isdir"},
    {Code::kNotDir, "notdir"},         {Code::kBadFd, "badfd"},
    {Code::kQuota, "quota"},
};

}  // namespace

std::string_view CodeName(Code code) {
  for (const auto& pair : kNames) {
    if (pair.code == code) return pair.name;
  }
  // Codes without a row in the table, such as kFailed, give an empty name.
  return {};
}

bool CodeFromName(std::string_view name, Code* code) {
  for (const auto& pair : kNames) {
    if (pair.name == name) {
      *code = pair.code;
      return true;
    }
  }
  // *code is left untouched when the name is unknown.
  return false;
}

Error Error::Os(std::string_view what, int err) {
  std::string message(what);
  message += ": ";
  message += std::strerror(err);
  // Keeps the raw number next to the text, because IsNotExist tests the number and not the
  // message.
  return Error{Code::kFailed, std::move(message), err, 0};
}

Error Error::Wrap(std::string_view context) const& {
  // Wraps a copy, so the caller's error keeps its message.
  Error copy = *this;
  return std::move(copy).Wrap(context);
}

Error Error::Wrap(std::string_view context) && {
  std::string text;
  // The 2 is for the separator ": ". Wrapping "no space" in "write" gives "write: no space".
  text.reserve(context.size() + 2 + message.size());
  text.append(context).append(": ").append(message);
  message = std::move(text);
  return std::move(*this);
}

bool Error::IsNotExist() const { return os_errno == ENOENT; }

void Fatal(std::string_view message) {
  // The explicit length is needed because a string_view need not end in a null character.
  std::fprintf(stderr, "fatal: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace qtb
