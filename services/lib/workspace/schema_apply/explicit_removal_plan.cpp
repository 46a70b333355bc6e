/*
 * Turns a module's reviewed REMOVE statements into a list of removals for its database. The module
 * is first matched to the client's repository, then the statements, a ledger snapshot and the set
 * of defined entities are read. Each removal is then admitted and either planned, dropped as
 * already gone, or refused. The first refusal ends the whole run, so the caller gets a full plan
 * or an error. Last, removals that a table removal covers are taken out.
 */
#include "schema_apply/explicit_removal_plan.hpp"

#include <algorithm>
#include <set>
#include <string>

#include "schema_apply/kernel_owned.hpp"
#include "schema_apply/ownership.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/reviewed_removes.hpp"
#include "schema_apply/statement_runner.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::LibError;

std::expected<fs::path, LibError> selected_repository_error(const fs::path& path) {
  std::error_code ec;
  // Canonical paths have their links and dots resolved, so two spellings of one directory compare
  // equal later. The path must exist, or this fails.
  auto canonical = fs::canonical(path, ec);
  if (ec) return std::unexpected(schema_refused("cannot resolve selected repository"));
  return canonical;
}

// Whole components are compared, so /a/bc is not within /a/b although the text begins alike. Links
// and ".." are not resolved here; pass canonical paths.
bool path_within(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    // "/a/b/" ends in an empty component. Skipping it lets "/a/b" itself count as within.
    if (o->empty() && std::next(o) == outer.end()) break;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

bool lists_ledger_table(const json::Value& database_info) {
  if (!database_info.is_object()) return false;
  const json::Value* tables = database_info.find("tables");
  return tables && tables->is_object() && tables->find("__entity") != nullptr;
}

asio::awaitable<std::expected<LedgerSnapshot, LibError>> read_ledger_snapshot(const db::DbClient& client) {
  LedgerSnapshot snapshot;
  auto info_query = query_last_result(client, "INFO FOR DB;");
  auto info = co_await std::move(info_query);
  if (!info) co_return std::unexpected(info.error());
  snapshot.database_info = std::move(*info);
  // The ledger is queried only when its table is listed. Otherwise the snapshot keeps its empty
  // array, which the planner reads as nothing recorded.
  if (lists_ledger_table(snapshot.database_info)) {
    auto ledger_query = query_last_result(client, kLedgerQuery);
    auto ledger = co_await std::move(ledger_query);
    if (!ledger) co_return std::unexpected(ledger.error());
    snapshot.ledger = std::move(*ledger);
  }
  co_return snapshot;
}

// Takes two passes because a table removal may stand after the removals it covers. With table
// "note" in the list, the field "title" on "note" is dropped and an index on another table stays.
void drop_covered_by_table_removals(std::vector<PlannedRemoval>& operations) {
  std::set<std::string, std::less<>> tables;
  for (const auto& op : operations) {
    if (op.target.kind == "table") tables.insert(op.target.name);
  }
  std::erase_if(operations, [&](const PlannedRemoval& op) {
    const bool attached =
        op.key.kind == EntityKind::kField || op.key.kind == EntityKind::kIndex || op.key.kind == EntityKind::kEvent;
    return attached && op.key.table && tables.contains(*op.key.table);
  });
}

asio::awaitable<std::expected<RemovalPlan, LibError>> plan_explicit_removals(const db::DbClient& client,
                                                                             const fs::path& module_root) {
  if (client.bearer_only()) co_return std::unexpected(schema_refused("selected system authority required"));
  std::error_code ec;
  if (fs::status(module_root, ec).type() == fs::file_type::not_found || ec) co_return RemovalPlan{};
  auto root = selected_repository_error(module_root);
  if (!root) co_return std::unexpected(root.error());
  const fs::path selected(client.module_root);
  // Without an existing repository path in the client the two roots cannot be compared, and the
  // answer of collect_explicit_removes is returned as it is.
  if (selected.empty() || fs::status(selected, ec).type() == fs::file_type::not_found || ec) {
    co_return collect_explicit_removes(*root);
  }
  auto selected_root = selected_repository_error(selected);
  if (!selected_root) co_return std::unexpected(selected_root.error());
  // The module may be the selected repository or lie below it; a directory above it is a mismatch.
  if (*root != *selected_root && !path_within(*root, *selected_root)) {
    co_return std::unexpected(schema_refused("selected database/repository mismatch"));
  }
  auto project = schema_project_or_refusal(*root);
  if (!project) co_return std::unexpected(project.error());
  const fs::path schema_dir = *project / "database/schema";
  auto removals = read_explicit_removes(schema_dir);
  if (!removals) co_return std::unexpected(removals.error());
  // Returns before the first query, so a module without reviewed removals costs no round trip.
  if (removals->empty()) co_return RemovalPlan{};

  auto snapshot_read = read_ledger_snapshot(client);
  auto snapshot = co_await std::move(snapshot_read);
  if (!snapshot) co_return std::unexpected(snapshot.error());
  DefinedSet defined;
  if (auto ok = read_schema_source_statements(schema_dir, defined); !ok) co_return std::unexpected(ok.error());
  const auto kernel_owned = compiled_kernel_contract();

  RemovalPlan plan;
  plan.ledger = snapshot->ledger;
  std::set<std::string, std::less<>> seen;
  for (const auto& removal : *removals) {
    const std::string identity = removal.identity();
    // An entity removed twice in the sources is planned once.
    if (!seen.insert(identity).second) continue;
    auto key = admit_explicit_removal(removal, defined, kernel_owned);
    if (!key) co_return std::unexpected(key.error());
    auto target = entity_key_text(*key);
    if (!target) co_return std::unexpected(target.error());
    // Counts the ledger rows recorded under this identity. Exactly one leads to the ownership
    // check; none or several lead to the live lookup further down.
    std::size_t recorded = 0;
    if (plan.ledger.is_array()) {
      for (const auto& row : plan.ledger.items()) {
        const json::Value* k = row.is_object() ? row.find("key") : nullptr;
        if (k && k->is_string() && k->as_string() == identity) ++recorded;
      }
    }
    if (recorded == 1) {
      auto rows = check_target_ownership(*target, plan.ledger);
      if (!rows) co_return std::unexpected(rows.error());
      std::string source;
      for (const auto& row : *rows) {
        // Only the row of this identity supplies the source path, which stays empty when that row
        // has no val.
        if (ledger_text(row, "key") != identity) continue;
        const json::Value* val = row.find("val");
        source = val ? std::string(ledger_text(*val, "source_path")) : std::string();
      }
      plan.operations.push_back(PlannedRemoval{*key, *target, std::move(source), {}});
      continue;
    }
    // No single ledger row stands for this entity, so it passes only if it is absent from the live
    // schema. A field, index or event is looked up in its own table's info, any other kind in the
    // database info.
    json::Value live_info = snapshot->database_info;
    if (key->table) {
      const std::string table_text = info_query_for(*key);
      auto table_query = query_last_result(client, table_text);
      auto table_info = co_await std::move(table_query);
      if (!table_info) co_return std::unexpected(table_info.error());
      live_info = std::move(*table_info);
    }
    // A live entity is refused; one already gone falls through and simply adds no operation.
    if (!live_entity_present(*key, live_info).is_null()) {
      co_return std::unexpected(schema_refused_owned("not schema this module applied " + identity));
    }
  }
  drop_covered_by_table_removals(plan.operations);
  co_return plan;
}

}  // namespace kavro::schema_apply
