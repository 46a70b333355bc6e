#pragma once
// A child module's registry row, from its reservation (disabled, under its
// parent, with the release it was placed from) to its activation: what the
// placement asks the registry to hold, the one transaction that reserves it,
// and the two reads every later step trusts. The row is always judged by
// reading it back, whatever a transaction reported.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/db_client.hpp"
#include "deployment/module_manifest.hpp"
#include "deployment/release_descriptor.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"

namespace kavro::module_substrate {

using module::ModuleId;
using module::ModuleRef;

// One `module` row as the child reads select it.
struct ChildModuleRow {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> key;
  std::string incarnation;
  std::optional<std::string> parent;
  std::optional<std::string> parent_incarnation;
  bool enabled = false;
  std::string initial_release;
};

// What one placement asks the registry to hold for a child.
struct ChildReservation {
  ModuleId id;
  std::string release;
  std::vector<deployment::ModuleDependency> dependencies;  // sorted by identity
  std::optional<std::string> name;
  std::optional<std::string> key;
  std::optional<ModuleId> parent;
};

// A row that matched its reservation.
struct CheckedChildRow {
  ModuleRef module;
  std::string release;
  std::vector<deployment::ModuleDependency> dependencies;
  std::optional<ModuleRef> parent;
};

extern const std::string_view kChildRowStatement;
extern const std::string_view kReserveChildStatement;

// An object (unlisted members ignored) or the array of the eight values.
// LibError::Json with the decoder's message.
[[nodiscard]] std::expected<ChildModuleRow, error::LibError> decode_child_module_row(const json::Value& value);

// Sorted by identity (bytes, stable). Db with the InvalidAddress text of a
// bad identity, or "initial module dependencies must be unique and may not
// name self".
[[nodiscard]] std::expected<ChildReservation, error::LibError> parse_initial_dependencies(
    ModuleId child, ModuleId parent, std::string release, std::vector<deployment::ModuleDependency> dependencies);

// The row held against the reservation field by field; the first difference
// fails with its own Db text (see the .cpp for the order).
[[nodiscard]] std::expected<CheckedChildRow, error::LibError> child_selection_check(ChildModuleRow row,
                                                                                    const ChildReservation& reservation,
                                                                                    const ModuleId& parent);

// Identity, release id, parent and dependencies (in order) all equal.
[[nodiscard]] bool child_row_matches_placement(const CheckedChildRow& staged,
                                               const deployment::ReleaseDescriptor& descriptor);

// Null gives none; an enabled row fails with "submodule `{}` already exists
// in the registry".
[[nodiscard]] std::expected<std::optional<CheckedChildRow>, error::LibError> check_reserved_child_row(
    const json::Value& value, const ChildReservation& reservation);
[[nodiscard]] std::expected<std::optional<CheckedChildRow>, error::LibError> check_activated_child_row(
    const json::Value& value, const CheckedChildRow& staged);

// One request each; the query's failure passes through unchanged.
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<CheckedChildRow>, error::LibError>>
read_reserved_child_row(const db::DbClient& system, const ChildReservation& reservation);
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<CheckedChildRow>, error::LibError>>
read_activated_child_row(const db::DbClient& system, const CheckedChildRow& staged);

// Writes the disabled row in one transaction (parent present and enabled,
// id free), or with `resume` accepts a matching reserved row. Refuses a
// client without stored credentials, a reservation without parent and the
// id "root" before any request.
[[nodiscard]] boost::asio::awaitable<std::expected<CheckedChildRow, error::LibError>> reserve_child_module(
    const db::DbClient& system, ChildReservation reservation, bool resume);

}  // namespace kavro::module_substrate
