/*
 * Checks a stored git settings object member by member, with one rule for each known name. No
 * member is required, and the order does not matter.
 */
#include "module/git_settings_shape.hpp"

#include <algorithm>
#include <string_view>

namespace kavro::module {
namespace {

bool string_or_null(const json::Value& v) { return v.is_string() || v.is_null(); }

bool all_strings(const json::Value& v) {
  // An empty object passes, since no member breaks the rule.
  return v.is_object() && std::ranges::all_of(v.members(), [](const json::Member& m) { return m.value.is_string(); });
}

bool member_fits(const json::Member& m) {
  const std::string_view name = m.name;
  if (name == "branch" || name == "repository") return m.value.is_string();
  if (name == "connections") return all_strings(m.value);
  if (name == "upstream" || name == "directory" || name == "upstream_branch" || name == "upstream_connection" ||
      name == "repository_connection") {
    return string_or_null(m.value);
  }
  // An unknown name fails the whole object, so a new setting must be added above before stored
  // objects may carry it.
  return false;
}

}  // namespace

bool is_git_settings_shape(const json::Value& value) {
  return value.is_object() && std::ranges::all_of(value.members(), member_fits);
}

}  // namespace kavro::module
