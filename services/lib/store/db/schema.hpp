#pragma once
// Running the schema-sync tool for schema apply (version check, command
// line, environment, time bound, retries, one-line failure summary) and the
// two unbound /sql probes with which schema apply reads and changes a
// database directly. All of it acts as the client's stored credentials.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::db {

// The tool version schema apply is written for; the setting
// KAVRO_DERUVUDIRA_VERSION replaces it (trimmed) where another build is installed.
inline constexpr std::string_view kPinnedDeruvudiraVersion = "v1.0.0-beta.1\n";
inline constexpr std::string_view kDeruvudiraVersionSetting = "KAVRO_DERUVUDIRA_VERSION";
// Where the tool is, when set; else "deruvudira" on PATH.
inline constexpr std::string_view kDeruvudiraBinaryVariable = "DERUVUDIRA_BINARY";
// The tool's own hosts must never go through a proxy.
inline constexpr std::string_view kProxyBypass = "127.0.0.1,localhost";

// The pinned version, trimmed ("v1.0.0-beta.1" unless the setting says otherwise).
[[nodiscard]] std::string pinned_deruvudira_version();
// "deruvudira " and the pinned version without its leading "v"s.
[[nodiscard]] std::string expected_deruvudira_version_line();

enum class VersionCheck { kVerified, kWrongVersion, kNotRunnable };

// Runs `binary --version` unless this process already verified that binary
// text; only a verified binary is remembered. Blocks while the probe runs.
[[nodiscard]] VersionCheck check_deruvudira_version(const std::string& binary);

struct SourcePosition {
  std::uint32_t line = 0;
  std::uint32_t column = 0;
  friend bool operator==(const SourcePosition&, const SourcePosition&) = default;
};

// "12:5" -> {12, 5}: two runs of 1 to 6 ASCII digits around the first ':',
// both above 0; anything else gives nothing.
[[nodiscard]] std::optional<SourcePosition> parse_line_column(std::string_view text);

// One safe line out of a failed run's outputs: the first complaint (cut after
// "Parse error"), with the first "--> [l:c]" location appended; lines that
// mention a password or a token are never chosen.
[[nodiscard]] std::string deruvudira_failure_summary(std::string_view out, std::string_view err);

// The first `max_chars` characters of `text`, with every line that mentions a
// password or a token (any letter case) replaced by "[redacted]".
[[nodiscard]] std::string redacted_excerpt(std::string_view text, std::size_t max_chars);

struct DeruvudiraOutput {
  std::string out;
  std::string err;
};

// Time bound and pauses of the runs; tests shorten them.
struct DeruvudiraRunLimits {
  std::chrono::milliseconds run_timeout{std::chrono::seconds(120)};
  // Waits before a retry; empty: a real timer.
  std::function<boost::asio::awaitable<void>(std::chrono::milliseconds)> pause;
};

// Pauses before transient retries 1 to 5, and before the one re-run after an
// authentication refusal.
inline constexpr std::chrono::milliseconds kDeruvudiraRetryPauses[] = {
    std::chrono::milliseconds(250), std::chrono::milliseconds(750), std::chrono::milliseconds(1500),
    std::chrono::milliseconds(3000), std::chrono::milliseconds(5000)};
inline constexpr std::chrono::milliseconds kDeruvudiraAuthRerunPause{250};

// Runs the tool in `project_dir` with `leading` (subcommand and switches),
// then the connection options of `client` and MODULE_ROOT=`module_repo`.
// The child gets a cleared environment: PATH, LANG, TZ, SURREALDB_PASSWORD
// and the proxy bypass. LibError::Db with the texts of the failure table:
// "schema apply requires the selected system authority", "module has no
// DeruvudIra project", "module repo is not UTF-8", "module repo cannot be
// rendered safely", "DeruvudIra is required; install {v} or set
// DERUVUDIRA_BINARY", "module schema requires DeruvudIra {v}", "could not run
// DeruvudIra", "DeruvudIra timed out; inspect the staged target before
// continuing", "DeruvudIra apply failed: {summary}". Destroying the task
// mid-run kills the tool.
[[nodiscard]] boost::asio::awaitable<std::expected<DeruvudiraOutput, error::LibError>> run_deruvudira_sync(
    const DbClient& client, const std::filesystem::path& module_repo, const std::filesystem::path& project_dir,
    std::vector<std::string> leading, DeruvudiraRunLimits limits = {});

// POST /sql with the client's authority; the parsed answer. LibError::Db
// "schema probe requires the selected system authority", "POST /sql failed:
// {}", "SurrealDB /sql returned HTTP {code} {reason}", "SurrealDB /sql
// response was not JSON"; other transport errors unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> run_schema_probe_sql(
    const DbClient& client, std::string_view text);

// run_schema_probe_sql, failing with "SurrealDB statement error(s):\n" and
// the texts of the statements with status "ERR"; the answer as compact JSON.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, error::LibError>> run_schema_sql_checked(
    const DbClient& client, std::string_view text);

}  // namespace kavro::db
