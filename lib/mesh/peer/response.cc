/*
 * Builds JSON answers that end in a newline; DetailAnswer goes through JsonAnswer, and
 * AppendString supplies the quotes around the detail.
 */
#include "mesh/peer/response.h"

#include <utility>

namespace qtb::peer {

http::Response JsonAnswer(int status, std::string json) {
  json.push_back('\n');
  return http::Response::Json(status, std::move(json));
}

http::Response DetailAnswer(int status, std::string_view detail) {
  std::string json = "{\"detail\":";
  json::AppendString(json, detail);
  json.push_back('}');
  return JsonAnswer(status, std::move(json));
}

}  // namespace qtb::peer
