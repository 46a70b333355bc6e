/*
 * Runs a removal migration in two calls: the first, without a confirmation, returns the plan and a
 * hash; the second must hand that hash back to have the removals carried out. Each call reloads
 * the file, observes the live targets and looks for an earlier completed run before ownership is
 * checked. The hash covers the file, the database identity and everything observed, so a change
 * between the calls makes the confirmation stale. Removals and the ledger row commit in one
 * transaction, after which the targets are looked up again.
 */
#include "schema_apply/migration_run.hpp"

#include <vector>

#include <fmt/format.h>

#include "crypto/sha256.hpp"
#include "json/writer.hpp"
#include "schema_apply/detail/json_build.hpp"
#include "schema_apply/migration_file.hpp"
#include "schema_apply/ownership.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/removal_script.hpp"
#include "schema_apply/statement_runner.hpp"
#include "text/join.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

using detail::member;
using detail::text;

// What was seen of one target, held at the target's index. A null definition means the target is
// absent; table_metadata is filled only for a table that is present.
struct Observation {
  json::Value definition;
  json::Value table_metadata;
  std::vector<json::Value> owners;
};

// Gives one entry per target in file order, so seen must be at least as long as the targets. The
// plan carries a hash in place of the definition itself; an absent target gets the hash of JSON
// null.
json::Value plan_entries(const LoadedMigration& loaded, const std::vector<Observation>& seen) {
  std::vector<json::Value> entries;
  for (std::size_t i = 0; i < loaded.targets.size(); ++i) {
    const auto& t = loaded.targets[i];
    entries.push_back(json::Value::object(
        {member("definition_hash", text(crypto::sha256_hex(json::write_sorted(seen[i].definition)))),
         member("kind", text(t.kind)), member("name", text(t.name)),
         member("table", t.scope ? text(*t.scope) : json::Value())}));
  }
  return json::Value::array(std::move(entries));
}

}  // namespace

asio::awaitable<std::expected<json::Value, LibError>> apply_schema_migration(const db::DbClient& client,
                                                                             const stdfs::path& module_root,
                                                                             std::string id,
                                                                             std::optional<std::string> confirmation,
                                                                             std::optional<std::string> incarnation) {
  using Result = std::expected<json::Value, LibError>;
  // Everything that can be refused from files alone is refused here, before the first query.
  auto loaded = load_migration(client, module_root, id);
  if (!loaded) co_return std::unexpected(loaded.error());
  // The confirmation binds the canonical root as text; one that is not UTF-8
  // has none, so it is refused before any query.
  std::error_code ec;
  const stdfs::path canonical_root = stdfs::canonical(module_root, ec);
  if (ec || !text::is_valid_utf8(canonical_root.native())) {
    co_return std::unexpected(schema_refused("cannot resolve selected repository"));
  }
  // The identity ties the migration id to the file's exact bytes and to the namespace and
  // database, so even a whitespace edit changes it. Its hash is what the ledger row keeps.
  // Endpoint and repository path are left out and enter only the confirmation.
  const json::Value identity = json::Value::object(
      {member("database", text(client.database)), member("file_hash", text(crypto::sha256_hex(loaded->bytes))),
       member("migration_id", text(id)), member("namespace", text(client.ns))});
  const std::string identity_hash = crypto::sha256_hex(json::write_sorted(identity));

  auto db_query = query_last_result(client, "INFO FOR DB;");
  auto db_info = co_await std::move(db_query);
  if (!db_info) co_return std::unexpected(db_info.error());
  std::vector<Observation> seen(loaded->targets.size());
  bool any_present = false;
  // Removals and targets share their indexes. A key without a table is looked up in the one INFO
  // FOR DB answer; a key with a table gets a query of its own.
  for (std::size_t i = 0; i < loaded->targets.size(); ++i) {
    const auto& key = loaded->migration.remove[i];
    json::Value answer = *db_info;
    if (key.table) {
      const std::string table_text = info_query_for(key);
      auto table_query = query_last_result(client, table_text);
      auto table_info = co_await std::move(table_query);
      if (!table_info) co_return std::unexpected(table_info.error());
      answer = std::move(*table_info);
    }
    seen[i].definition = live_entity_present(key, answer);
    if (!seen[i].definition.is_null()) any_present = true;
    // Removing a table also takes what is defined on it, so its INFO FOR TABLE answer is recorded
    // as well. A field added to the table after the plan was shown then changes the confirmation
    // hash.
    if (key.kind == EntityKind::kTable && !seen[i].definition.is_null()) {
      const std::string children_text = fmt::format("INFO FOR TABLE {};", angle_quoted(key.name));
      auto children_query = query_last_result(client, children_text);
      auto children = co_await std::move(children_query);
      if (!children) co_return std::unexpected(children.error());
      seen[i].table_metadata = std::move(*children);
    }
  }

  // The ledger table is created by the first migration that runs, so it is queried only when INFO
  // FOR DB lists it.
  const json::Value* tables = db_info->is_object() ? db_info->find("tables") : nullptr;
  if (tables && tables->is_object() && tables->find(kMigrationLedgerTable)) {
    const std::string recorded_text =
        fmt::format("SELECT * FROM {} WHERE migration = {};", kMigrationLedgerTable, json_string_literal(id));
    auto recorded_query = query_last_result(client, recorded_text);
    auto recorded = co_await std::move(recorded_query);
    if (!recorded) co_return std::unexpected(recorded.error());
    if (recorded->is_array() && !recorded->items().empty()) {
      const auto& rows = recorded->items();
      // A replay needs exactly one row whose hash equals the current identity. Several rows, a
      // missing hash or an edited file under the same id all end in the refusal.
      const json::Value* hash = rows.size() == 1 && rows[0].is_object() ? rows[0].find("identity_hash") : nullptr;
      if (!hash || !hash->is_string() || hash->as_string() != identity_hash) {
        co_return std::unexpected(schema_refused("applied migration content/target changed"));
      }
      // A finished migration is not run a second time: if a target is back, the call is refused
      // instead of removing it again. Otherwise it succeeds without writing, and a confirmation
      // passed in is not compared.
      if (any_present) co_return std::unexpected(schema_refused("completed migration target has reappeared"));
      co_return Result(json::Value::object({member("applied", json::Value::boolean(true)),
                                            member("identity_hash", text(identity_hash)), member("migration", text(id)),
                                            member("replayed", json::Value::boolean(true))}));
    }
  }

  auto ledger_query = query_last_result(client, kLedgerQuery);
  auto ledger = co_await std::move(ledger_query);
  if (!ledger) co_return std::unexpected(ledger.error());
  // Ownership is checked only after the replay test, so a completed migration returns without
  // reading this ledger.
  for (std::size_t i = 0; i < loaded->targets.size(); ++i) {
    auto owners = check_target_ownership(loaded->targets[i], *ledger);
    if (!owners) co_return std::unexpected(owners.error());
    seen[i].owners = std::move(*owners);
  }

  std::vector<json::Value> definitions, ownership, metadata;
  // The arrays keep target order, which makes the position of each observation part of the hash.
  for (const auto& o : seen) {
    definitions.push_back(o.definition);
    ownership.push_back(json::Value::array(o.owners));
    metadata.push_back(o.table_metadata);
  }
  // Adds to the identity what may differ between planning and applying: endpoint, repository root,
  // incarnation, live definitions, owners and table metadata. If a field's definition is altered
  // after the plan, the second call computes another hash and the old confirmation no longer
  // matches.
  const json::Value material = json::Value::object(
      {member("definitions", json::Value::array(std::move(definitions))), member("endpoint", text(client.endpoint)),
       member("identity", identity), member("incarnation", incarnation ? text(*incarnation) : json::Value()),
       member("ownership", json::Value::array(std::move(ownership))), member("repo", text(canonical_root.native())),
       member("table_metadata", json::Value::array(std::move(metadata)))});
  const std::string computed = crypto::sha256_hex(json::write_sorted(material));
  json::Value entries = plan_entries(*loaded, seen);

  // Planning ends here with nothing written; the returned confirmation is the value to pass to the
  // next call.
  if (!confirmation) {
    co_return Result(
        json::Value::object({member("applied", json::Value::boolean(false)), member("confirmation", text(computed)),
                             member("migration", text(id)), member("remove", std::move(entries))}));
  }
  if (*confirmation != computed) {
    co_return std::unexpected(schema_refused("confirmation does not match current file/target state"));
  }
  // The queries above take time, so the file is loaded once more. This repeats the path and
  // declaration checks, and the byte comparison makes sure that the content confirmed is the
  // content applied.
  auto again = load_migration(client, module_root, id);
  if (!again) co_return std::unexpected(again.error());
  if (again->bytes != loaded->bytes) co_return std::unexpected(schema_refused("migration changed during confirmation"));

  std::string script = "BEGIN TRANSACTION;\n";
  // The names of the operations are collected in script order, starting with the transaction's
  // begin, so that a failure message can list them.
  std::vector<std::string> names{"begin"};
  for (std::size_t i = 0; i < loaded->targets.size(); ++i) {
    // The script is built from the same observations that went into the hash. A refusal for one
    // target returns before anything has been sent.
    if (auto ok = append_removal_script(script, names, i, loaded->migration.remove[i], loaded->targets[i],
                                        seen[i].definition, seen[i].table_metadata, seen[i].owners, {});
        !ok) {
      co_return std::unexpected(ok.error());
    }
  }
  // The ledger row is created inside the same transaction as the removals, so neither is kept
  // without the other. The unique index on migration stops a second row for the same id, for
  // instance from two runs at once. Doubled braces are fmt's escape for the literal braces of the
  // record.
  script += fmt::format(
      "DEFINE TABLE IF NOT EXISTS {0} SCHEMALESS PERMISSIONS NONE;\n"
      "DEFINE INDEX IF NOT EXISTS migration_unique ON TABLE {0} FIELDS migration UNIQUE;\n"
      "CREATE {0} CONTENT {{migration:{1},identity_hash:{2},confirmation:{3},applied_at:time::now()}};\n"
      "COMMIT TRANSACTION;",
      kMigrationLedgerTable, json_string_literal(id), json_string_literal(identity_hash),
      json_string_literal(computed));
  auto run = run_migration_statements(client, script);
  auto ran = co_await std::move(run);
  if (!ran) {
    co_return std::unexpected(
        LibError::db(fmt::format("schema_migration: migration {} failed; ordered operations: {}; {}", id,
                                 text::join(names, ", "), ran.error().text())));
  }
  // Absence is confirmed with new queries, because the earlier answers predate the commit. A
  // refusal here does not undo the removals: the transaction is already committed and its ledger
  // row exists.
  for (const auto& key : loaded->migration.remove) {
    const std::string after_text = info_query_for(key);
    auto after_query = query_last_result(client, after_text);
    auto after = co_await std::move(after_query);
    if (!after) co_return std::unexpected(after.error());
    if (!live_entity_present(key, *after).is_null()) {
      co_return std::unexpected(schema_refused("committed result did not satisfy absence postcondition"));
    }
  }
  co_return Result(
      json::Value::object({member("applied", json::Value::boolean(true)), member("confirmation", text(computed)),
                           member("identity_hash", text(identity_hash)), member("migration", text(id)),
                           member("remove", std::move(entries)), member("replayed", json::Value::boolean(false))}));
}

}  // namespace kavro::schema_apply
