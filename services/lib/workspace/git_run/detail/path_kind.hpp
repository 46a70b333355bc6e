#pragma once
// What an entry is, following links as plain stat does; an entry that cannot
// be examined counts as missing. For the existence tests of the git home's
// files, whose readers then open them without following links.

#include <filesystem>

namespace kavro::git_run::detail {

[[nodiscard]] bool names_regular_file(const std::filesystem::path& path);
[[nodiscard]] bool names_directory(const std::filesystem::path& path);

}  // namespace kavro::git_run::detail
