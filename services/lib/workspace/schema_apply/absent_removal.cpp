/*
 * Finds schema objects whose recorded source file is gone from the repository, and removes them
 * from the database. plan_absent_removals puts each ledger row through absent_removal_candidate,
 * holds back retired tables that still have rows, and sorts the rest; remove_absent_entities then
 * works through such a list in batches, each one transaction followed by a check of its result. A
 * row that fails a test is left alone, while a failed read stops the work. The plan carries the
 * ledger too, because removal checks ownership against it.
 */
#include "schema_apply/absent_removal.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "pack/pack_lock_prefixes.hpp"
#include "schema_apply/admin_layer.hpp"
#include "schema_apply/explicit_removal_plan.hpp"
#include "schema_apply/kernel_owned.hpp"
#include "schema_apply/ownership.hpp"
#include "schema_apply/refusal.hpp"
#include "schema_apply/removal_script.hpp"
#include "schema_apply/reviewed_removes.hpp"
#include "schema_apply/statement_runner.hpp"
#include "text/join.hpp"
#include "text/plain_segments.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// A ledger row of a kind outside this list is never planned for removal.
constexpr std::string_view kKindWords[] = {"table", "field", "index", "event", "function", "param", "access"};

// Begins "database/schema/", ends ".surql", no backslash, plain parts only.
bool names_schema_source(std::string_view path) {
  return path.starts_with("database/schema/") && path.ends_with(".surql") &&
         path.find('\\') == std::string_view::npos && text::has_plain_segments(path);
}

bool in_installed_extension(std::string_view path, const std::vector<std::string>& prefixes) {
  constexpr std::string_view kArea = "database/schema/900_extension/";
  if (!path.starts_with(kArea)) return false;
  const auto rest = path.substr(kArea.size());
  // The added slash makes the prefix match whole folder names: prefix "maps" covers "maps/a.surql"
  // but not "maps_old/a.surql".
  return std::ranges::any_of(prefixes, [&](const std::string& p) { return rest.starts_with(p + "/"); });
}

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value();
}

}  // namespace

// Walks down from `base` one part at a time and answers true at the first part that does not
// exist, so a missing parent folder also proves the file absent. False means "not proven absent",
// which keeps the object.
std::expected<bool, LibError> source_path_absent(const stdfs::path& base, std::string_view relative) {
  stdfs::path reached = base;
  for (const auto& part : stdfs::path(relative)) {
    // A rooted, dotted or empty part could lead out of `base` or back over it, so such a path
    // proves nothing.
    if (part.has_root_path() || part == "." || part == ".." || part.empty()) return false;
    reached /= part;
    std::error_code ec;
    // Links are not followed: a link counts as present even when its target is gone.
    const auto status = stdfs::symlink_status(reached, ec);
    // Tested before `ec`, because a missing path may set the error code as well and would then be
    // reported as a failed inspection.
    if (status.type() == stdfs::file_type::not_found) return true;
    if (ec) return std::unexpected(schema_refused("cannot inspect schema source"));
    // A file, or a link in the middle of the path, ends the walk as present; only real directories
    // are entered.
    if (status.type() != stdfs::file_type::directory) return false;
  }
  return false;
}

// An empty result means the object stays. The tests on the row's own text come first, and the only
// error comes from the disk lookup, so a malformed row cannot fail the whole plan.
std::expected<std::optional<PlannedRemoval>, LibError> absent_removal_candidate(
    const json::Value& row, const stdfs::path& project_dir, const DefinedSet& defined, const DefinedSet& kernel_owned,
    const std::vector<std::string>& bound_prefixes) {
  using Out = std::optional<PlannedRemoval>;
  if (ledger_text(row, "ns") != "schema") return Out{};
  const std::string_view key = ledger_text(row, "key");
  const auto first = key.find(':');
  if (first == std::string_view::npos) return Out{};
  // The key is split at its first two colons only. "field:user:email" gives kind field, scope user
  // and name email; "function::fn::total" gives an empty scope and the name "fn::total", whose own
  // colons survive.
  const auto second = key.find(':', first + 1);
  if (second == std::string_view::npos) return Out{};
  const std::string kind(key.substr(0, first));
  const std::string scope_text(key.substr(first + 1, second - first - 1));
  const std::string name(key.substr(second + 1));
  if (name.empty() || std::ranges::find(kKindWords, kind) == std::end(kKindWords)) return Out{};
  const std::optional<std::string> scope = scope_text.empty() ? std::nullopt : std::optional(scope_text);

  const json::Value* val = row.find("val");
  if (!val || !val->is_object()) return Out{};
  const json::Value* path = val->find("source_path");
  if (!path || !path->is_string()) return Out{};
  const std::string& source = path->as_string();
  if (in_installed_extension(source, bound_prefixes)) return Out{};
  if (!names_schema_source(source)) return Out{};
  // Both hashes must be well formed; a row without them is too weak a record to remove an object
  // on.
  if (!is_lower_hex64(ledger_text(*val, "file_hash")) || !is_lower_hex64(ledger_text(*val, "statement_hash"))) {
    return Out{};
  }
  auto absent = source_path_absent(project_dir, source);
  if (!absent) return std::unexpected(absent.error());
  if (!*absent) return Out{};
  if (is_internal_entity(name, scope)) return Out{};
  if (kernel_owned.contains(DefinedEntity{kind, name, scope})) return Out{};
  // An object whose statement has moved to another source file is still defined, so the loss of
  // its old file does not remove it.
  if (is_defined_by(kind, name, scope, defined)) return Out{};
  auto entity = entity_key_of_object(kind, name, scope);
  if (!entity) return Out{};
  return PlannedRemoval{*entity, CanonicalEntityKey{kind, name, scope}, source, {}};
}

// True when the operation leaves the given tables untouched. With "audit" in the set, removing
// table audit or a field scoped to audit gives false, while removing a function or a field of
// another table gives true.
bool schema_object_table_check(const std::set<std::string, std::less<>>& tables, const PlannedRemoval& operation) {
  const auto& t = operation.target;
  if (t.kind == "table") return !tables.contains(t.name);
  if (t.kind == "field" || t.kind == "index" || t.kind == "event") return !(t.scope && tables.contains(*t.scope));
  return true;
}

std::optional<std::uint64_t> census_count(const json::Value& answer) {
  // A count is read, never assumed: an empty answer proves nothing about
  // the table (the engine answers an empty table's GROUP ALL count with 0).
  if (!answer.is_array() || answer.items().empty()) return std::nullopt;
  const json::Value& first = answer.items().front();
  // An item that is no object or has no count gives no number, and the caller refuses on that
  // instead of reading it as zero.
  const json::Value* count = first.is_object() ? first.find("count") : nullptr;
  if (!count) return std::nullopt;
  return count->as_u64();
}

void sort_for_removal(std::vector<PlannedRemoval>& operations) {
  // The sort is stable, so operations that rank equal keep their ledger order and the same ledger
  // gives the same plan.
  std::ranges::stable_sort(operations, [](const PlannedRemoval& a, const PlannedRemoval& b) {
    return entity_removal_order(a.target, b.target) < 0;
  });
}

asio::awaitable<std::expected<RemovalPlan, LibError>> plan_absent_removals(const stdfs::path& module_root,
                                                                           const db::DbClient& client) {
  if (client.bearer_only()) co_return std::unexpected(schema_refused("selected system authority required"));
  auto root = selected_repository_error(module_root);
  if (!root) co_return std::unexpected(root.error());
  auto selected = selected_repository_error(stdfs::path(client.module_root));
  if (!selected) co_return std::unexpected(selected.error());
  // Both roots went through the same resolution, so they can be compared directly. A mismatch
  // would judge one repository's files against another module's database.
  if (*root != *selected) {
    co_return std::unexpected(schema_refused("selected database/repository mismatch"));
  }
  auto prefixes = pack::read_pack_lock_prefixes(*root);
  if (!prefixes) co_return std::unexpected(LibError::db(prefixes.error()));
  auto project = schema_project_or_refusal(*root);
  if (!project) co_return std::unexpected(project.error());

  auto info_query = query_last_result(client, "INFO FOR DB;");
  auto info = co_await std::move(info_query);
  if (!info) co_return std::unexpected(info.error());
  // Without a ledger table no object can be tied to a source file, so there is nothing to remove.
  if (!lists_ledger_table(*info)) co_return RemovalPlan{};
  DefinedSet defined;
  if (auto ok = read_schema_source_statements(*project / "database/schema", defined); !ok) {
    co_return std::unexpected(ok.error());
  }
  auto ledger_query = query_last_result(client, kLedgerQuery);
  auto ledger = co_await std::move(ledger_query);
  if (!ledger) co_return std::unexpected(ledger.error());
  const auto kernel_owned = compiled_kernel_contract();

  RemovalPlan plan;
  plan.ledger = std::move(*ledger);
  if (plan.ledger.is_array()) {
    for (const auto& row : plan.ledger.items()) {
      auto candidate = absent_removal_candidate(row, *project, defined, kernel_owned, *prefixes);
      if (!candidate) co_return std::unexpected(candidate.error());
      // The outer star opens the expected and the inner one the optional; a row that yields no
      // operation is skipped.
      if (*candidate) plan.operations.push_back(std::move(**candidate));
    }
  }

  std::set<std::string, std::less<>> occupied;
  for (const std::string_view table : kRetiredAudienceTables) {
    const bool planned = std::ranges::any_of(plan.operations, [&](const PlannedRemoval& op) {
      return op.target.kind == "table" && op.target.name == table;
    });
    // Only tables the plan would drop are counted, so an unreadable table outside the plan cannot
    // block it.
    if (!planned) continue;
    const std::string census_text = fmt::format("SELECT count() FROM {} GROUP ALL;", angle_quoted(table));
    auto census_query = query_last_result(client, census_text);
    auto census = co_await std::move(census_query);
    const auto count = census ? census_count(*census) : std::nullopt;
    // One unreadable count refuses the whole plan, since dropping the table might destroy rows
    // nobody knew were there.
    if (!count)
      co_return std::unexpected(
          schema_refused_owned(fmt::format("retired audience census is unreadable for {}", table)));
    if (*count > 0) occupied.emplace(table);
  }
  if (!occupied.empty()) {
    // An occupied table keeps its fields, indexes and events as well, so its rows do not lose part
    // of their definition.
    std::erase_if(plan.operations, [&](const PlannedRemoval& op) { return !schema_object_table_check(occupied, op); });
  }
  drop_covered_by_table_removals(plan.operations);
  sort_for_removal(plan.operations);
  co_return plan;
}

// Each batch commits on its own. If a later batch fails, the earlier ones stay removed, and the
// caller gets only the error, not a list of what has gone.
asio::awaitable<std::expected<json::Value, LibError>> remove_absent_entities(
    const db::DbClient& client, const json::Value& ledger, const std::vector<PlannedRemoval>& operations) {
  std::vector<json::Value> removed;
  bool table_removed = false;
  for (std::size_t start = 0; start < operations.size(); start += kRemovalBatch) {
    const std::size_t end = std::min(operations.size(), start + kRemovalBatch);
    // Read again for every batch, because the batch before has changed what the database holds.
    auto db_query = query_last_result(client, "INFO FOR DB;");
    auto db_info = co_await std::move(db_query);
    if (!db_info) co_return std::unexpected(db_info.error());

    std::string text = "BEGIN TRANSACTION;\n";
    std::vector<std::string> names{"begin"};
    for (std::size_t i = start; i < end; ++i) {
      const auto& op = operations[i];
      json::Value answer = *db_info;
      // Objects that belong to a table are looked up in that table's own listing; the others are
      // found in the database listing.
      if (op.key.table) {
        const std::string table_text = info_query_for(op.key);
        auto table_query = query_last_result(client, table_text);
        auto table_info = co_await std::move(table_query);
        if (!table_info) co_return std::unexpected(table_info.error());
        answer = std::move(*table_info);
      }
      const json::Value definition = live_entity_present(op.key, answer);
      json::Value metadata;
      // Only a table that is still there has its children listed; otherwise the metadata stays
      // null.
      if (op.key.kind == EntityKind::kTable && !definition.is_null()) {
        const std::string children_text = fmt::format("INFO FOR TABLE {};", angle_quoted(op.key.name));
        auto children_query = query_last_result(client, children_text);
        auto children = co_await std::move(children_query);
        if (!children) co_return std::unexpected(children.error());
        metadata = std::move(*children);
      }
      // Ownership is checked while the script is still only text, so a refusal here sends nothing
      // of this batch.
      auto owners = check_target_ownership(op.target, ledger);
      if (!owners) co_return std::unexpected(owners.error());
      // The number passed is the position within the batch and restarts at 0, so the operation at
      // start + 2 gets 2. `names` is handed over with the script and later tells a failure message
      // which operations were in it.
      if (auto ok = append_removal_script(text, names, i - start, op.key, op.target, definition, metadata, *owners,
                                          op.replacement);
          !ok) {
        co_return std::unexpected(ok.error());
      }
    }
    text += "COMMIT TRANSACTION;";
    auto run = run_migration_statements(client, text);
    auto ran = co_await std::move(run);
    if (!ran) {
      co_return std::unexpected(
          LibError::db(fmt::format("schema_migration: absent source removal failed; ordered operations: {}; {}",
                                   text::join(names, ", "), ran.error().text())));
    }
    // Reads each object back after the commit. An object that is still present is reported as an
    // error, but the committed batch is not undone.
    for (std::size_t i = start; i < end; ++i) {
      const auto& op = operations[i];
      const std::string after_text = info_query_for(op.key);
      auto after_query = query_last_result(client, after_text);
      auto after = co_await std::move(after_query);
      if (!after) co_return std::unexpected(after.error());
      if (!live_entity_present(op.key, *after).is_null()) {
        co_return std::unexpected(schema_refused("committed result did not satisfy absence postcondition"));
      }
    }
    // Recorded only after the whole batch has passed the check; an object without a scope gets a
    // null table.
    for (std::size_t i = start; i < end; ++i) {
      const auto& op = operations[i];
      if (op.target.kind == "table") table_removed = true;
      removed.push_back(json::Value::object({json::Member{"kind", json::Value::string(op.target.kind), {}},
                                             json::Member{"name", json::Value::string(op.target.name), {}},
                                             json::Member{"source", json::Value::string(op.source), {}},
                                             json::Member{"table", text_or_null(op.target.scope), {}}}));
    }
  }
  std::vector<json::Member> members{json::Member{"removed", json::Value::array(std::move(removed)), {}}};
  // The note on stored data is added only when at least one whole table was removed.
  if (table_removed)
    members.push_back(json::Member{"stored_data", json::Value::string(std::string(kStoredDataNote)), {}});
  co_return json::Value::object(std::move(members));
}

}  // namespace kavro::schema_apply
