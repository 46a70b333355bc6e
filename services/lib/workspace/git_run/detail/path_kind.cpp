/*
 * Both tests need stat to succeed, so a dangling link answers false just as an entry of another
 * kind does.
 */
#include "git_run/detail/path_kind.hpp"

#include <sys/stat.h>

namespace kavro::git_run::detail {

bool names_regular_file(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool names_directory(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace kavro::git_run::detail
