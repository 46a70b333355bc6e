#pragma once
// The identity of one schema entity (table, field, index, event, function,
// param, access), its validated rendering "kind:scope:name", the order in
// which removals run, and its lookup in a live INFO answer.

#include <compare>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

enum class EntityKind { kTable, kField, kIndex, kEvent, kFunction, kParam, kAccess };

struct SchemaEntityKey {
  EntityKind kind = EntityKind::kTable;
  std::string name;                  // as written; functions with or without "fn::", params with or without "$"
  std::optional<std::string> table;  // fields, indexes and events only
  friend bool operator==(const SchemaEntityKey&, const SchemaEntityKey&) = default;
};

// Made only by entity_key_text, so every instance is valid.
struct CanonicalEntityKey {
  std::string kind;                  // "table", "field", …
  std::string name;                  // "fn::x" for functions, "$x" for params
  std::optional<std::string> scope;  // the table, or "DATABASE" for accesses
  // kind ":" scope ":" name (an absent scope is empty).
  [[nodiscard]] std::string text() const;
  friend bool operator==(const CanonicalEntityKey&, const CanonicalEntityKey&) = default;
};

// "table", "field", … and the INFO member that lists the kind ("tables", …).
[[nodiscard]] std::string_view entity_kind_word(EntityKind kind);
[[nodiscard]] std::string_view info_category(EntityKind kind);
// The kind of a lower-case kind word; none for any other word.
[[nodiscard]] std::optional<EntityKind> entity_kind_of(std::string_view word);

// 1..128 bytes, each character a Unicode letter or digit, '_', '-' or ' '.
[[nodiscard]] bool is_schema_identifier(std::string_view text);

// The rendering, or the refusal "unsupported identifier or table scope".
[[nodiscard]] std::expected<CanonicalEntityKey, error::LibError> entity_key_text(const SchemaEntityKey& key);

// Indexes and events, then fields, then functions, params and accesses, then
// tables; within a class by text form, byte by byte.
[[nodiscard]] std::strong_ordering entity_removal_order(const CanonicalEntityKey& a, const CanonicalEntityKey& b);

// "INFO FOR DB;" or "INFO FOR TABLE ⟨table⟩;". Nothing is escaped: valid keys
// cannot hold the closing bracket.
[[nodiscard]] std::string info_query_for(const SchemaEntityKey& key);

// The name the INFO answer lists the entity under: a function's without its
// "fn::", a param's without its "$", any other as it is.
[[nodiscard]] std::string_view entity_lookup_name(const SchemaEntityKey& key);

// What the INFO answer lists for the entity (its definition text), or null.
[[nodiscard]] json::Value live_entity_present(const SchemaEntityKey& key, const json::Value& info);

}  // namespace kavro::schema_apply
