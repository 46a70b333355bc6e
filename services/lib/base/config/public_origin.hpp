#pragma once
// The public address of the installation: origins as the system stores them
// and public links built on the configured base address. Never fail; they
// return nothing for anything they do not accept.

#include <optional>
#include <string>
#include <string_view>

namespace kavro::config {

// KAVRO_PUBLIC_ORIGIN through normalize_origin.
[[nodiscard]] std::optional<std::string> public_origin();

// An http(s) origin: no controls or backslash, lower-case scheme, no
// credentials, path, query or fragment; returned trimmed and without
// trailing slashes, letter case and port as written.
[[nodiscard]] std::optional<std::string> normalize_origin(std::string_view text);

// KAVRO_PUBLIC_WEB_URL (or KAVRO_PUBLIC_ORIGIN) trimmed of trailing slashes,
// with `path` appended; checked by character rules, not parsed.
[[nodiscard]] std::optional<std::string> public_web_url(std::string_view path);

}  // namespace kavro::config
