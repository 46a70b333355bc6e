#pragma once
// The administrator override layer: the files of a module's database/admin
// folder that restate a managed function or event, or the permissions of a
// shipped table or field, are put onto the module database after the schema
// sync. Every statement is planned first (an unreadable file, or one whose
// shipped definition is gone, halts before anything is written); then they
// run one by one as the system authority until the database refuses one.

#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// Success without a database request when there is no override file. The
// guard's own halt comes back as SchemaHalt; the other failures are Db texts:
// "module layout is mixed: {}", "module layout is incomplete: {}", "module
// schema path is not UTF-8", "static schema guards refused: {}", "Schema
// apply halted: an admin override in {} could not be read.", the orphan halt,
// and "Schema apply halted: an admin override in {} was refused. The file
// stays in database/admin/." (after a line on standard error).
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> apply_admin_layer(
    const db::DbClient& client, const std::filesystem::path& module_root);

}  // namespace kavro::schema_apply
