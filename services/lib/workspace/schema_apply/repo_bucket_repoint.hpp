#pragma once
// A module root moved or copied to another folder (a local stack's state
// folder copied elsewhere) keeps its database's bucket `repo` on the folder
// it was defined in: the schema tool's ledger hashes the bucket's source as
// written, before the root is filled in, so the sync finds nothing to apply
// and every file function then reaches for a folder the database front may
// no longer open. After the sync, a file bucket `repo` that names another
// folder is pointed at the root being applied, its other clauses kept.

#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// Nothing to do (and no write) when the live database has no bucket `repo`,
// when it is no file bucket or when it names `module_root` already. The
// change is one transaction that refuses a definition changed meanwhile.
// LibError::Db texts begin "repo bucket".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> repoint_repo_bucket(
    const db::DbClient& client, const std::filesystem::path& module_root);

}  // namespace kavro::schema_apply
