/*
 * Checks ReadSmallFile at its size bound and on paths it cannot read. The fixture writes files
 * into a scoped temporary directory, and the tests compare the text returned or the Error's
 * fields.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/testing/temp.h"

namespace qtb {
namespace {

class SmallFile : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir_.File(name);
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  testing::ScopedTempDir dir_{"small_file_"};
};

TEST_F(SmallFile, ReadsWholeUpToTheBoundAndRefusesPastIt) {
  const std::string big(40000, 'x');  // Several reads' worth.
  const std::string path = Write("big", big);
  EXPECT_EQ(ReadSmallFile(path, big.size()).value(), big);
  // The bound is inclusive: 40000 bytes pass a limit of 40000 and fail one of 39999.
  auto over = ReadSmallFile(path, big.size() - 1);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, Code::kLimit);
  EXPECT_EQ(over.error().message, path + " is larger than 39999 bytes");
  EXPECT_EQ(ReadSmallFile(Write("empty", ""), 0).value(), "");
}

TEST_F(SmallFile, MissingFileAndDirectoryKeepTheSystemError) {
  auto missing = ReadSmallFile(dir_.File("never_written"), 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().IsNotExist());
  // On Linux, opening a directory read-only succeeds and read() then fails, so this reaches the
  // second error path.
  auto directory = ReadSmallFile(::testing::TempDir(), 10);
  ASSERT_FALSE(directory);
  EXPECT_FALSE(directory.error().IsNotExist());
  EXPECT_NE(directory.error().os_errno, 0);
}

}  // namespace
}  // namespace qtb
