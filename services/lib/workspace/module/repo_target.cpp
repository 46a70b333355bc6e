#include "module/repo_target.hpp"

#include <sys/stat.h>

namespace kavro::module {

std::filesystem::path child_module_directory(const std::filesystem::path& parent, const std::string& key) {
  auto modules = parent / "modules";
  auto direct = modules / key;
  // Neither step may be a link: a linked "modules" would lead the child, and
  // every write below it, out of the parent's tree.
  struct stat st {};
  if (::lstat(modules.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && ::lstat(direct.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    return direct;
  }
  return parent / "system" / "modules" / key;
}

std::filesystem::path repo_target_disk_path(const RepoTarget& target) {
  std::filesystem::path dir = target.module_root;
  for (const auto& entry : target.chain) dir = child_module_directory(dir, entry.directory_key);
  return dir;
}

}  // namespace kavro::module
