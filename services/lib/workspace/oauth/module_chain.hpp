#pragma once
// The module ids a callback or redirect address names in its path: leading
// pairs of segments "modules/<id>", so /modules/a/modules/b/auth/callback
// names a, then b.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "url/url.hpp"

namespace kavro::oauth {

// The text of an address that does not parse.
inline constexpr std::string_view kInvalidUrlText = "invalid URL";

// The ids of the leading "modules" pairs, segments taken as they stand
// (empty ones included). Fails with kInvalidUrlText, or with the module
// check's text for the first id that is not a module id.
[[nodiscard]] std::expected<std::vector<std::string>, std::string> module_chain_from_url(std::string_view text);

// The same walk with empty segments dropped, over an address already parsed
// (nothing: it did not parse, which fails with kInvalidUrlText).
[[nodiscard]] std::expected<std::vector<std::string>, std::string> redirect_module_keys(
    const std::optional<url::Url>& parsed);

// The scheme, "://" and the authority exactly as written (user information
// and port kept), for a text that parses as a URL with a non-empty
// authority; nothing otherwise. The scheme is not restricted here.
[[nodiscard]] std::optional<std::string> parse_http_origin(std::string_view text);

}  // namespace kavro::oauth
