#pragma once
// A module's default saved views are made when its first administrator is
// created, which a root placed before the administrator's event could see
// that account missed for good. Once per module, an apply gives a module
// that has an administrator and neither default view both of them; after
// that, a view an administrator deletes comes back only as the kernel says
// (at the next promotion or first administrator).

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "db/db_client.hpp"
#include "error/lib_error.hpp"

namespace kavro::schema_apply {

// Nothing to do (and no write) when the live database lacks the account,
// view or mark tables or fn::ensure_default_views; a second apply finds the
// mark and writes nothing. LibError::Db texts begin "default views".
[[nodiscard]] boost::asio::awaitable<std::expected<void, error::LibError>> fill_default_views(
    const db::DbClient& client);

}  // namespace kavro::schema_apply
