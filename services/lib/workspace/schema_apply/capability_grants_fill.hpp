#pragma once
// An account's default capability grants are given once the module's
// declaration is visible to the database, which an account made at the wrong
// moment (a moved root, a bucket that answers for another folder) missed for
// good before accounts were marked as having had them. After the sync, every
// account that has not had its defaults gets them. On the first apply that
// brings the marks, an unmarked account that already holds a row on one of
// the four capability prefixes counts as having had them, so an
// administrator's earlier removal of one stays removed; one that holds none
// gets all four.

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// A second apply finds nothing to give. Nothing to do (and no
// write) when the live database lacks the account, grant, mark or module mark
// tables or fn::grant_capability_paths_missing. When the database refuses
// the look-up of the module's declaration (a bucket on a folder the front may
// not open), nothing is given, a note goes to standard error and the apply
// goes on; a later apply gives them. LibError::Db texts begin "default
// capability grants".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> fill_default_capability_grants(
    const db::DbClient& client);

}  // namespace kavro::schema_apply
