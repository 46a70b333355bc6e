/*
 * Finds the single occurrence of a passage, checks the resulting size, and only then builds the
 * new text, so a refused edit allocates no output.
 */
#include "repo/unique_replacement.hpp"

#include <limits>

#include "text/utf8.hpp"

namespace kavro::repo {

std::expected<std::string, ReplaceError> replace_unique_text(std::string_view text, std::string_view old_text,
                                                             std::string_view new_text, std::uint64_t max_bytes) {
  std::size_t at = 0;
  if (old_text.empty()) {
    // With both texts empty, `at` stays 0 and the result is just new_text, which is how an empty
    // file gets its first content.
    if (!text.empty()) return std::unexpected(ReplaceError(NoUniqueMatch{}));
  } else {
    at = text.find(old_text);
    if (at == std::string_view::npos) return std::unexpected(ReplaceError(NoUniqueMatch{}));
    // From one character past the first match, so an overlapping second
    // occurrence ("aa" in "aaa") counts.
    std::size_t next = at;
    (void)text::next_code_point(text, next);
    if (text.find(old_text, next) != std::string_view::npos) return std::unexpected(ReplaceError(NoUniqueMatch{}));
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Can't wrap, since old_text was found inside text or both are empty.
  std::uint64_t base = text.size() - old_text.size();
  // Clamps instead of overflowing, so an oversized sum still fails the limit test.
  std::uint64_t length = new_text.size() > kMax - base ? kMax : base + new_text.size();
  if (length > max_bytes) return std::unexpected(ReplaceError(RepoCommitError::too_large(max_bytes)));
  std::string out;
  out.reserve(static_cast<std::size_t>(length));
  out.append(text.substr(0, at));
  out.append(new_text);
  out.append(text.substr(at + old_text.size()));
  return out;
}

}  // namespace kavro::repo
