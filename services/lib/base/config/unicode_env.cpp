/*
 * Looks a variable up with getenv and merges "not set" and "not UTF-8" into one empty result.
 */
#include "config/unicode_env.hpp"

#include <cstdlib>

#include "text/utf8.hpp"

namespace kavro::config {

std::optional<std::string_view> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  std::string_view s(v);
  if (!text::is_valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace kavro::config
