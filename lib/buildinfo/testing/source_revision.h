#pragma once

// The revision a build records, found the same way at test time: git's HEAD when the source
// directory is the top of a checkout, else 40 zeros.

#include <cstdio>
#include <string>

#include "base/encoding.h"

namespace qtb::buildinfo::testing {

inline std::string SourceRevision() {
  const std::string command = std::string("cd '") + QTB_SOURCE_DIR +
                              "' && [ \"$(git rev-parse --show-toplevel 2>/dev/null)\" = "
                              "\"$(pwd -P)\" ] && git rev-parse HEAD 2>/dev/null";
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[128];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
    ::pclose(pipe);
  }
  out = std::string(TrimSpace(out));
  return out.empty() ? std::string(40, '0') : out;
}

}  // namespace qtb::buildinfo::testing
