/*
 * Copies the branch and revision into owned strings, which json::Write turns into text.
 */
#include "buildinfo/buildinfo.h"

#include "base/json.h"

namespace qtb::buildinfo {

BuildInfo Current() { return BuildInfo{std::string(kBranch), std::string(Commit())}; }

std::string Json() { return json::Write(Current()); }

}  // namespace qtb::buildinfo
