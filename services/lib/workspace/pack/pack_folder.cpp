/*
 * Finds where a module keeps its packs and its pack lock, given that each may sit in an older
 * place (packs/, the module root) or the usual one under system/. The lookups only read the disk
 * and hand back a path or an error, so a caller learns of a conflict before writing. Pack folders
 * come back as module-relative strings, the lock as a path joined to the root.
 */
#include "pack/pack_folder.hpp"

#include <sys/stat.h>

#include <set>

#include <fmt/format.h>

#include "fs/relative_open.hpp"
#include "pack/detail/whole_file.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "text/utf8.hpp"

namespace kavro::pack {
namespace {

// A real directory at every component below the root, no link followed.
bool is_plain_pack_directory(std::string_view module_root, std::string_view relative) {
  return fs::open_below_nofollow(std::filesystem::path(module_root), relative).has_value();
}

bool is_regular_file_followed(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

// When neither lock exists this still succeeds with the system/ path, so a result does not prove
// the file is there. Two locks with equal bytes are accepted and the root one wins.
std::expected<std::filesystem::path, std::string> pack_lock_path(const std::filesystem::path& module_root) {
  const auto root_lock = module_root / "pack-lock.json";
  const auto usual_lock = module_root / "system/pack-lock.json";
  const bool at_root = is_regular_file_followed(root_lock);
  if (at_root && is_regular_file_followed(usual_lock)) {
    auto first = detail::read_whole_file(root_lock);
    if (!first) return std::unexpected("module root: " + first.error());
    auto second = detail::read_whole_file(usual_lock);
    if (!second) return std::unexpected("module root: " + second.error());
    if (*first != *second) {
      return std::unexpected(
          std::string("pack-lock.json and system/pack-lock.json both exist and differ; neither was changed"));
    }
  }
  return at_root ? root_lock : usual_lock;
}

// Pure string test that touches no disk. With folder "knowledge", "packs/abc/knowledge/" leaves
// head "abc/knowledge", then id "abc", and passes; "packs/a/b/knowledge/" fails because the id
// would hold a slash.
bool is_pack_folder_file(std::string_view path, std::string_view folder) {
  std::string_view rest;
  if (path.starts_with("system/packs/")) {
    rest = path.substr(13);
  } else if (path.starts_with("packs/")) {
    rest = path.substr(6);
  } else {
    return false;
  }
  // The 2 covers the slash on either side of the folder name.
  if (rest.size() < folder.size() + 2 || !rest.ends_with('/')) return false;
  const auto head = rest.substr(0, rest.size() - 1);
  if (!head.ends_with(folder)) return false;
  const auto with_slash = head.substr(0, head.size() - folder.size());
  if (!with_slash.ends_with('/')) return false;
  const auto id = with_slash.substr(0, with_slash.size() - 1);
  return id.find('/') == std::string_view::npos && is_lowercase_word(id);
}

namespace {

std::expected<std::string, std::string> locate_pack_folder(std::string_view module_root, std::string_view id) {
  const auto old_place = fmt::format("packs/{}", id);
  const auto usual_place = fmt::format("system/packs/{}", id);
  const bool old_exists = is_plain_pack_directory(module_root, old_place);
  const bool usual_exists = is_plain_pack_directory(module_root, usual_place);
  if (old_exists && usual_exists) {
    return std::unexpected(fmt::format("{} and {} both exist; neither was changed", old_place, usual_place));
  }
  // With neither directory present the usual place is returned, so a pack not yet made gets its
  // future path.
  return old_exists ? old_place : usual_place;
}

}  // namespace

std::expected<std::string, std::string> pack_directory(std::string_view module_root, std::string_view id) {
  if (!is_lowercase_word(id)) return std::unexpected(std::string("the pack name is not a lowercase word"));
  return locate_pack_folder(module_root, id);
}

std::expected<std::vector<std::string>, std::string> list_pack_folders(std::string_view module_root) {
  // A name found under both bases is kept once, and locating it below then fails the whole
  // listing. The set also sorts the result by name.
  std::set<std::string> names;
  for (const std::string_view base : {"packs", "system/packs"}) {
    const auto dir = std::filesystem::path(module_root) / base;
    std::error_code ec;
    if (std::filesystem::symlink_status(dir, ec).type() != std::filesystem::file_type::directory) continue;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) return std::unexpected(ec.message());
    for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) return std::unexpected(ec.message());
      std::error_code entry_ec;
      if (it->symlink_status(entry_ec).type() == std::filesystem::file_type::directory) {
        names.insert(it->path().filename().string());
      }
    }
    // A failed increment turns the iterator into the end one, which leaves the loop before the
    // check inside it runs.
    if (ec) return std::unexpected(ec.message());
  }
  std::vector<std::string> folders;
  for (const auto& name : names) {
    auto folder = locate_pack_folder(module_root, text::to_utf8_lossy(name));
    if (!folder) return std::unexpected(folder.error());
    folders.push_back(std::move(*folder));
  }
  return folders;
}

}  // namespace kavro::pack
