#pragma once
// The live side of schema apply's comparison between what a module's schema
// folder ships and what its database defines: INFO statements read as the
// system authority, the definitions the database lacks (in restore order),
// the schema files schema apply manages, and whether a schema folder holds
// unpacked schema files.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::db {

// One shipped definition: the guard's head (kind in lower case, name, the
// ON target) with its statement.
struct ShippedDefinition {
  std::string kind;
  std::string name;
  std::optional<std::string> on;
  std::string statement;
  friend bool operator==(const ShippedDefinition&, const ShippedDefinition&) = default;
};

// Table name -> that table's "INFO FOR TABLE" result.
using TableInfoMap = std::map<std::string, json::Value>;

// The name as a SurrealQL identifier: itself when bare (a-z or '_', then
// ASCII word characters), else between backticks with a backslash before
// every backslash and backtick.
[[nodiscard]] std::string escape_backtick_ident(std::string_view text);

// Runs INFO statements through run_schema_sql_checked; each statement's
// result. LibError::Db "schema apply could not parse INFO: ...", "schema apply
// could not read INFO: a statement was not OK" / "...had no result".
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<json::Value>, error::LibError>> read_live_info(
    const DbClient& client, std::string_view text);

// The member object `member` of an INFO result, or the halt text.
[[nodiscard]] std::expected<const json::Value*, std::string> info_member(const json::Value& result,
                                                                         std::string_view member,
                                                                         std::string_view context);

// Whether the member object lists the definition under any of its name forms.
[[nodiscard]] bool info_lists_name(const json::Value& member, std::string_view kind, std::string_view name);

// The definitions the database lacks: tables first, then the rest, each in
// input order; or a halt text ("schema apply halted: ...").
[[nodiscard]] std::expected<std::vector<ShippedDefinition>, std::string> find_missing_definitions(
    const std::vector<ShippedDefinition>& definitions, const json::Value& db_info, const TableInfoMap& tables);

// Appends the managed .surql files under `folder` (links skipped, the
// extension area left out except the folders of installed packs, named by
// their bound `packed_prefixes`). LibError::Db "schema apply could not read ...".
[[nodiscard]] std::expected<void, error::LibError> collect_schema_files(
    const std::filesystem::path& root, const std::filesystem::path& folder, std::vector<std::string>& files,
    const std::vector<std::string>& packed_prefixes = {});

// Sets `noticed` when the folder holds a kernel file whose text is not the
// one this release ships, or an extension file of no installed pack (`prefixes` are the packs' bound prefixes). Never
// fails; what it cannot read goes to standard error.
void scan_unpacked_schema(const std::filesystem::path& root, const std::filesystem::path& folder,
                          const std::vector<std::string>& prefixes, bool& noticed);

// The definitions of the schema folder's sources (links skipped, the
// extension area left out), one per kind, name and table in first-seen order,
// a later file's statement replacing an earlier one in place. LibError::Db
// "schema apply could not read {path}[: {error}]", "schema apply could not
// read a non-UTF-8 schema path".
[[nodiscard]] std::expected<std::vector<ShippedDefinition>, error::LibError> declared_schema_definitions(
    const std::filesystem::path& schema_dir, const std::vector<std::string>& packed_prefixes = {});

// The answers of one INFO FOR TABLE per table, paired with `tables` by
// position. LibError::Db "schema apply could not read INFO FOR TABLE: {n}
// result(s) for {m} table(s)", "schema apply halted: INFO FOR TABLE {table}
// was not an object".
[[nodiscard]] std::expected<TableInfoMap, error::LibError> pair_table_infos(const std::vector<std::string>& tables,
                                                                            std::vector<json::Value> results);

// A statement as the restore sends it: with ";" appended when it does not
// end in one (white space after it aside), else unchanged.
[[nodiscard]] std::string restore_statement_text(std::string statement);

// "table.name" for fields, events and indexes; "name ON table" for other
// kinds with a table; else the name.
[[nodiscard]] std::string definition_label(const ShippedDefinition& definition);

// After the sync: recreates every declared definition the live database
// lacks by running its own statement. All reads happen before the first
// write; nothing is sent when the sources declare nothing. LibError::Db
// "schema apply could not restore {kind} {label}: {error}", the INFO read
// failures and the inventory's halts.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> restore_missing_definitions(
    const DbClient& client, const std::filesystem::path& schema_dir, std::vector<std::string> packed_prefixes = {});

}  // namespace kavro::db
