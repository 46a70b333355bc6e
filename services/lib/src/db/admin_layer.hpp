#pragma once
// The administrator override layer: the files of a module's database/admin
// folder that restate a managed function or event, or the permissions of a
// shipped table or field, are put onto the module database after the schema
// sync. Every statement is planned first (an unreadable file, or one whose
// shipped definition is gone, halts before anything is written); then they
// run one by one as the system authority until the database refuses one.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_guard {
struct AdminOverride;
}

namespace kavro::db {

// A module's schema-tool project directory, or the layout's complaint.
struct ProjectLayoutError {
  enum class Kind { kMixed, kIncomplete };
  Kind kind = Kind::kIncomplete;
  std::string text;
};

// root/system for a declared module; the root itself when the layout is
// incomplete but root/database/deruvudira.toml is a regular file.
[[nodiscard]] std::expected<std::filesystem::path, ProjectLayoutError> schema_project_dir(
    const std::filesystem::path& module_root);

// The statement to run for one override: its own statement (a function or
// event replaced whole) or its permissions merged onto the last shipped text.
// LibError::Db "Schema apply halted: an admin override in {file} names
// {object} and the shipped definition is gone." when nothing is shipped.
[[nodiscard]] std::expected<std::string, error::LibError> admin_override_orphan_halt(
    std::string_view file, const schema_guard::AdminOverride& item, const std::vector<std::string>& shipped);

// Success without a database request when there is no override file. The
// guard's own halt comes back as SchemaHalt; the other failures are Db texts:
// "module layout is mixed: {}", "module layout is incomplete: {}", "module
// schema path is not UTF-8", "static schema guards refused: {}", "Schema
// apply halted: an admin override in {} could not be read.", the orphan halt,
// and "Schema apply halted: an admin override in {} was refused. The file
// stays in database/admin/." (after a line on standard error).
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> apply_admin_layer(
    const DbClient& client, const std::filesystem::path& module_root);

}  // namespace kavro::db
