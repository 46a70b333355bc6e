#pragma once
// The hosted id (26 characters of the hosted base32 alphabet: 48 bits of
// millisecond time, then 80 random bits) that names hosted repositories,
// tokens, events and temporaries, and the text of a hosted git token.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::hosted_git {

// Digits and lower-case letters without i, l, o and u, in ascending byte
// order, so equal-length texts sort like the numbers they encode.
inline constexpr std::string_view kHostedAlphabet = "0123456789abcdefghjkmnpqrstvwxyz";
inline constexpr std::string_view kGitTokenPrefix = "kavro_git_";

// Five bits per character, most significant first; a last partial group is
// filled with zero bits; no padding characters.
[[nodiscard]] std::string encode_hosted_base32(std::string_view bytes);

// Ids drawn in different milliseconds sort by time as plain text.
[[nodiscard]] std::string new_hosted_id();

// Exactly 26 characters of the hosted alphabet.
[[nodiscard]] bool is_hosted_id(std::string_view text);

// 32 random bytes in hosted base32: 52 characters.
[[nodiscard]] std::string new_git_token_secret();

// kavro_git_<id>_<secret>.
[[nodiscard]] std::string format_git_token(std::string_view id, std::string_view secret);

struct GitTokenParts {
  std::string id;
  std::string secret;
};

// Nothing unless the text is exactly the prefix, a hosted id, "_" and a
// 52-character secret of the hosted alphabet (letter case included).
[[nodiscard]] std::optional<GitTokenParts> parse_git_token(std::string_view text);

// Both texts are hexadecimal (either case, even length) and decode to equal
// bytes; the comparison does not stop at the first difference.
[[nodiscard]] bool hex_digests_equal(std::string_view a, std::string_view b);

}  // namespace kavro::hosted_git
