#pragma once
// UTF-8 helpers shared by the library: lossy decoding, character counting and
// cutting, on top of the primitives of text/unicode.hpp (validity, stepping,
// white space), which the SurrealQL lexer shares. Pure functions over bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "text/unicode.hpp"

namespace kavro::text {

// The replacement character U+FFFD in UTF-8.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Valid UTF-8 with every maximal ill-formed subsequence replaced by U+FFFD.
// Returns the input unchanged (moved) when it is valid already.
[[nodiscard]] std::string to_utf8_lossy(std::string bytes);

// True when any code point has the White_Space property (invalid bytes never
// do).
[[nodiscard]] bool contains_unicode_whitespace(std::string_view text);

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
