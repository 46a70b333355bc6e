#include "fs/private_home.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kavro::fs {
namespace {

bool is_directory(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Children run in the home as their working directory: once it is gone
// (a temporary-file cleaner, a removed TMPDIR) every later run failed with
// "No such file or directory" naming the program.
TEST(PrivateEmptyHome, IsKeptAndMadeAgainOnceRemoved) {
  const std::string first = private_empty_home();
  ASSERT_TRUE(is_directory(first));
  EXPECT_EQ(private_empty_home(), first);

  ASSERT_EQ(::rmdir(first.c_str()), 0);
  const std::string second = private_empty_home();
  EXPECT_TRUE(is_directory(second));
  struct stat st {};
  ASSERT_EQ(::lstat(second.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);
}

}  // namespace
}  // namespace kavro::fs
