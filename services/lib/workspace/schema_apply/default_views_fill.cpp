/*
 * Gives a database its default views at most once, after a look at the live schema shows that the
 * tables and the function needed are there. The mark is created in the same transaction as the
 * views, so a failed run leaves neither and a later apply tries again. When either view already
 * exists, only the mark is written.
 */
#include "schema_apply/default_views_fill.hpp"

#include <string_view>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/detail/source_read.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
using error::LibError;

namespace {

constexpr std::string_view kViewsPrefix = "default views";

// Read as the transaction starts, before it writes anything: a lookup by
// record id sees what earlier transactions wrote.
constexpr std::string_view kViewsFill = R"surql(BEGIN TRANSACTION;
IF !record::exists(module_mark:default_views_completed) {
    IF !record::exists(view:links) AND !record::exists(view:files) {
        fn::ensure_default_views();
    };
    CREATE module_mark:default_views_completed RETURN NONE;
};
COMMIT TRANSACTION;
)surql";

}  // namespace

asio::awaitable<std::expected<void, LibError>> fill_default_views(const db::DbClient& client) {
  using Done = std::expected<void, LibError>;
  auto probe =
      detail::live_info_holding(client, kViewsPrefix, {"user", "view", "module_mark"}, {"ensure_default_views"});
  auto held = co_await std::move(probe);
  if (!held) co_return std::unexpected(held.error());
  // An empty optional is a success, not an error: the fill is not sent at all.
  if (!*held) co_return Done{};
  auto fill = db::run_schema_sql_checked(client, kViewsFill);
  auto done = co_await std::move(fill);
  if (!done) co_return std::unexpected(LibError::db(fmt::format("{}: {}", kViewsPrefix, done.error().text())));
  co_return Done{};
}

}  // namespace kavro::schema_apply
