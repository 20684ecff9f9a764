#pragma once

// Reading the JSON bodies of the local API's routes. Each route reads through its own bound: at
// most 65,536 bytes are read, and the first JSON value in them is decoded (what follows it is
// ignored and left unread; an empty body fails, and so does a value cut off at the bound). A
// strict read refuses members the target does not name, at any depth; with refuse_longer a body
// of more than 65,536 bytes fails even when its first value ended in time.
//
// Thread safety: one coroutine per request. Blocking: never.

#include <cstddef>
#include <string>

#include "base/error.h"
#include "base/json.h"
#include "http/message.h"
#include "runtime/runtime.h"

namespace qtb::api {

inline constexpr std::size_t kBodyLimit = 65'536;

struct BodyRules {
  bool refuse_unknown = false;
  bool refuse_longer = false;
};

// At most limit bytes of the request's body (limit + 1 when more must be seen), from its source
// on a streamed route, else from its text.
Task<Result<std::string>> ReadBodyPrefix(http::Request& request, std::size_t limit);

// True when the request declares a body that is not empty: a Content-Length above 0, or a body
// of undeclared length (chunked).
bool HasBody(const http::Request& request);

template <class T>
Task<Result<>> DecodeBody(http::Request& request, T& target, BodyRules rules = {}) {
  auto text = co_await ReadBodyPrefix(request, rules.refuse_longer ? kBodyLimit + 1 : kBodyLimit);
  if (!text) co_return Fail(text.error());
  if (text->size() > kBodyLimit) {
    co_return Fail(Code::kLimit, "request body over " + std::to_string(kBodyLimit) + " bytes");
  }
  json::Limits limits;
  limits.refuse_unknown_members = rules.refuse_unknown;
  co_return json::ReadFirstInto(*text, target, limits);
}

}  // namespace qtb::api
