#pragma once
// The whole bytes of a file the pack code reads through ordinary paths (links
// followed), with the system's text when it cannot, or the archive-limit
// message for a file larger than the archive byte limit in force.

#include <expected>
#include <filesystem>
#include <string>

namespace kavro::pack::detail {

enum class WholeFileErrc {
  kUnreadable,  // the system's text: missing, a folder, a read error
  kOverLimit,   // the archive-limit message
};

struct WholeFileError {
  WholeFileErrc code;
  std::string text;
};

[[nodiscard]] std::expected<std::string, WholeFileError> read_whole_file_or_why(const std::filesystem::path& path);

// The same with the text alone, for callers that only pass it on.
[[nodiscard]] std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kavro::pack::detail
