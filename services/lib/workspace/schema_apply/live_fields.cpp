/*
 * Turns the answer to a batch of INFO FOR TABLE statements into a map of definition texts, and
 * reads a single such text back into its clauses. The two functions share no state; a text stored
 * by the first has the form the second expects, together with the table and field it was stored
 * under. Either one stops at the first mismatch, so a caller gets a complete result or none.
 */
#include "schema_apply/live_fields.hpp"

#include <iostream>

#include "json/reader.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

std::optional<LiveFieldDefinitions> parse_info_for_table(std::string_view answer,
                                                         const std::vector<std::string>& tables) {
  auto parsed = json::read(answer);
  if (!parsed) {
    std::cerr << "schema-guard: could not parse INFO FOR TABLE response (fail-closed): " << parsed.error().text()
              << "\n";
    return std::nullopt;
  }
  if (!parsed->is_array()) {
    std::cerr << "schema-guard: INFO FOR TABLE response was not a JSON array (fail-closed)\n";
    return std::nullopt;
  }
  const auto& items = parsed->items();
  // Answers carry no table name that is checked here, so position alone ties them to tables; with
  // a differing count, definitions could land under the wrong table.
  if (items.size() != tables.size()) {
    std::cerr << "schema-guard: INFO FOR TABLE returned " << items.size() << " result(s) for " << tables.size()
              << " table(s) (fail-closed)\n";
    return std::nullopt;
  }
  LiveFieldDefinitions out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const auto& element = items[i];
    const auto& table = tables[i];
    const json::Value* status = element.is_object() ? element.find("status") : nullptr;
    if (status == nullptr || !status->is_string() || status->as_string() != "OK") {
      std::cerr << "schema-guard: INFO FOR TABLE " << table << " returned a non-OK or missing status (fail-closed)\n";
      return std::nullopt;
    }
    // The element is known to be an object here, since a status could not have been found
    // otherwise.
    const json::Value* result = element.find("result");
    const json::Value* fields = (result != nullptr && result->is_object()) ? result->find("fields") : nullptr;
    // An empty fields object passes and gives the table an empty map, which keeps "no fields"
    // apart from "no usable answer".
    if (fields == nullptr || !fields->is_object()) {
      std::cerr << "schema-guard: INFO FOR TABLE " << table
                << " returned status OK without an object-shaped result.fields (fail-closed)\n";
      return std::nullopt;
    }
    std::map<std::string, std::string> map;
    for (const auto& member : fields->members()) {
      if (!member.value.is_string()) {
        std::cerr << "schema-guard: INFO FOR TABLE " << table << " returned a non-string definition for field "
                  << member.name << " (fail-closed)\n";
        return std::nullopt;
      }
      map[member.name] = member.value.as_string();
    }
    // A table listed twice keeps the later answer, because the assignment replaces the earlier
    // map.
    out[table] = std::move(map);
  }
  return out;
}

std::optional<DefineFieldClauses> check_live_field_definition(std::string_view definition, std::string_view table,
                                                              std::string_view field) {
  auto scan = scan_define_field_clauses(definition);
  // Exactly one definition is required before front() is used; a text holding two DEFINE FIELD
  // statements is refused as malformed, like one with scan issues.
  if (!scan.issues.empty() || scan.definitions.size() != 1) {
    std::cerr << "schema-guard: live INFO definition for " << table << "." << field << " was malformed (fail-closed)\n";
    return std::nullopt;
  }
  auto& d = scan.definitions.front();
  // Both names must match byte for byte. The record is moved out of the local scan, which is not
  // used again on this path.
  if (d.table == table && d.field == field) return std::move(d);
  std::cerr << "schema-guard: live INFO definition for " << table << "." << field << " named " << d.table << "."
            << d.field << " (fail-closed)\n";
  return std::nullopt;
}

}  // namespace kavro::schema_apply
