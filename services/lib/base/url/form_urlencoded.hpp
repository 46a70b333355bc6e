#pragma once
// The application/x-www-form-urlencoded format of HTML forms and query
// strings: reading it into name/value pairs and writing pairs back.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::url {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// Pieces between "&" (empty ones skipped), each split at its first "="; "+"
// is a space and percent escapes are decoded (a malformed escape stays as
// written). Never fails.
[[nodiscard]] FormPairs parse_form_urlencoded(std::string_view input);

// One name or value: ASCII letters, digits and "*-._" as they are, a space
// as "+", every other byte as "%XX".
void append_form_urlencoded(std::string& out, std::string_view text);

// "name=value" joined by "&".
[[nodiscard]] std::string serialize_form_urlencoded(
    const std::vector<std::pair<std::string_view, std::string_view>>& pairs);

}  // namespace kavro::url
