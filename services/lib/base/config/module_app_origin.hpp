#pragma once
// The origin a module's web app is served on when each module's app has an
// origin of its own: a pattern such as "http://{module}.localhost:17880"
// whose one "{module}" becomes the module chain's keys, innermost first and
// joined by dots (chain a, b: "b.a"). Scripts of one module's app then share
// no storage, frames or cookies with another's. A chain whose host would hold
// a label over 63 bytes or a name over 253 (a key of 64 bytes, a deep chain)
// gets one label that fits instead: the innermost key's start, "--" and a
// digest of the chain, which no chain of keys made from names spells.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::config {

// Whether the text is a usable pattern: an http(s) origin with exactly one
// "{module}", inside its host.
[[nodiscard]] bool valid_module_app_origin_pattern(std::string_view pattern);

// The chain's origin; nothing for an unusable pattern, an empty chain, a key
// that does not make a host the URL parser keeps as written, or a pattern
// whose own host leaves no room for a label.
[[nodiscard]] std::optional<std::string> module_app_origin(std::string_view pattern,
                                                           const std::vector<std::string>& keys);

// Whether `origin` is some module chain's origin under the pattern.
[[nodiscard]] bool is_some_module_app_origin(std::string_view pattern, std::string_view origin);

// Whether `origin` is the origin of the chain `keys` under the pattern.
[[nodiscard]] bool is_module_app_origin(std::string_view pattern, const std::vector<std::string>& keys,
                                        std::string_view origin);

}  // namespace kavro::config
