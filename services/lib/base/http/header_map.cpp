/*
 * Stores header fields in a plain list and finds them by a linear, case-insensitive comparison of
 * names. Lookups return views into the stored strings, which a later add, set or erase can
 * invalidate.
 */
#include "http/header_map.hpp"

#include <algorithm>

namespace kavro::http {

namespace {
// Folds ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}
}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    // For "keep-alive, Upgrade" the first turn compares "keep-alive" and the second the trimmed
    // "Upgrade"; without a further comma the loop ends.
    const auto comma = value.find(',');
    const auto piece = trim(value.substr(0, comma));
    if (iequals(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

void HeaderMap::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void HeaderMap::set(std::string_view name, std::string_view value) {
  // The new field goes to the end of the list. Neither argument may point into a field of this
  // name, since the erase comes before the copy.
  erase(name);
  add(name, value);
}

void HeaderMap::erase(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(), [&](const Field& f) { return iequals(f.first, name); }),
                fields_.end());
}

std::optional<std::string_view> HeaderMap::get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) return std::string_view(f.second);
  }
  return std::nullopt;
}

std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (iequals(f.first, name)) out.emplace_back(f.second);
  }
  return out;
}

}  // namespace kavro::http
