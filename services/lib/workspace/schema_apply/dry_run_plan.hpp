#pragma once
// Reading what the schema-sync tool's dry run printed: the stale-entity
// notice, the destructive-statement check, and the plan of every DEFINE
// FIELD the sync would apply. Fail-closed: an output line of another shape,
// an unreadable file, a statement the clause scanner cannot prove or a field
// defined twice becomes a finding; nothing is skipped silently.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::schema_apply {

struct PlannedFieldDefinition {
  std::string table;
  std::string field;
  std::optional<std::string> type_clause;
  std::optional<std::string> assert_clause;
  std::string source_path;  // as the dry-run line gave it
  friend bool operator==(const PlannedFieldDefinition&, const PlannedFieldDefinition&) = default;
};

struct AdditiveFinding {
  std::string table;
  std::string field;
  std::string reason;
  std::string source;
  friend bool operator==(const AdditiveFinding&, const AdditiveFinding&) = default;
};

struct DryRunPlan {
  std::vector<PlannedFieldDefinition> definitions;
  std::vector<AdditiveFinding> findings;
};

// "  - {table}.{field} — {reason} (from {source})\n".
[[nodiscard]] std::string finding_line(const AdditiveFinding& finding);

// "detected {n} stale managed entities; rerun without --no-prune to remove"
// with n a decimal without leading zero, 1 ≤ n < 2^64.
[[nodiscard]] bool is_stale_entity_notice(std::string_view line);

// True when every non-blank line (trimmed) is a stale-entity notice and
// there is at least one.
[[nodiscard]] bool only_stale_entity_notices(std::string_view text);

// Whether the output, notices left out, holds the word DROP, REMOVE or DELETE
// (any case) in a statement. File paths are names, not statements: the path
// of a "DRY RUN: would apply" line and every word that ends in ".surql" are
// not read.
[[nodiscard]] bool contains_destructive_ddl(std::string_view output);

// The plan of the dry run that ran in `base_dir`. Never fails; may write
// "schema-guard: unrecognized DeruvudIra dry-run output (fail-closed)" to
// standard error.
[[nodiscard]] DryRunPlan check_dry_run_output(std::string_view base_dir, std::string_view out);

}  // namespace kavro::schema_apply
