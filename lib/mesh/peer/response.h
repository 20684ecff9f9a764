#pragma once

// How the peer answers: JSON from the project's exact writer followed by a line feed.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "base/json.h"
#include "http/message.h"

namespace qtb::peer {

// status with the JSON text json + "\n" (Content-Type: application/json).
http::Response JsonAnswer(int status, std::string json);
// status with {"detail": detail} + "\n".
http::Response DetailAnswer(int status, std::string_view detail);

template <class T>
http::Response Answer(int status, const T& value) {
  return JsonAnswer(status, json::Write(value));
}

}  // namespace qtb::peer
