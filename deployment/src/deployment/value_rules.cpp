#include "deployment/value_rules.hpp"

#include <algorithm>
#include <cstdint>

#include "text/utf8.hpp"

namespace kavro::deployment {
namespace {

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The code point at text[i] and its length; an ill-formed byte comes back as
// itself with a length of one, which no rule below treats as allowed white
// space or a control character beyond what the byte itself is.
std::uint32_t decode_at(std::string_view text, std::size_t i, std::size_t& length) {
  std::size_t next = i;
  if (const auto cp = text::next_code_point(text, next)) {
    length = next - i;
    return *cp;
  }
  length = 1;
  return static_cast<unsigned char>(text[i]);
}

}  // namespace

bool is_digest_text(std::string_view text) { return is_lower_hex(text, 64); }

bool is_full_object_id(std::string_view text) { return is_lower_hex(text, 40); }

bool is_logical_name(std::string_view text) {
  if (text.empty() || text.size() > 200) return false;
  bool previous_hyphen = true;  // refuses a leading hyphen
  for (char c : text) {
    if (c == '-') {
      if (previous_hyphen) return false;
      previous_hyphen = true;
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      previous_hyphen = false;
    } else {
      return false;
    }
  }
  return !previous_hyphen;
}

bool is_module_address(std::string_view text) {
  if (text.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    if (!is_logical_name(text.substr(start, slash == std::string_view::npos ? text.npos : slash - start))) {
      return false;
    }
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_safe_manifest_path(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::uint32_t cp = decode_at(text, i, length);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == '\\') return false;
    i += length;
  }
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    auto segment = text.substr(start, slash == std::string_view::npos ? text.npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool is_exact_remote_repository(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    std::uint32_t cp = decode_at(text, i, length);
    if (text::is_unicode_whitespace(static_cast<char32_t>(cp)) || cp == '#' || cp == '?') return false;
    i += length;
  }
  if (text.starts_with("https://") || text.starts_with("ssh://")) return true;
  return text.starts_with("git@") && text.find(':') != std::string_view::npos;
}

// Sorting keeps a path beside its continuations; every later path is still
// compared, so a continuation that sorts after a sibling ("a/b" after "a-c")
// is not missed.
bool is_component_distinct(std::vector<std::string_view> paths) {
  std::ranges::sort(paths, bytewise_less);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    for (std::size_t j = i + 1; j < paths.size(); ++j) {
      std::string_view a = paths[i];
      std::string_view b = paths[j];
      if (a == b) return false;
      if (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/') return false;
    }
  }
  return true;
}

bool bytewise_less(std::string_view a, std::string_view b) {
  // char_traits<char> compares as unsigned char, a prefix first.
  return a < b;
}

std::vector<std::string_view> path_segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

}  // namespace kavro::deployment
