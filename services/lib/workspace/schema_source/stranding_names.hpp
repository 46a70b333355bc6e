#pragma once
// Which DEFINE FIELD statements of a schema file add a required field (a
// TYPE that does not admit NONE, written option<…> or as the engine renders
// it, none | …; no VALUE or COMPUTED clause), each named by
// table and field path written back as SurrealQL identifiers. Fail-closed: a
// required field that cannot be named stops the caller with a text.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::schema_source {

// One step of a field path: a name (quoting removed), or the wildcard.
struct FieldPathSegment {
  bool wildcard = false;
  std::string name;
  friend bool operator==(const FieldPathSegment&, const FieldPathSegment&) = default;
};

struct StrandingCandidate {
  std::string table;
  std::string field;        // segments as identifiers, joined by "."
  std::string table_ident;  // the table as an identifier
  std::vector<FieldPathSegment> segments;
  // The TYPE admits null, so a row holding NULL there does not strand.
  bool admits_null = false;
  friend bool operator==(const StrandingCandidate&, const StrandingCandidate&) = default;
};

struct ParsedName {
  std::string text;
  std::size_t start = 0;
  bool quoted = false;
};

[[nodiscard]] std::expected<std::vector<StrandingCandidate>, std::string> stranding_candidate_names(
    std::string_view text);

// Reads one name at `pos` (white space skipped first), moving past it.
[[nodiscard]] std::expected<ParsedName, std::string> parse_ddl_name(std::string_view text, std::size_t& pos);
[[nodiscard]] bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword);
[[nodiscard]] std::optional<std::string> table_after_on(std::string_view text, std::size_t pos);
// "schema apply: the stranding probe cannot name field {text}[ on table {table}]. Apply stopped before the row probe."
[[nodiscard]] std::string stranding_name_error(std::string_view text, const std::optional<std::string>& table);

}  // namespace kavro::schema_source
