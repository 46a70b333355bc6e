#pragma once
// Tree paths: module-relative, "/"-separated texts that the refresh keeps in
// ordered maps. Which of them may be touched at all, how a file found on
// disk becomes one, and the directory and name a rename is judged by. Pure.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kavro::module_refresh {

// The one engine file the refresh never writes, moves or deletes.
inline constexpr std::string_view kKernelContractPath = "system/database/kernel-contract.json";

// Non-empty, not beginning with '/', and every component a plain name: no
// ".." anywhere and no "." as the first component. Empty segments (a doubled
// or trailing '/') and a "." after the first component are ignored.
[[nodiscard]] bool is_plain_relative_path(std::string_view path);

// The path below `root` of the full path `file`, compared component by
// component, each component as text (invalid UTF-8 replaced by U+FFFD) and
// joined with '/'; nothing when `file` is not below `root` or the result is
// not a plain relative path.
[[nodiscard]] std::optional<std::string> tree_path_of(const std::filesystem::path& root,
                                                      const std::filesystem::path& file);

// The same for a path already relative to the root (as the listings give).
[[nodiscard]] std::optional<std::string> tree_path_of_relative(std::string_view relative);

// The parts before and after the last '/', when there is one and both are
// non-empty; nothing otherwise.
[[nodiscard]] std::optional<std::pair<std::string_view, std::string_view>> directory_and_name(std::string_view path);

// The part before the last '/', empty when there is none.
[[nodiscard]] std::string_view directory_of(std::string_view path);

// A path the merge and the renames may touch: plain relative and not the
// kernel contract.
[[nodiscard]] bool is_touchable_tree_path(std::string_view path);

}  // namespace kavro::module_refresh
