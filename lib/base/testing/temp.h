#pragma once

// A temporary directory of a test's own. Tests of several builds and checkouts run at once on
// one machine, so a fixed name under the temporary directory would be shared between them (one
// run overwriting the file another is reading); and what a test writes is removed with it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace qtb::testing {

class ScopedTempDir {
 public:
  // Creates "<temporary directory>/<prefix>XXXXXX"; path() is empty when that failed (the test
  // then fails, naming the directory).
  explicit ScopedTempDir(std::string_view prefix) {
    std::string pattern = ::testing::TempDir() + std::string(prefix) + "XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "cannot create a temporary directory " << pattern;
      return;
    }
    path_ = pattern;
  }
  ~ScopedTempDir() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  // A name inside the directory.
  std::string File(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

}  // namespace qtb::testing
