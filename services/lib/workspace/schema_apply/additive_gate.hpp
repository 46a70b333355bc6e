#pragma once
// The additive gate: before the schema-sync tool changes a module database,
// every DEFINE FIELD the dry run would apply is compared with the field's
// live definition. New fields and tables, widened TYPEs and a few fixed ASSERT
// relaxations pass; every other change, and anything that cannot be proven,
// is a finding. The driver halts on findings unless the operator attends.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "schema_apply/dry_run_plan.hpp"

namespace kavro::schema_apply {

// The plan's own findings, then one per definition that is not provably
// additive. Sends at most one INFO FOR TABLE batch; never fails.
[[nodiscard]] boost::asio::awaitable<std::vector<AdditiveFinding>> check_plan_additive(const db::DbClient& client,
                                                                                       std::string_view dry_run_dir,
                                                                                       std::string_view dry_run_out);

// Findings for `plan` against the INFO FOR TABLE batch answer (none: the
// probe failed). Pure apart from the "(fail-closed)" lines.
[[nodiscard]] std::vector<AdditiveFinding> judge_plan_additive(DryRunPlan plan,
                                                               const std::optional<std::string>& answer,
                                                               const std::vector<std::string>& tables);

[[nodiscard]] bool is_additive_field_change(const std::optional<std::string>& live_type,
                                            const std::optional<std::string>& live_assert,
                                            const std::optional<std::string>& new_type,
                                            const std::optional<std::string>& new_assert);

// White space dropped, letters lower-cased except the table names of
// record<…>, simple quoted literals in double quotes.
[[nodiscard]] std::string canonical_type_text(std::string_view text);
// What a canonical TYPE admits; option<T> contributes "none" and T's alternatives.
[[nodiscard]] std::set<std::string> type_alternatives(std::string_view canonical);
[[nodiscard]] bool type_admits_none(const std::optional<std::string>& type);

// "`text`", or "<none>".
[[nodiscard]] std::string format_clause_text(const std::optional<std::string>& text);

[[nodiscard]] std::string non_additive_halt(const std::vector<AdditiveFinding>& findings);

}  // namespace kavro::schema_apply
