#pragma once
// Plain whole-file helpers for tests that set up or inspect a tree on disk
// through ordinary paths (the code under test uses its own descriptor walks).

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::test {

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates the missing parents, then replaces the file's bytes.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Every name below `dir`, relative, sorted; links are listed, not followed.
// Empty when `dir` does not exist.
inline std::vector<std::string> tree_of(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  if (!std::filesystem::exists(std::filesystem::symlink_status(dir))) return out;
  for (auto it = std::filesystem::recursive_directory_iterator(dir);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Every file of a module's folder but its own state (`.kavro`), by relative
// path, with its bytes: what the module's rows must match.
inline std::map<std::string, std::string> module_files_of(const std::filesystem::path& files) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(files);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".kavro") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file())
      out[std::filesystem::relative(it->path(), files).string()] = ::kavro::test::read_file(it->path());
  }
  return out;
}

}  // namespace kavro::test
