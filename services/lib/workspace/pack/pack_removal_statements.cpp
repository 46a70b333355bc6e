/*
 * Turns a pack's schema objects into SurrealQL text that removes them; nothing is executed here.
 * Objects are taken kind by kind in a fixed order, and a name has to pass its checks before it is
 * written into a statement. The first refusal returns an error in place of the list, so a caller
 * never holds a partial set.
 */
#include "pack/pack_removal_statements.hpp"

#include <array>

#include <fmt/format.h>

#include "pack/manifest_rules.hpp"
#include "pack/schema_checks.hpp"

namespace kavro::pack {
namespace removal_statements_detail {

// The name without the sigil its kind writes; an unmarked param or function
// has no name at all.
std::string_view bare_name(const SchemaObject& object) {
  // The result is a view into object.name and must not outlive the object. "$crm_limit" as a param
  // gives "crm_limit"; "crm_limit" as a param gives an empty view.
  std::string_view name = object.name;
  if (object.kind == "param") return name.starts_with('$') ? name.substr(1) : std::string_view();
  if (object.kind == "function") return name.starts_with("fn::") ? name.substr(4) : std::string_view();
  return name;
}

// Changes ASCII letters only, whatever the locale: "field" becomes "FIELD".
std::string upper(std::string_view kind) {
  std::string out(kind);
  for (char& c : out) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  return out;
}

}  // namespace removal_statements_detail

std::expected<void, std::string> removal_name_in_namespace(std::string_view bound_prefix, const SchemaObject& object) {
  if (is_prefixed_schema_name(bound_prefix, removal_statements_detail::bare_name(object))) return {};
  return std::unexpected(std::string(kRemovalOutsidePrefix));
}

std::expected<std::vector<std::string>, std::string> pack_schema_removal_statements(
    std::string_view bound_prefix, const std::vector<SchemaObject>& objects) {
  // Tables come last, so the ON and UPDATE statements run while the pack's own tables still exist.
  // A new kind needs an entry here to get a statement.
  static constexpr std::array<std::string_view, 11> kOrder = {
      "event", "index", "field", "function", "param", "analyzer", "access", "sequence", "bucket", "api", "table"};
  std::vector<std::string> statements;
  for (const auto kind : kOrder) {
    for (const auto& object : objects) {
      if (object.kind != kind) continue;
      if (kind == "api") {
        // A path of the pack's own namespace: lowercase segments, so it is
        // safe inside the double quotes the statement writes it in.
        if (!is_pack_api_path(bound_prefix, object.name)) return std::unexpected(std::string(kRemovalOutsidePrefix));
        statements.push_back(fmt::format("REMOVE API IF EXISTS \"{}\";", object.name));
        continue;
      }
      auto in_namespace = removal_name_in_namespace(bound_prefix, object);
      if (!in_namespace) return std::unexpected(in_namespace.error());
      // Names and scopes are written into the statements without quotes, so they have to pass this
      // check first.
      auto lower = pack_removal_names_error(removal_statements_detail::bare_name(object));
      if (!lower) return std::unexpected(lower.error());
      const bool scoped = kind == "event" || kind == "index" || kind == "field";
      if (scoped) {
        if (!object.scope) return std::unexpected(std::string(kRemovalNeedsScope));
        auto scope = pack_removal_names_error(*object.scope);
        if (!scope) return std::unexpected(scope.error());
      }
      if (kind == "access") return std::unexpected(std::string(kRemovalOfAccess));
      const std::string keyword = removal_statements_detail::upper(kind);
      if (scoped) {
        statements.push_back(fmt::format("REMOVE {} IF EXISTS {} ON {};", keyword, object.name, *object.scope));
        // Removing a field's definition leaves its values in the stored records, so a second
        // statement clears them. Field crm_tag on person gives "UPDATE person UNSET crm_tag WHERE
        // crm_tag != NONE RETURN NONE;".
        if (kind == "field") {
          statements.push_back(
              fmt::format("UPDATE {0} UNSET {1} WHERE {1} != NONE RETURN NONE;", *object.scope, object.name));
        }
      } else {
        // The full name is written, sigil included, as in "REMOVE PARAM IF EXISTS $crm_limit;".
        statements.push_back(fmt::format("REMOVE {} IF EXISTS {};", keyword, object.name));
      }
    }
  }
  return statements;
}

}  // namespace kavro::pack
