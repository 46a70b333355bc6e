#pragma once
// Base64 in the two forms the library speaks: the standard alphabet with "="
// padding (RFC 4648 section 4) and the URL-safe alphabet without padding
// (section 5, as in JWTs). Decoders are strict: no white space, no stray "=".

#include <optional>
#include <string>
#include <string_view>

namespace kavro::codec {

[[nodiscard]] std::string base64_encode(std::string_view bytes);
// Appends the encoding to `out` (no allocation beyond growing `out`).
void base64_encode_to(std::string_view bytes, std::string& out);
// Nothing for a length, character or padding that is not canonical.
[[nodiscard]] std::optional<std::string> base64_decode(std::string_view text);

[[nodiscard]] std::string base64url_encode(std::string_view bytes);
// Nothing for any "=", a character outside the URL-safe alphabet, or a length of 4n+1.
[[nodiscard]] std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace kavro::codec
