#pragma once
// The stranding probe: counts, before the sync, the live rows that each new
// required field of the dry run's files would leave unable to satisfy it,
// and halts the apply when any would strand unless the operator overrides.
// Fail-closed: an unreadable file, an unnamable field or an unreadable count
// halts whatever the override says.

#include <cstdint>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "schema_source/stranding_names.hpp"

namespace kavro::schema_apply {

struct StrandingCount {
  std::size_t candidate = 0;
  std::uint64_t rows = 0;
  friend bool operator==(const StrandingCount&, const StrandingCount&) = default;
};

struct StrandingHaltRow {
  std::string table;
  std::string field;
  std::string file;
  std::uint64_t rows = 0;
};

struct StrandingVerdict {
  enum class Kind { kClear, kOverridden, kHalted };
  Kind kind = Kind::kClear;
  std::string text;  // the halt text (kOverridden) or the error (kHalted)
};

inline constexpr const char* kAllowFieldStranding = "KAVRO_ALLOW_FIELD_STRANDING";

// (candidate, file as the dry run names it) of every file it would apply,
// first occurrence of a table and field kept.
[[nodiscard]] std::expected<std::vector<std::pair<schema_source::StrandingCandidate, std::string>>, std::string>
collect_stranding_candidates(std::string_view dry_run_dir, std::string_view dry_run_out);

[[nodiscard]] std::expected<std::set<std::string>, std::string> live_table_names(std::string_view info_answer);

[[nodiscard]] std::string field_path_text(const std::vector<schema_source::FieldPathSegment>& segments);
// The condition that a row lacks the field: its value (or an array
// element's) equals `missing`, NONE or NULL, under present parents.
[[nodiscard]] std::string field_missing_chain(const std::vector<schema_source::FieldPathSegment>& segments,
                                              std::string_view missing = "NONE");
[[nodiscard]] std::string stranding_condition(const std::vector<schema_source::FieldPathSegment>& segments,
                                              std::string_view missing = "NONE");

// One "RETURN" statement per probed candidate, counting rows that lack the
// field or hold NULL there (unless its TYPE admits null).
[[nodiscard]] std::string stranding_probe_statement(std::size_t number,
                                                    const schema_source::StrandingCandidate& candidate);

// `answer` is the statements' JSON text, or the error's display text when
// `failed`.
[[nodiscard]] std::expected<std::vector<StrandingCount>, std::string> parse_stranding_probe(
    std::string_view answer, bool failed, const std::vector<std::size_t>& probed);

[[nodiscard]] std::string stranding_halt(const std::vector<StrandingHaltRow>& rows);
[[nodiscard]] StrandingVerdict stranding_verdict(const std::expected<std::vector<StrandingHaltRow>, std::string>& rows,
                                                 bool override_on);

// The whole probe against the database; reads the override switch once.
[[nodiscard]] boost::asio::awaitable<StrandingVerdict> run_stranding_probe(const db::DbClient& client,
                                                                           std::string_view dry_run_dir,
                                                                           std::string_view dry_run_out);

}  // namespace kavro::schema_apply
