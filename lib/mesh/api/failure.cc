/*
 * Turns an Error into an HTTP status and JSON body in two passes: substring tests on the message
 * pick a provisional status, then an exact lookup of the filesystem code may replace it.
 * FailureAnswer only serializes that result.
 */
#include "mesh/api/failure.h"

#include <string_view>

#include "base/json.h"
#include "mesh/peer/http/response.h"
#include "mesh/record/filesystem_types.h"

namespace qtb::api {

namespace {

bool Holds(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

// The statuses the code decides; 0 leaves the message's.
int CodeStatus(std::string_view code) {
  struct Row {
    std::string_view code;
    int status;
  };
  static constexpr Row kTable[] = {
      {"badfd", 410},      {"limit", 413},       {"quota", 507},    {"exists", 409},
      {"conflict", 409},   {"notempty", 409},    {"notfound", 404}, {"durability", 503},
      {"permission", 403}, {"unavailable", 503},
  };
  for (const auto& row : kTable) {
    if (row.code == code) return row.status;
  }
  return 0;
}

}  // namespace

MappedFailure MapFailure(const Error& error) {
  MappedFailure out;
  const std::string_view message = error.message;
  out.status = Holds(message, "not found") ? 404 : 400;
  // Matching is case-sensitive and ignores word boundaries, so "allow" also catches "allowed" and
  // "disallowed".
  if (Holds(message, "permitted") || Holds(message, "allow") || Holds(message, "revoked")) {
    out.status = 403;
  }
  if (Holds(message, "quota") || Holds(message, "storage limit")) out.status = 507;
  if (Holds(message, "already exists")) out.status = 409;
  out.code = std::string(record::filesystemErrorCode(error));
  // Zero tests false, so an unlisted code keeps the status set above; a "not found" message with
  // code "conflict" goes from 404 to 409.
  if (int status = CodeStatus(out.code)) out.status = status;
  out.detail = error.message;
  return out;
}

http::Response FailureAnswer(const Error& error) {
  MappedFailure mapped = MapFailure(error);
  std::string json = "{\"code\":";
  // AppendString supplies the quotes around the value, so the literals here hold none.
  json::AppendString(json, mapped.code);
  json += ",\"detail\":";
  json::AppendString(json, mapped.detail);
  json.push_back('}');
  return peer::JsonAnswer(mapped.status, std::move(json));
}

}  // namespace qtb::api
