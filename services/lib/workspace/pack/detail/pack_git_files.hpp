#pragma once
// File helpers the pack git operations and the tree copy share: the system
// error's own text, directory creation with that text, and existence tests.

#include <expected>
#include <filesystem>
#include <string>

namespace kavro::pack::detail {

// "<system description> (os error N)".
[[nodiscard]] std::string errno_text(int number);

// Creates `path` and its missing parents (mode 0777 before the umask); an
// empty path and an existing directory are success.
[[nodiscard]] std::expected<void, std::string> make_directories(const std::filesystem::path& path);

// Something is at `path`, a link's target included (a dangling link is not).
[[nodiscard]] bool exists_following(const std::filesystem::path& path);

// `path` made absolute against the working directory; unchanged when that
// cannot be done (an empty path stays empty, so the path rule refuses it).
[[nodiscard]] std::filesystem::path absolute_path(const std::filesystem::path& path);

}  // namespace kavro::pack::detail
