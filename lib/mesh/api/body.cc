/*
 * Collects a request's body up to a byte limit, from its source or its text, and judges from
 * headers first whether one was sent.
 */
#include "mesh/api/body.h"

#include <span>

namespace qtb::api {

Task<Result<std::string>> ReadBodyPrefix(http::Request& request, std::size_t limit) {
  if (!request.body_source) co_return request.body.substr(0, limit);
  std::string out;
  out.resize(std::min<std::size_t>(limit, 16'384));
  std::size_t got = 0;
  while (got < limit) {
    // Doubles up to the limit: for 65,537 the sizes are 16,384, 32,768, 65,536, then 65,537.
    if (got == out.size()) out.resize(std::min(limit, out.size() * 2));
    auto n =
        co_await request.body_source->Read(std::span<char>(out.data() + got, out.size() - got));
    if (!n) co_return Fail(n.error());
    if (*n == 0) break;
    got += *n;
  }
  out.resize(got);
  co_return out;
}

bool HasBody(const http::Request& request) {
  if (request.headers.Has("Transfer-Encoding")) return true;
  const std::string length = request.headers.Get("Content-Length");
  // Compared as text, so "000" counts as empty and no length can overflow.
  if (!length.empty()) return length.find_first_not_of('0') != std::string::npos;
  return !request.body.empty();
}

}  // namespace qtb::api
