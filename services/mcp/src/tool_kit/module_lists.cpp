/*
 * Cleans up module names before they are used for lookups. Names from a caller are trimmed and
 * capped but not checked, while references pass through the module address parser, and a list of
 * them drops the ones it refuses. A separate helper picks the answer object out of a query result.
 */
#include "tool_kit/module_lists.hpp"

#include <algorithm>

#include "db/record_id.hpp"
#include "module/module_address.hpp"
#include "text/utf8.hpp"

namespace kavro::tool_kit {
namespace {

constexpr std::size_t kMostModules = 32;

}  // namespace

std::vector<std::string> requested_module_names(const std::optional<std::string>& module,
                                                const std::optional<std::vector<std::string>>& modules) {
  std::vector<std::string> names;
  if (module) {
    const auto trimmed = text::trim_unicode(*module);
    if (!trimmed.empty()) names.emplace_back(trimmed);
  }
  if (modules) {
    for (const auto& entry : *modules) {
      const auto trimmed = text::trim_unicode(entry);
      // Compares trimmed texts, `module` included: "a" with [" a", "b"] gives a, b.
      if (trimmed.empty() || std::find(names.begin(), names.end(), trimmed) != names.end()) continue;
      names.emplace_back(trimmed);
    }
  }
  // The cap counts what is left after blanks and repeats are gone, and cuts from the end, so
  // `module` survives it.
  if (names.size() > kMostModules) names.resize(kMostModules);
  return names;
}

std::optional<std::string> parse_module_reference(std::string_view text) {
  // A module record id in any spelling of the database's ("module:⟨1kid⟩");
  // else the id, with the backticks a writer may put around it.
  const auto record = db::read_record_key(text, "module");
  if (record) {
    text = *record;
  } else {
    // The prefix goes before the backticks, so "module:`x`" comes down to x.
    if (text.starts_with("module:")) text.remove_prefix(7);
    while (!text.empty() && text.front() == '`') text.remove_prefix(1);
    while (!text.empty() && text.back() == '`') text.remove_suffix(1);
  }
  auto key = module::parse_module_address(text);
  if (!key) return std::nullopt;
  return std::string(key->text());
}

std::vector<std::string> module_key_list(const json::Value& value) {
  std::vector<std::string> keys;
  if (value.is_string()) {
    if (auto key = parse_module_reference(value.as_string())) keys.push_back(std::move(*key));
    return keys;
  }
  if (!value.is_array()) return keys;
  for (const auto& item : value.items()) {
    if (!item.is_string()) continue;
    if (auto key = parse_module_reference(item.as_string())) keys.push_back(std::move(*key));
  }
  // std::unique drops only neighbouring repeats, so the sort has to come first.
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

json::Value last_object_of_result(const json::Value& value) {
  if (!value.is_array()) return value;
  const auto& items = value.items();
  // Walks from the back, so [{a}, {b}, null] gives {b}.
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->is_object()) return *it;
  }
  return json::Value();
}

}  // namespace kavro::tool_kit
