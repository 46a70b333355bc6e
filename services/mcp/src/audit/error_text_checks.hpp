#pragma once
// Checks on error texts that decide how a failure is reported: whether a
// database call failed on the service's own credentials, a plain search for
// any of several markers, and a word filter that keeps short markers from
// matching inside longer words.

#include <initializer_list>
#include <string>
#include <string_view>

namespace kavro::audit {

// True when the text (any letter case) names a database failure and an
// authentication problem, and no permission refusal.
[[nodiscard]] bool is_database_auth_failure(std::string_view text);

// True when one of `words` occurs anywhere in `text` (byte for byte).
[[nodiscard]] bool contains_any(std::string_view text, std::initializer_list<std::string_view> words);

// The text without the words (maximal runs of ASCII letters and digits)
// equal to one of `words`; separators and everything else stay.
[[nodiscard]] std::string strip_words(std::string_view text, std::initializer_list<std::string_view> words);

}  // namespace kavro::audit
