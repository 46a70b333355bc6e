#pragma once
// Applying one module's schema to its database: the schema-sync tool's dry
// run, sync and seed inside a fixed sequence of fail-closed gates (static
// guards, dry-run judgement, stranding probe, additive gate) and repairs
// (path index adoption, the bucket pointed at a root that moved, the
// READMEs a lower-casing bucket made given their names, restore of missing
// definitions, administrator layer). A failure stops the apply; what earlier
// steps wrote stays written.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "db/schema.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

inline constexpr const char* kAttendedMigration = "KAVRO_ATTENDED_MIGRATION";

// Where the sync's own output goes: echoed to the process's standard streams
// (a command an operator runs), or said in one log line (a service, whose
// log takes whole lines only).
enum class SyncOutput { kEchoed, kLogged };

// The apply report {"removed":[…]} (with "unpacked": true when the schema
// holds unpacked pack schema), or the first failure. `limits` bounds the
// schema-sync runs (tests shorten the pauses).
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> apply_module_schema(
    const std::filesystem::path& module_root, const db::DbClient& client, db::DeruvudiraRunLimits limits = {},
    SyncOutput output = SyncOutput::kEchoed);

// One line of the log for a sync's two streams: how many files it applied
// and the rest of what it said ("SCHEMA_SYNC_APPLIED"), at the warning level
// when it wrote to its error stream.
void log_sync_output(const std::filesystem::path& module_root, std::string_view out, std::string_view err);

// The schema project directory, or Db "module layout is mixed: {}" /
// "module layout is incomplete: {}".
[[nodiscard]] std::expected<std::filesystem::path, error::LibError> require_schema_project_dir(
    const std::filesystem::path& module_root);

// Db "module schema path is not UTF-8"; the guard's SchemaHalt unchanged;
// other halts as Db "static schema guards refused: {}".
[[nodiscard]] std::expected<void, error::LibError> run_static_schema_guards(const std::filesystem::path& schema_dir);

// The directory as UTF-8 text, or Db "module project is not UTF-8".
[[nodiscard]] std::expected<std::string, error::LibError> require_utf8_project_path(const std::filesystem::path& dir);

// The judgement of a successful dry run's two streams (destructive words,
// silent run with diagnostics); the Db halt when it fails.
[[nodiscard]] std::expected<void, error::LibError> judge_dry_run(std::string_view out, std::string_view err);

}  // namespace kavro::schema_apply
