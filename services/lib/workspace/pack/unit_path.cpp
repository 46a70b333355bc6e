/*
 * Splits root and path into components and compares them without touching the disk, then runs
 * lstat from the top down on what path adds below root.
 */
#include "pack/unit_path.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "fs/fs_error.hpp"

namespace kavro::pack {
namespace {

std::vector<std::filesystem::path> components_without_dots(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> parts;
  for (const auto& part : path) {
    if (part == "." || part.empty()) continue;
    parts.push_back(part);
  }
  return parts;
}

}  // namespace

std::expected<void, std::string> check_unit_path(const std::filesystem::path& root, const std::filesystem::path& path,
                                                 std::string_view refusal) {
  const auto root_parts = components_without_dots(root);
  const auto path_parts = components_without_dots(path);
  // The size test comes first because std::equal reads as many path components as root has. Whole
  // components are compared, so /a/bc does not lie inside /a/b.
  if (path_parts.size() < root_parts.size() || !std::equal(root_parts.begin(), root_parts.end(), path_parts.begin())) {
    return std::unexpected(std::string("a unit path escaped its tree"));
  }
  std::filesystem::path at = root;
  for (std::size_t i = root_parts.size(); i < path_parts.size(); ++i) {
    if (path_parts[i] == "..") return std::unexpected(std::string("a unit path escaped its tree"));
    at /= path_parts[i];
    struct stat st {};
    if (::lstat(at.c_str(), &st) != 0) {
      // Nothing can exist beneath a missing component, so no link is left to find.
      if (errno == ENOENT) return {};
      return std::unexpected(fs::Error::from_errno(errno).text());
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(std::string(refusal));
  }
  return {};
}

}  // namespace kavro::pack
