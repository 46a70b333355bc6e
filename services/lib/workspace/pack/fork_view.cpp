/*
 * Finds registerView calls in source text with one left-to-right scan and reports each call's byte
 * span and view id. scan_view_registrations steps over strings and comments with
 * skip_literal_or_comment, balances parentheses to find where a call ends, then has find_view_id
 * search that span. Offsets refer to the text passed in, so they hold only while it is unchanged.
 */
#include "pack/fork_view.hpp"

namespace kavro::pack {
namespace {

// The opening parenthesis is part of the match, and the scan relies on it being the last byte.
constexpr std::string_view kRegisterCall = "registerView(";

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool is_space_byte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The length of a white-space character other than the line feed at `i`:
// ASCII blanks and the Unicode spaces written in UTF-8.
std::size_t blank_length(std::string_view text, std::size_t i) {
  // Reads without a bounds check, so `i` must be below the text's length.
  const char c = text[i];
  if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') return 1;
  const auto rest = text.substr(i);
  for (std::string_view space : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                 "\xE2\x81\x9F", "\xE3\x80\x80"}) {
    if (rest.starts_with(space)) return space.size();
  }
  if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x80' && static_cast<unsigned char>(rest[2]) <= 0x8A) {
    return 3;  // U+2000 to U+200A
  }
  return 0;
}

// Returns the quoted text after the first `id` key followed by a colon, with escapes left as
// written; an `id` whose value is not in single or double quotes is passed over.
std::optional<std::string> find_view_id(std::string_view span) {
  const std::size_t n = span.size();
  std::size_t i = 0;
  while (i < n) {
    if (auto past = skip_literal_or_comment(span, i)) {
      i = *past;
      continue;
    }
    // Both neighbours must be non-word bytes, so the "id" in "grid:" or "ids:" does not count.
    if (span[i] == 'i' && i + 1 < n && span[i + 1] == 'd' && (i == 0 || !is_word_byte(span[i - 1])) &&
        (i + 2 >= n || !is_word_byte(span[i + 2]))) {
      std::size_t k = i + 2;
      while (k < n && is_space_byte(span[k])) ++k;
      if (k < n && span[k] == ':') {
        ++k;
        while (k < n && is_space_byte(span[k])) ++k;
        if (k < n && (span[k] == '"' || span[k] == '\'')) {
          const char quote = span[k];
          const std::size_t begin = ++k;
          while (k < n && span[k] != quote) k += span[k] == '\\' ? 2 : 1;
          if (k >= n) return std::string();
          return std::string(span.substr(begin, k - begin));
        }
      }
    }
    ++i;
  }
  return std::nullopt;
}

}  // namespace

// A returned index is greater than `index`, which is what keeps the scanning loops moving forward.
std::optional<std::size_t> skip_literal_or_comment(std::string_view text, std::size_t index) {
  const std::size_t n = text.size();
  if (index >= n) return std::nullopt;
  const char c = text[index];
  if (c == '"' || c == '\'' || c == '`') {
    std::size_t k = index + 1;
    while (k < n) {
      if (text[k] == '\\') {
        k += 2;
        continue;
      }
      if (text[k] == c) return k + 1;
      // A quote left open ends at its line's end, so it hides one line and not the rest of the
      // text; template literals may span lines.
      if (c != '`' && text[k] == '\n') return k + 1;
      ++k;
    }
    // An escape as the last byte moves `k` past the end, so the length is returned and not `k`.
    return n;
  }
  if (c == '/' && index + 1 < n && text[index + 1] == '*') {
    const auto close = text.find("*/", index + 2);
    return close == std::string_view::npos ? n : close + 2;
  }
  if (c == '/' && index + 1 < n && text[index + 1] == '/') {
    const auto line_end = text.find('\n', index + 2);
    return line_end == std::string_view::npos ? n : line_end;
  }
  return std::nullopt;
}

std::vector<ViewRegistration> scan_view_registrations(std::string_view text) {
  std::vector<ViewRegistration> found;
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (auto past = skip_literal_or_comment(text, i)) {
      i = *past;
      continue;
    }
    if (!text.substr(i).starts_with(kRegisterCall)) {
      ++i;
      continue;
    }
    // Starts on the opening parenthesis, so depth becomes 1 before any closing one is met; an
    // inner call such as "f(1)" goes to 2 and back.
    std::size_t k = i + kRegisterCall.size() - 1;
    int depth = 0;
    std::optional<std::size_t> close;
    while (k < n) {
      if (auto past = skip_literal_or_comment(text, k)) {
        k = *past;
        continue;
      }
      if (text[k] == '(') {
        ++depth;
      } else if (text[k] == ')' && --depth == 0) {
        close = k;
        break;
      }
      ++k;
    }
    if (!close) break;
    std::size_t end = *close + 1;
    while (end < n) {
      const std::size_t blank = blank_length(text, end);
      if (blank == 0) break;
      end += blank;
    }
    if (end < n && text[end] == ';') ++end;
    // For "registerView({id: 'a'});" the closing parenthesis is at 22, so this records id "a",
    // start 0 and end 24, semicolon included.
    found.push_back(ViewRegistration{find_view_id(text.substr(i, end - i)), i, end});
    i = end;
  }
  return found;
}

std::vector<std::string> registered_view_ids(std::string_view text) {
  std::vector<std::string> ids;
  for (auto& registration : scan_view_registrations(text)) {
    if (registration.id) ids.push_back(std::move(*registration.id));
  }
  return ids;
}

}  // namespace kavro::pack
