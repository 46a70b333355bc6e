/*
 * Checks text, address and list values byte by limit and code point by code point, and builds the
 * bad_path reply. The public checks share one scanner and add their own size or prefix rules, so
 * sizes count bytes while character rules see decoded UTF-8.
 */
#include "web_api/web_values.hpp"

#include <algorithm>

#include "http_door/http_door.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace kavro::web_api {
namespace {

constexpr std::size_t kWebPlainTextBytes = 8192;
constexpr std::size_t kWebAddressBytes = 2048;
constexpr std::size_t kWebListItems = 64;
constexpr std::size_t kWebListItemBytes = 128;

// Tab and line feed fall in the first range, so is_plain_text_value refuses "a\nb" even though it
// allows white space.
bool is_web_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

// Text that fails to decode is refused like a control; empty text passes, so callers that need
// content test for it themselves.
bool web_text_free_of_controls(std::string_view text, bool white_space_allowed) {
  std::size_t at = 0;
  while (at < text.size()) {
    const auto cp = text::next_code_point(text, at);
    if (!cp || is_web_control(*cp)) return false;
    if (!white_space_allowed && text::is_unicode_whitespace(*cp)) return false;
  }
  return true;
}

}  // namespace

bool has_no_space_or_control(std::string_view text) { return web_text_free_of_controls(text, false); }

bool is_plain_text_value(std::string_view text) {
  return text.size() <= kWebPlainTextBytes && web_text_free_of_controls(text, true);
}

bool is_http_address(std::string_view text) {
  if (text.empty() || text.size() > kWebAddressBytes) return false;
  if (!text.starts_with("https://") && !text.starts_with("http://")) return false;
  return has_no_space_or_control(text);
}

bool is_token_list(const std::vector<std::string>& items) {
  if (items.size() > kWebListItems) return false;
  return std::all_of(items.begin(), items.end(), [](const std::string& item) {
    return !item.empty() && item.size() <= kWebListItemBytes && has_no_space_or_control(item);
  });
}

http::Response bad_path_error(std::string_view message, bool uncertain) {
  std::string text(message);
  if (uncertain) text += kUncertainCompletion;
  return http_door::api_error_response(400, http_door::kBadPath, text);
}

}  // namespace kavro::web_api
