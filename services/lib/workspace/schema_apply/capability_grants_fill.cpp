#include "schema_apply/capability_grants_fill.hpp"

#include <iostream>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/detail/source_read.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
using error::LibError;

namespace {

constexpr std::string_view kPrefix = "default capability grants";
constexpr std::string_view kDeclarationProbe = "RETURN fn::capability_declaration_visible();";

// The module mark records that the accounts of the earlier kernel were
// sorted once; later applies only give what is missing. The accounts are
// named before the loop (a FOR over a subquery that finds nothing fails on
// this engine) and the marks are read by a scan, which sees the ones written
// earlier in the transaction where a lookup by record id does not.
constexpr std::string_view kFill = R"surql(BEGIN TRANSACTION;
IF !record::exists(module_mark:capability_grants_marked) {
    LET $given = SELECT VALUE user FROM capability_grant_given;
    LET $unmarked = SELECT VALUE id FROM user WHERE id NOTINSIDE $given;
    FOR $user IN $unmarked {
        IF array::len(SELECT VALUE id FROM access_grant WHERE user = $user
                AND path_prefix IN ['system/tools/', 'system/techniques/', 'system/heartbeats/', 'system/packs/'] LIMIT 1) > 0 {
            CREATE type::record('capability_grant_given', record::id($user)) SET user = $user RETURN NONE;
        };
    };
    CREATE module_mark:capability_grants_marked RETURN NONE;
};
LET $done = fn::grant_capability_paths_missing();
COMMIT TRANSACTION;
)surql";

// The text of the first statement of `answer` the database refused.
std::optional<std::string> declaration_probe_refusal(const json::Value& answer) {
  if (!answer.is_array() || answer.items().empty()) return std::string("no statement result");
  for (const auto& statement : answer.items()) {
    const json::Value* status = statement.is_object() ? statement.find("status") : nullptr;
    if (status != nullptr && status->is_string() && status->as_string() == "OK") continue;
    const json::Value* result = statement.is_object() ? statement.find("result") : nullptr;
    return result != nullptr && result->is_string() ? result->as_string() : std::string("statement failed");
  }
  return std::nullopt;
}

}  // namespace

asio::awaitable<std::expected<void, LibError>> fill_default_capability_grants(const db::DbClient& client) {
  using Done = std::expected<void, LibError>;
  auto probe =
      detail::live_info_holding(client, kPrefix, {"user", "access_grant", "capability_grant_given", "module_mark"},
                                {"grant_capability_paths_missing"});
  auto info = co_await std::move(probe);
  if (!info) co_return std::unexpected(info.error());
  if (!*info) co_return Done{};
  const json::Value* functions = (*info)->find("functions");
  // The declaration is looked for through the module's file bucket, which a
  // front that may not open the folder answers with an error. The accounts
  // then wait for their defaults (a later apply, or the projection of the
  // declaration, gives them) rather than the module for its start.
  if (detail::info_lists_function(*functions, "capability_declaration_visible")) {
    auto looking = db::run_schema_probe_sql(client, kDeclarationProbe);
    auto looked = co_await std::move(looking);
    if (!looked) co_return std::unexpected(LibError::db(fmt::format("{}: {}", kPrefix, looked.error().text())));
    if (auto refused = declaration_probe_refusal(*looked)) {
      std::cerr << kPrefix << ": not given yet, the module's declaration cannot be looked for (" << *refused
                << "); accounts get them once the module's files are readable\n";
      co_return Done{};
    }
  }
  auto fill = db::run_schema_sql_checked(client, kFill);
  auto done = co_await std::move(fill);
  if (!done) co_return std::unexpected(LibError::db(fmt::format("{}: {}", kPrefix, done.error().text())));
  co_return Done{};
}

}  // namespace kavro::schema_apply
