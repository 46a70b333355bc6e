#pragma once
// Reading shared by the settings fills and the stranding probe: a whole file
// as UTF-8 text, the .surql files of a tree without following links, the
// first result of a probe statement and the functions it lists, each failure
// as text for the caller's own wording.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply::detail {

// The file's text, or the operating system's message (or the I/O layer's
// not-UTF-8 message).
[[nodiscard]] std::expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

struct TreeReadError {
  std::filesystem::path path;
  std::string message;
};

// Appends every .surql file below `dir` (extension exactly "surql");
// symbolic links are skipped, never followed.
[[nodiscard]] std::expected<void, TreeReadError> collect_surql_tree(const std::filesystem::path& dir,
                                                                    std::vector<std::filesystem::path>& out);

// Every statement of the .surql files below `dir`, files in the guard's path
// order, comments gone: what the guard checked is what a transaction runs.
// Statements carry no trailing semicolon.
[[nodiscard]] std::expected<std::vector<std::string>, TreeReadError> read_schema_statements(
    const std::filesystem::path& dir);

// A probe that failed: the request's display text, or none when the answer
// had another shape.
struct ProbeFailure {
  std::optional<std::string> request_error;
};

// The "result" of the first statement of a non-empty answer whose every
// statement is "OK".
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, ProbeFailure>> first_statement_result(
    const db::DbClient& client, std::string_view text);

// The first statement's "result" object of an INFO probe, or Db "{prefix}:
// live schema info failed[: {request error}]".
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, error::LibError>> live_info_object(
    const db::DbClient& client, std::string_view text, std::string_view prefix);

// Whether the "functions" object of INFO FOR DB lists the function, named
// with or without "fn::" (the engine keys a function by its signature).
[[nodiscard]] bool info_lists_function(const json::Value& functions, std::string_view name);

// The INFO FOR DB object of a database that holds every one of `tables`
// and `functions`; nothing when one is missing (a database of an earlier
// kernel, which a step of the apply leaves as it is). Db "{prefix}: live
// database info has no tables" when the answer has no tables or functions
// object, and live_info_object's failures.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<json::Value>, error::LibError>> live_info_holding(
    const db::DbClient& client, std::string_view prefix, std::vector<std::string_view> tables,
    std::vector<std::string_view> functions);

}  // namespace kavro::schema_apply::detail
