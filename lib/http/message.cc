/*
 * Holds the header list, the test for fields that can be written, and the builders of answers.
 * Header methods scan one vector in order and compare names through EqualFold, so repeated names
 * and their order are kept. An error becomes an answer in steps: FromError gets the status from
 * StatusForCode, Detail wraps the message in JSON, and Json sets the content type and body.
 */
#include "http/message.h"

#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

#include "http/limits.h"

namespace qtb::http {

// Folds A to Z by hand and compares other bytes exactly, so the result does not depend on the
// locale. Different lengths return early, which also keeps b[i] in range.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsTokenChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // A string_view search does not see a terminating NUL, so byte 0 is not found and is refused.
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool FieldWritable(std::string_view name, std::string_view value) {
  // FieldFits comes before the scans, so an oversized field is refused without reading its bytes.
  if (name.empty() || !FieldFits(name.size(), value.size())) return false;
  for (char c : name) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  // The length 3 is needed because the literal contains a NUL; built from the pointer alone, the
  // view would stop after CR and LF.
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Remove must run before name is moved from. The new field lands at the end of the list, not in
  // the place of the old one.
  Remove(name);
  Add(std::move(name), std::move(value));
}

void Headers::Remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

std::string Headers::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return f.second;
  }
  // An absent field and a field with an empty value both give ""; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) return true;
  }
  return false;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

Response Response::Json(int status, std::string json) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(json);
  return r;
}

Response Response::Text(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(text);
  return r;
}

Response Response::Detail(int status, std::string_view detail) {
  std::string body = "{\"detail\":";
  // The serializer adds the surrounding quotes and escapes the text, so a detail with quotes or
  // line breaks still gives valid JSON.
  body += boost::json::serialize(boost::json::string(detail));
  body += "}";
  return Json(status, std::move(body));
}

Response Response::FromError(const Error& error) {
  return Detail(StatusForCode(error.code), error.message);
}

int StatusForCode(Code code) {
  // Without a default label, compilers that check enum switches can warn when a new Code has no
  // case.
  switch (code) {
    case Code::kBadFd:
      return 410;
    case Code::kLimit:
      return 413;
    case Code::kQuota:
      return 507;
    case Code::kExists:
    case Code::kConflict:
    case Code::kNotEmpty:
      return 409;
    case Code::kNotFound:
      return 404;
    case Code::kDurability:
    case Code::kUnavailable:
    case Code::kMetadataUnavailable:
    case Code::kCancelled:
    case Code::kDeadline:
      return 503;
    case Code::kPermission:
      return 403;
    case Code::kInvalid:
    case Code::kMigration:
    case Code::kUnregistered:
    case Code::kIsDir:
    case Code::kNotDir:
      return 400;
    case Code::kFailed:
      return 500;
  }
  // Reached when the value matches no case above; it also gives the function a return on every
  // path.
  return 500;
}

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 507:
      return "Insufficient Storage";
    default:
      // A status without an entry gives an empty phrase, so a caller that writes it must cope with
      // "".
      return "";
  }
}

}  // namespace qtb::http
