#pragma once
// Replacing a piece of a text file that occurs exactly once, so an edit made
// against an older or different version of the file cannot land in the wrong
// place. Pure: the caller reads the file and writes the result back.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "repo/repo_commit_error.hpp"

namespace kavro::repo {

// `old_text` does not occur exactly once (overlapping occurrences count).
struct NoUniqueMatch {};

using ReplaceError = std::variant<NoUniqueMatch, RepoCommitError>;

// `text` with the one occurrence of `old_text` replaced by `new_text`. An
// empty `old_text` matches only an empty `text`. kTooLarge with `max_bytes`
// when the result would be longer than `max_bytes` (exactly `max_bytes`
// passes). `text` and `old_text` are UTF-8: matches start on characters.
[[nodiscard]] std::expected<std::string, ReplaceError> replace_unique_text(std::string_view text,
                                                                           std::string_view old_text,
                                                                           std::string_view new_text,
                                                                           std::uint64_t max_bytes);

}  // namespace kavro::repo
