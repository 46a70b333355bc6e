#pragma once
// The walk every pack tree check shares: entries looked at without following
// links, the pack's own `.git` at the top skipped, any other `.git` and every
// link refused, and each file handed over with its path relative to the root
// as text with forward slashes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::pack::detail {

inline constexpr std::string_view kPackGitText = "a pack cannot contain .git";
inline constexpr std::string_view kPackSymlinkText = "a pack file cannot be a symlink";
inline constexpr std::string_view kPackEscapedText = "a pack path escaped its folder";
// A file that must be read as text but holds bytes that are not UTF-8.
inline constexpr std::string_view kNotUtf8Text = "the file is not UTF-8 text";

// Receives a file's full path and its relative text; a text ends the walk.
using TreeFileVisitor = std::function<std::optional<std::string>(const std::filesystem::path&, const std::string&)>;

// Walks `folder` (below or equal to `root`); nothing when the folder cannot be
// looked at. Refusals: the three texts above, listing and lookup failures as
// the system's text.
[[nodiscard]] std::optional<std::string> walk_tree(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder, const TreeFileVisitor& visit);

// The path's text: bytes that are not UTF-8 replaced, "\" turned into "/".
[[nodiscard]] std::string path_text(const std::filesystem::path& relative);

// True when a segment of the slash-separated text is empty, "." or "..".
[[nodiscard]] bool has_escaping_segment(std::string_view text);

// Component by component, each compared byte by byte.
[[nodiscard]] bool path_order_less(std::string_view a, std::string_view b);

// What follows the last dot of a file name; empty when the only dot is the
// first byte or there is none.
[[nodiscard]] std::string_view file_extension(std::string_view name);
// The name without ".<extension>" (the whole name when it has none).
[[nodiscard]] std::string_view file_stem(std::string_view name);

// The names of a folder's entries that are Markdown declarations (extension
// exactly "md", a UTF-8 stem that is not empty and not readme in any case).
[[nodiscard]] bool is_markdown_declaration(std::string_view name);

// The system's text of an error code.
[[nodiscard]] std::string io_text(const std::error_code& ec);

}  // namespace kavro::pack::detail
