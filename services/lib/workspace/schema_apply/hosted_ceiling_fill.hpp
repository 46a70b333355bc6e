#pragma once
// Occupied git_settings rows before the required-field fence: when the
// schema bounds hosted_slots (and hosted_objects) by a ceiling function, rows
// that are unset or above the ceiling are set to it in one transaction that
// installs the shipped functions and params, relaxes the fields, fills, and
// installs the shipped fields again, keeping an admitted administrator
// ceiling or permission override in force.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"

namespace kavro::schema_apply {

struct ShippedCeilings {
  std::string slot_function;  // each a whole statement ending with ';'
  std::string slot_param;
  std::string slot_field;
  std::string object_function;  // the object three are empty without a hosted_objects field
  std::string object_param;
  std::string object_field;
};

// The six statements from the guard's comment-free statement list of each
// source (in path order); none when the slot field is not declared or does
// not call fn::hosted_slot_ceiling(). LibError::Db texts beginning "occupied
// git_settings hosted_slots" / "... hosted_objects".
[[nodiscard]] std::expected<std::optional<ShippedCeilings>, error::LibError> read_shipped_ceilings(
    const std::filesystem::path& schema_dir);

// The integer after the first RETURN of the shipped slot function.
[[nodiscard]] std::expected<std::int64_t, error::LibError> shipped_ceiling_value(std::string_view statement);

// The admitted administrator definition of fn::hosted_slot_ceiling, checked
// to return a bare integer from 1 through `shipped`.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> admitted_ceiling_function(
    const std::filesystem::path& schema_dir, std::int64_t shipped);
// The slot field statement with an admitted permission override merged in.
[[nodiscard]] std::expected<std::optional<std::string>, error::LibError> admitted_slots_permission(
    const std::filesystem::path& schema_dir, std::string_view slot_field);

[[nodiscard]] std::string hosted_fill_transaction(const ShippedCeilings& shipped,
                                                  std::optional<std::int64_t> old_ceiling,
                                                  const std::optional<std::string>& permission,
                                                  const std::optional<std::string>& admitted_function);

// A count from a statement result: an integer, a one-element array of one,
// or an object with an integer "count".
[[nodiscard]] std::expected<std::int64_t, error::LibError> integer_from_result(const json::Value& result);

// The whole fill: reads, then at most one transaction. `project_dir` is the
// schema project directory the dry run used.
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> fill_hosted_ceilings(
    const db::DbClient& client, const std::filesystem::path& project_dir);

}  // namespace kavro::schema_apply
