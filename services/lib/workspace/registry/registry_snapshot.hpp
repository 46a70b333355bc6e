#pragma once
// The module registry (tables `module` and `module_grant` of the system
// database) read in one request into an immutable snapshot. Chain and
// admission decisions are made on a snapshot (module_chain.hpp,
// admission_route.hpp); nothing here caches one.

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"

namespace kavro::registry {

using module::ModuleId;
using module::ModuleIncarnation;
using module::ModuleRef;

struct RegistryModuleEntry {
  ModuleRef module;                 // the row's id and current incarnation
  std::string key;                  // a module address: the segment under its parent
  std::optional<ModuleRef> parent;  // the parent lifetime the row names
  bool enabled = false;
  bool operator==(const RegistryModuleEntry&) const = default;
};

// Lets callers whose home module is `grantee` into `target`.
struct RegistryGrantEntry {
  ModuleRef issuer;
  ModuleRef grantee;
  ModuleRef target;
  bool enabled = false;
  bool operator==(const RegistryGrantEntry&) const = default;
};

// Every id passes parse_stored_module_id, every key parse_module_address,
// every incarnation is canonical; whether parents and grant modules exist,
// whether the root exists and whether parents form a cycle is left to the
// chain walk.
struct RegistrySnapshot {
  ModuleId root;                                    // as the reader was given it
  std::map<ModuleId, RegistryModuleEntry> modules;  // ascending id bytes
  std::vector<RegistryGrantEntry> grants;           // row order
};

// The one statement that reads both tables.
extern const std::string_view kRegistryRowsQuery;

// Runs kRegistryRowsQuery on `system` and decodes the answer. The query's
// LibError is returned unchanged; no retry here (admission retries).
[[nodiscard]] boost::asio::awaitable<std::expected<RegistrySnapshot, error::LibError>> read_registry_rows(
    ModuleId root, const db::DbClient& system);

// All or nothing, except that a module row or a grant naming a module whose
// id no module address can carry (a number, a blank, a letter outside ASCII)
// is left out, and so is a module row whose parent is such a module; the
// first time in a process a warning names it. LibError::Json ("missing field `x`", "duplicate field
// `x`", wrong JSON types) when the value is not {modules, grants}; LibError::Db
// from parse_module_record_ref, "module `{id}` has an incomplete parent
// lifetime reference", or the InvalidAddress text of a bad key. A later row
// with the same id replaces an earlier one.
[[nodiscard]] std::expected<RegistrySnapshot, error::LibError> decode_registry_rows(ModuleId root,
                                                                                    const json::Value& value);

// A record id text "module:<id>" (the id possibly quoted with backticks or
// with U+27E8/U+27E9; parse_stored_module_id's form, so an id with ASCII
// upper-case letters stored before ids were checked where they are made is
// read) and an incarnation in any standard UUID form. LibError::Db
// "{label} must be a module record id, got `{text}`", "{label} contains an
// invalid module id: {InvalidAddress text}" or "{label} has an invalid
// incarnation: invalid module incarnation `{incarnation}`".
[[nodiscard]] std::expected<ModuleRef, error::LibError> parse_module_record_ref(std::string_view record_id,
                                                                                std::string_view incarnation,
                                                                                std::string_view label);

// A UUID in the 32-digit, hyphenated, braced or urn:uuid: form (hex digits of
// either case), rendered as 36 lower-case hyphenated characters; nothing
// otherwise. The text is not trimmed.
[[nodiscard]] std::optional<std::string> canonical_uuid(std::string_view text);

}  // namespace kavro::registry
