#pragma once
// The whole bytes of a file the pack code reads through ordinary paths (links
// followed), with the system's text when it cannot, or the archive-limit
// message for a file larger than the archive byte limit in force.

#include <expected>
#include <filesystem>
#include <string>

namespace kavro::pack::detail {

[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kavro::pack::detail
