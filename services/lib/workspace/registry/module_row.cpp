/*
 * Turns loosely shaped JSON query answers into member maps and reads single fields from them. The
 * two parsers accept several wrappings of the same data and reject the rest with an error that
 * quotes the offending value. The field helpers then work on a parsed map, treating absent, null
 * and "none" text alike where a parent reference is judged.
 */
#include "registry/module_row.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"
#include "text/utf8.hpp"

namespace kavro::registry {
namespace {

error::LibError shape_error(std::string_view what, const json::Value& value) {
  return error::LibError::db(fmt::format("{} had an unexpected shape: {}", what, json::write_compact(value)));
}

ModuleRow member_map(const json::Value& object) {
  ModuleRow row;
  // A repeated member keeps its first value, as json::Value::find does.
  for (const auto& m : object.members()) row.emplace(m.name, m.value);
  return row;
}

}  // namespace

std::expected<std::optional<ModuleRow>, error::LibError> parse_module_row(const json::Value& value) {
  // A pointer moves inward and nothing is copied until the object is found. [[{...}]] gives the
  // row and [[]] gives none, while an array of two or more elements stops the loop and is refused.
  const json::Value* v = &value;
  // Nested single-element arrays unwrap; iterate so depth costs no stack.
  while (v->is_array() && v->items().size() == 1) v = &v->items().front();
  if (v->is_null() || (v->is_array() && v->items().empty())) return std::optional<ModuleRow>();
  if (v->is_object()) return std::optional<ModuleRow>(member_map(*v));
  return std::unexpected(shape_error("module row", *v));
}

std::expected<std::vector<ModuleRow>, error::LibError> parse_module_rows(const json::Value& value) {
  if (value.is_null()) return std::vector<ModuleRow>();
  if (value.is_object()) return std::vector<ModuleRow>{member_map(value)};
  if (!value.is_array()) return std::unexpected(shape_error("module rows", value));
  const json::Value* list = &value;
  // Only one wrapper level is removed here, in contrast to the single-row parser. [[a, b]] yields
  // the rows a and b, but [[[a]]] leaves [a] as an element and fails, and so does [null].
  if (list->items().size() == 1 && list->items().front().is_array()) list = &list->items().front();
  std::vector<ModuleRow> rows;
  rows.reserve(list->items().size());
  for (const auto& item : list->items()) {
    if (!item.is_object()) return std::unexpected(shape_error("module row", item));
    rows.push_back(member_map(item));
  }
  return rows;
}

std::expected<std::string, error::LibError> module_row_string_field(const ModuleRow& row, std::string_view name) {
  auto it = row.find(std::string(name));
  if (it == row.end() || !it->second.is_string()) {
    return std::unexpected(error::LibError::db(fmt::format("module row is missing `{}`", name)));
  }
  return it->second.as_string();
}

bool is_none_value(const json::Value* value) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  const auto t = text::trim_unicode(value->as_string());
  if (t.empty()) return true;
  // The length test keeps the loop within the text and rules out longer words that merely begin
  // with "none". Folding touches ASCII letters only, so " None " matches after trimming.
  if (t.size() != 4) return false;
  for (std::size_t i = 0; i < 4; ++i) {
    const char c = t[i];
    const char upper = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    if (upper != "NONE"[i]) return false;
  }
  return true;
}

bool has_incomplete_parent_reference(const ModuleRow& row) {
  auto member = [&](const char* name) -> const json::Value* {
    auto it = row.find(name);
    return it == row.end() ? nullptr : &it->second;
  };
  // Comparing the two booleans for inequality is an exclusive or: a parent with a null incarnation
  // gives true, whereas both set or both none-like give false.
  return is_none_value(member("parent")) != is_none_value(member("parent_incarnation"));
}

}  // namespace kavro::registry
