/*
 * Classifies error texts by the markers they contain and filters them word by word. The
 * authentication check lowers its text first, while the other two compare byte for byte, so there
 * the caller settles the letter case. Nothing is stored between calls.
 */
#include "audit/error_text_checks.hpp"

#include <algorithm>

#include "text/ascii.hpp"

namespace kavro::audit {
namespace {

bool is_word_char(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool is_database_auth_failure(std::string_view text) {
  const auto lower = text::ascii_lower(text);
  auto has = [&](std::string_view s) { return lower.find(s) != std::string::npos; };
  // A refusal wins over everything below: a text with both "permission" and "invalid token" is not
  // an authentication failure.
  if (has("permission") || has("roledenied")) return false;
  const bool database = has("surrealdb http 401") || has("surrealdb query error") || has("surrealdb rpc query error");
  const bool auth = has("problem with authentication") || has("invalid token") || (has("token") && has("expired")) ||
                    (has("jwt") && has("invalid"));
  return database && auth;
}

// With the word "jwt", the text "jwt, jwts" becomes ", jwts": only whole runs are compared, and
// the separators are copied as they come.
std::string strip_words(std::string_view text, std::initializer_list<std::string_view> words) {
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  auto flush = [&](std::size_t end) {
    const auto word = text.substr(start, end - start);
    if (!word.empty() && std::find(words.begin(), words.end(), word) == words.end()) out += word;
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_word_char(text[i])) continue;
    flush(i);
    out += text[i];
    start = i + 1;
  }
  // The last word has no separator after it to trigger the check.
  flush(text.size());
  return out;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace kavro::audit
