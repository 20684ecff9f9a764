/*
 * Compares the built-in revision with the one git reports while the test runs, so a build older
 * than the checkout's HEAD fails.
 */
#include "buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include <string>

#include "buildinfo/testing/source_revision.h"

namespace qtb::buildinfo {
namespace {

TEST(BuildInfo, CommitIsTheSourceRevisionAndTheObjectIsExact) {
  EXPECT_EQ(Commit().size(), 40u);
  EXPECT_EQ(Commit(), testing::SourceRevision()) << "(a build made before HEAD last moved?)";
  EXPECT_EQ(Json(), "{\"branch\":\"main\",\"commit\":\"" + std::string(Commit()) + "\"}");
  // Forty zeros pass this too.
  EXPECT_EQ(Commit().find_first_not_of("0123456789abcdef"), std::string_view::npos);
}

}  // namespace
}  // namespace qtb::buildinfo
