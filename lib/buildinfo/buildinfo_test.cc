#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "buildinfo/testing/source_revision.h"

namespace qtb::buildinfo {
namespace {

TEST(BuildInfo, CommitIsTheSourceRevisionAndTheObjectIsExact) {
  EXPECT_EQ(Commit().size(), 40u);
  EXPECT_EQ(Commit(), testing::SourceRevision());
  EXPECT_EQ(Json(), "{\"branch\":\"main\",\"commit\":\"" + std::string(Commit()) + "\"}");
}

}  // namespace
}  // namespace qtb::buildinfo
