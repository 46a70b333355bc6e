/*
 * Splits a package spec at the '@' that starts the range, then checks name and range against fixed
 * character sets. It only looks at characters and lengths, so a range such as "^^" passes.
 */
#include "pack/npm_package_spec.hpp"

namespace kavro::pack {
namespace {

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

bool is_name_part(std::string_view part) {
  // The 214 limit holds for each part, so scope and name are measured separately.
  if (part.empty() || part.size() > 214) return false;
  const char first = part.front();
  if (!((first >= 'a' && first <= 'z') || (first >= '0' && first <= '9'))) return false;
  for (const char c : part) {
    if (!is_name_char(c)) return false;
  }
  return true;
}

bool is_range_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view(".^~<>=*+_|-").find(c) != std::string_view::npos;
}

}  // namespace

bool is_valid_npm_package_spec(std::string_view text, bool allow_range) {
  // A leading '@' belongs to the scope and is skipped: "@a/b@^1.2" splits at index 4 into "@a/b"
  // and "^1.2".
  const auto at = text.starts_with('@') ? text.find('@', 1) : text.find('@');
  const auto name = text.substr(0, at);
  bool name_ok = false;
  if (name.starts_with('@')) {
    const auto slash = name.find('/');
    // A second slash lands in the last part and fails there.
    name_ok = slash != std::string_view::npos && is_name_part(name.substr(1, slash - 1)) &&
              is_name_part(name.substr(slash + 1));
  } else {
    name_ok = is_name_part(name);
  }
  if (!name_ok) return false;
  if (at == std::string_view::npos) return true;
  if (!allow_range) return false;
  const auto range = text.substr(at + 1);
  if (range.empty() || range.size() > 64) return false;
  for (const char c : range) {
    if (!is_range_char(c)) return false;
  }
  return true;
}

}  // namespace kavro::pack
