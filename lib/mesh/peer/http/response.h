#pragma once

// How the peer answers (JSON from the project's exact writer followed by a line feed) and reads
// and writes the query of a request.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "http/message.h"
#include "http/router.h"

namespace qtb::peer {

// status with the JSON text json + "\n" (Content-Type: application/json).
http::Response JsonAnswer(int status, std::string json);
// status with {"detail": detail} + "\n".
http::Response DetailAnswer(int status, std::string_view detail);

// A route that answers every request with response and reads no body (a body sent anyway gets
// the same answer).
http::Route Fixed(http::Response response);

template <class T>
http::Response Answer(int status, const T& value) {
  return JsonAnswer(status, json::Write(value));
}

// The first value of key in a raw query ("+" is a space, then %XX escapes); nullopt when the key
// is absent, "" for a key without "=". Pairs that do not decode are skipped.
std::optional<std::string> QueryValue(std::string_view query, std::string_view key);
// One query component, form-encoded: letters, digits and "-_.~" stay, a space becomes "+", every
// other byte %XX.
std::string QueryEscape(std::string_view text);

}  // namespace qtb::peer
