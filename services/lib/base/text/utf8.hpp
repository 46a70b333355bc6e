#pragma once
// UTF-8 helpers shared by the library: validity, lossy decoding, Unicode
// white-space trimming and character counting. Pure functions over bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::text {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// Decodes the code point at `pos` and advances `pos` past it; nothing (and
// `pos` past one maximal ill-formed subpart) for an invalid sequence.
[[nodiscard]] std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& pos);

// Valid UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
// Returns the input unchanged (moved) when it is valid already.
[[nodiscard]] std::string to_utf8_lossy(std::string bytes);

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t cp);

// The Unicode White_Space property.
[[nodiscard]] bool is_unicode_whitespace(char32_t cp);

// True when any code point has the White_Space property (invalid bytes never
// do).
[[nodiscard]] bool contains_unicode_whitespace(std::string_view text);

// Removes leading and trailing Unicode white space (the input must be UTF-8;
// invalid bytes are never white space).
[[nodiscard]] std::string_view trim_unicode(std::string_view text);

// Number of code points (invalid bytes count one each).
[[nodiscard]] std::size_t code_point_count(std::string_view text);

// The first `n` code points of valid UTF-8 text.
[[nodiscard]] std::string_view first_code_points(std::string_view text, std::size_t n);

// Cuts `text` to at most `max_bytes`, backing off to a character boundary.
[[nodiscard]] std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes);

// `bytes` decoded lossily (U+FFFD for ill-formed sequences) without the
// control characters U+0000 to U+001F and U+007F to U+009F, except tab and
// line feed: what a failure text may show of a child's output.
[[nodiscard]] std::string drop_control_characters(std::string bytes);

}  // namespace kavro::text
