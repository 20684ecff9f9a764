#pragma once

// What a program was built from: the branch and the 40 hexadecimal digits of the source revision
// (40 zeros when the build was not made from a git checkout). Both are fixed when the program is
// built. The node program prints them for "build-info", and the desktop shell reports the same.
//
// Thread safety: constants.

#include <string>
#include <string_view>

namespace qtb::buildinfo {

inline constexpr std::string_view kBranch = "main";

// The source revision, 40 lowercase hexadecimal digits.
std::string_view Commit();

struct BuildInfo {
  std::string branch;
  std::string commit;

  template <class V, class Self>
  static void Fields(V& v, Self& self) {
    v("branch", self.branch);
    v("commit", self.commit);
  }
};

BuildInfo Current();
// {"branch":...,"commit":...} through the exact JSON writer, without a line break.
std::string Json();

}  // namespace qtb::buildinfo
