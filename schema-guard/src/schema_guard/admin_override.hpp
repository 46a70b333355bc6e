#pragma once
// Administrator overrides: .surql sources under database/admin that restate a
// shipped function or event, or the permissions of a shipped table or field.
// Each override statement is announced by a "-- KAVRO ADMIN OVERRIDE <target>"
// line. This reads and checks them, finds the shipped definitions they build
// on and merges a permission override onto its shipped statement.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "schema_guard/ddl_head.hpp"
#include "schema_guard/halt.hpp"

namespace kavro::schema_guard {

enum class OverrideTargetKind { kFunction, kEvent, kPermissionTable, kPermissionField };

struct OverrideTarget {
  OverrideTargetKind kind = OverrideTargetKind::kFunction;
  std::string name;
  std::optional<std::string> table;  // event and field targets
};

// "function NAME", "event NAME ON TABLE", "permission table NAME", "permission field NAME ON TABLE".
[[nodiscard]] std::string override_target_label(const OverrideTarget& target);

struct AdminOverride {
  DdlIdentity head;  // kind word, name and table of the override statement
  bool replace = false;
  std::string statement;    // replace (function, event): the statement with its ';'
  std::string permissions;  // permission overrides: the PERMISSIONS clause, white space normalised
  std::string comment;      // permission overrides: the COMMENT clause, white space normalised
};

struct AdminOverrideFile {
  std::string file;  // "database/admin/…"
  std::vector<AdminOverride> overrides;
};

// Every override, file by file in path order (empty without database/admin),
// or a SchemaHalt with code 3 listing every offender.
[[nodiscard]] std::expected<std::vector<AdminOverrideFile>, Halt> check_admin_override_markers(
    const std::filesystem::path& schema_dir);

// The work behind it: the files, or the offender texts.
[[nodiscard]] std::expected<std::vector<AdminOverrideFile>, std::vector<std::string>> read_admin_overrides(
    const std::filesystem::path& schema_dir);

// The shipped DEFINE statements (comment-free, trimmed, no ';') of the object
// the head names, in path order then statement order.
[[nodiscard]] std::vector<std::string> find_shipped_definitions(const std::filesystem::path& schema_dir,
                                                                const DdlIdentity& head);

// The shipped statement with its PERMISSIONS, COMMENT and IF NOT EXISTS taken
// out, OVERWRITE added, and the override's clauses appended; one line, ';' last.
[[nodiscard]] std::string merge_admin_override(std::string_view shipped, std::string_view permissions,
                                               std::string_view comment);

// The .surql files under the admin folder, or one error text (links refused).
[[nodiscard]] std::expected<std::vector<std::filesystem::path>, std::string> collect_admin_sources(
    const std::filesystem::path& admin_dir);

// The .surql files under the schema folder outside 900_extension, in path
// order; none when the walk refuses the tree (a link, an unreadable entry).
[[nodiscard]] std::vector<std::filesystem::path> collect_managed_sources(const std::filesystem::path& schema_dir);

struct WordOffset {
  std::size_t offset = 0;
  std::string word;  // lower case
  friend bool operator==(const WordOffset&, const WordOffset&) = default;
};

// Words outside brackets, strings and comments, with their offsets.
[[nodiscard]] std::vector<WordOffset> top_level_word_offsets(std::string_view statement);

struct PermissionOverride {
  std::string permissions;
  std::string comment;
};
[[nodiscard]] std::expected<PermissionOverride, std::string> parse_permission_override(std::string_view statement);

// (name, table) around the first " on " (any case); both non-empty single words.
[[nodiscard]] std::optional<std::pair<std::string, std::string>> split_name_on_table(std::string_view text);

}  // namespace kavro::schema_guard
