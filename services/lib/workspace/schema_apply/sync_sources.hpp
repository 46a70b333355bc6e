#pragma once
// What the schema-sync tool is given for a module's schema sources: their
// DEFINE-only copies, except where the apply writes a source anew. In the
// root registry the kernel's account files carry the root's own form of the
// account table (root_account_form.hpp); in every module a file the sync is
// to apply again keeps each record access the database already has as it is
// (access_keep.hpp). The apply stages these texts, and the schema inventory
// reports against the same texts, so both see what the tool will do.

#include <expected>
#include <filesystem>
#include <map>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// Schema source key relative to the schema project ("database/schema/…") -> text.
using SyncSources = std::map<std::string, std::string>;

// The DEFINE-only copies of the schema sources below `project_dir`'s
// database/schema; a source whose copy is blank is left out, as the staged
// copy leaves it out. Refusals: the listing's, "cannot read schema source",
// "schema source is not UTF-8".
[[nodiscard]] std::expected<SyncSources, error::LibError> define_only_sync_sources(
    const std::filesystem::path& project_dir);

// The sources the tool is given otherwise than `sources` holds them, with
// their texts. Reads the schema ledger and asks the database whether each
// access of a file to be applied again is unchanged; writes nothing. Fails
// only when the ledger cannot be read.
[[nodiscard]] boost::asio::awaitable<std::expected<SyncSources, error::LibError>> sync_source_replacements(
    const db::DbClient& client, const SyncSources& sources);

}  // namespace kavro::schema_apply
