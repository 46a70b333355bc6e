#pragma once
// A module bucket defined before keys kept their case wrote every README the
// system made in lower case: each person's users/<key>/readme.md and
// users/<key>/cortex/readme.md, and the readme.md of every Cortex a fork
// started elsewhere (its text opens with front matter holding a cortex:
// line). Nothing that reads the module looks for those names. Once the sync
// has the bucket keep keys as written, the apply gives each its name, once
// per module:
// - a readme.md alone becomes README.md, its text as it is;
// - beside a README.md it is removed when it holds that file's text or the
//   Cortex template's untouched, and otherwise it stays, with a note on
//   standard error naming both, so nothing a person wrote is lost.
// The Cortexes outside homes are found through their projected rows.

#include <expected>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// Nothing to do (and no write) when the live database lacks the account,
// projection or module mark tables or fn::cortex_template, or has marked the
// module done. A folder that cannot be opened or changed is a note on
// standard error and leaves the module unmarked, so a later apply tries
// again; the apply goes on. LibError::Db texts begin "README names".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> name_lower_cased_readmes(
    const db::DbClient& client, const std::filesystem::path& module_root);

}  // namespace kavro::schema_apply
