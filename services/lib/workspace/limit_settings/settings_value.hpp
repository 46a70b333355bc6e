#pragma once
// Reading one settings section: the getter queries and their labels, the
// unwrapping of a getter's answer into the section's object, and the one
// rule that turns a stored member into a limit. None of these fail: what
// cannot be used is replaced by the default.

#include <cstdint>
#include <optional>
#include <string_view>

#include "json/value.hpp"

namespace kavro::limit_settings {

// One settings section: the getter statement and the label people read.
struct SettingsSection {
  std::string_view query;
  std::string_view label;
};

inline constexpr SettingsSection kGitSection{"RETURN fn::git_settings_get();", "Settings → Git"};
inline constexpr SettingsSection kFilesSection{"RETURN fn::files_settings_get();", "Settings → Files"};
inline constexpr SettingsSection kPacksSection{"RETURN fn::pack_settings_get();", "Settings → Packs"};
inline constexpr SettingsSection kAdvancedSection{"RETURN fn::advanced_settings_get();", "Settings → Advanced"};

// The settings object of a getter's answer: an object as it is, the object
// inside an array of exactly one element; anything else gives nothing.
[[nodiscard]] std::optional<json::Value> single_row_value(const json::Value& value);

// The bounds of one limit. The default is the highest value: a stored value
// can lower a limit, never raise it.
struct LimitBounds {
  std::uint64_t lowest = 0;
  std::uint64_t highest = 0;
};

// `settings_limit_number`: a non-negative integer as it is (one beyond 64
// bits counts as the highest value), a negative integer as 0; a missing
// member, any number with a fraction or exponent, a text, a boolean, null,
// an array or an object gives the default (the highest value). The number is
// then brought into the bounds.
[[nodiscard]] std::uint64_t settings_limit(const json::Value* member, LimitBounds bounds);

// settings_limit of the member `key` of `object` (nothing or a non-object
// gives the default).
[[nodiscard]] std::uint64_t settings_limit(const json::Value* object, std::string_view key, LimitBounds bounds);

}  // namespace kavro::limit_settings
