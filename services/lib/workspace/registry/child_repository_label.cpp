/*
 * Runs one and the same bound update in up to two databases: first through the system client, then
 * through a connection to the parent's own database. Any failure returns at once, so the parent's
 * list is touched only after the registry update has succeeded.
 */
#include "registry/child_repository_label.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "text/utf8.hpp"

namespace kavro::registry {

// The parameter names must match those bound in label_query. The parent condition keeps a child
// that sits under a different parent from being relabelled.
const std::string_view kChildRepositoryLabelStatement =
    "\nUPDATE ONLY type::record('module', $child) SET repository = $repository\n"
    "WHERE parent = type::record('module', $parent);\n";

namespace {

db::QueryBindings label_query(const db::DbClient& client, const module::ModuleId& parent, const module::ModuleId& child,
                              const std::string& label) {
  return db::QueryBindings(client, std::string(kChildRepositoryLabelStatement))
      .bind("child", child.text())
      .bind("parent", parent.text())
      .bind("repository", label);
}

}  // namespace

// The parameters are taken by value so that the coroutine owns them across its suspensions.
boost::asio::awaitable<std::expected<void, error::LibError>> label_child_repository(
    db::DbClient system, config::EnvConfig config, module::ModuleId parent, module::ModuleId child, std::string stage,
    std::string label) {
  // Both updates write this trimmed copy, so the two listings get the same text.
  const std::string trimmed(text::trim_unicode(label));
  if (trimmed.empty()) co_return std::expected<void, error::LibError>();

  auto registry = co_await db::query_statements(label_query(system, parent, child, trimmed));
  if (!registry) {
    co_return std::unexpected(error::LibError::db(
        fmt::format("child repository label could not update the registry listing: {}", registry.error().text())));
  }
  // The registry is the root's own child list.
  if (parent.text() == "root") co_return std::expected<void, error::LibError>();

  auto listing = co_await db::module_system_connection(config, parent.text(), stage);
  if (!listing) {
    co_return std::unexpected(error::LibError::db(
        fmt::format("child repository label could not reach the parent listing: {}", listing.error().text())));
  }
  auto info = co_await db::query_statement(db::QueryBindings(*listing, "INFO FOR DB;"));
  if (!info) co_return std::unexpected(info.error());
  const json::Value* tables = info->is_object() ? info->find("tables") : nullptr;
  // Without a `module` table the parent keeps no child list to label, so the registry update alone
  // counts as success.
  if (tables == nullptr || !tables->is_object() || tables->find("module") == nullptr) {
    co_return std::expected<void, error::LibError>();
  }
  auto written = co_await db::query_statements(label_query(*listing, parent, child, trimmed));
  if (!written) {
    co_return std::unexpected(error::LibError::db(
        fmt::format("child repository label could not update the parent listing: {}", written.error().text())));
  }
  co_return std::expected<void, error::LibError>();
}

}  // namespace kavro::registry
