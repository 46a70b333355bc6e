/*
 * Builds one observation of a module by joining its source files with what the database has
 * recorded about them. The source tree is read first, then INFO FOR DB and the two ledger tables.
 * Hashes of the file texts are compared with the ledger hashes to give a status, and two removal
 * planners add the entities that would be retired. Everything lands in one item list, which is
 * bounded, sorted and hashed together with the raw database answers. The first error ends the run,
 * so a caller gets a complete observation or none.
 */
#include "schema_apply/inventory.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "crypto/sha256.hpp"
#include "json/writer.hpp"
#include "schema_apply/absent_removal.hpp"
#include "schema_apply/detail/json_build.hpp"
#include "schema_apply/explicit_removal_plan.hpp"
#include "schema_apply/inventory_sources.hpp"
#include "schema_apply/statement_runner.hpp"
#include "schema_apply/sync_sources.hpp"
#include "schema_guard/define_only.hpp"
#include "schema_source/detail/scan_text.hpp"
#include "schema_source/schema_project.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

using detail::member;
using detail::text;
using schema_source::detail::replace_all;

// The limit is one row above the 8192 that parse_inventory_ledgers accepts, so an overfull ledger
// comes back as 8193 rows and is refused instead of being silently cut. The rows with an @ in
// their namespace are fetched on purpose: the parser rejects them, whereas leaving them out of the
// query would hide a ledger this inventory can't classify.
constexpr std::string_view kEntityQuery =
    "SELECT ns,key,val FROM __entity WHERE ns IN ['sync','schema'] OR string::starts_with(ns,'sync@') OR "
    "string::starts_with(ns,'schema@') ORDER BY ns,key LIMIT 8193;";
constexpr std::string_view kSeedQuery = "SELECT key,hash FROM __seed ORDER BY key LIMIT 8193;";

// These execution texts are copied into the items, so rewording one changes the fingerprint and
// may also move items in the sorted list.
constexpr std::string_view kSchemaExecution =
    "whole file when new/changed; unchanged hash skips; no implicit selective apply";
constexpr std::string_view kSeedExecution =
    "whole SQL file when new/changed; arbitrary row effects require source review";
constexpr std::string_view kSetupExecution =
    "setup executes independently of replay hashes on dry-run and sync; row effects require source review";
constexpr std::string_view kSetupAbsentExecution =
    "ordinary apply would create the missing setup file and run built-in setup; inventory does neither";
constexpr std::string_view kMarkerExecution = "package project marker; not the discovered CLI config";
constexpr std::string_view kLedgerSchemaExecution = "no file replay; reviewed entity retirement is listed separately";
constexpr std::string_view kLedgerSeedExecution = "no seed replay or automatic row undo";
constexpr std::string_view kReceiptExecution =
    "completion receipt; not a seed file. The ./database/seed file stays new until its own hash is recorded. This "
    "receipt does not mark that file unchanged and is not replayed.";

json::Value text_at_or_null(const std::string* s) { return s ? text(*s) : json::Value(); }

// The result points into the map, so it is valid only while that entry exists. Null means the
// ledger has no such key, which file_status turns into "new".
const std::string* lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

// A missing ledger hash is tested before the comparison, so null is never dereferenced. The caller
// picks the text behind the effective hash: the copy handed to the tool for schema files, the
// authored bytes for seeds.
std::string file_status(const std::string* applied, const std::string& effective) {
  if (!applied) return "new";
  return *applied == effective ? "unchanged" : "changed";
}

bool blank(std::string_view s) { return text::trim_unicode(s).empty(); }

using TableAnswers = std::map<std::string, json::Value, std::less<>>;

// One item per planned removal; INFO FOR TABLE runs once per listed table.
asio::awaitable<std::expected<void, LibError>> add_removal_items(const db::DbClient& client, std::string_view category,
                                                                 const RemovalPlan& plan, const json::Value& native,
                                                                 const json::Value& tables, TableAnswers& table_answers,
                                                                 std::vector<json::Value>& items) {
  for (const auto& op : plan.operations) {
    json::Value answer = native;
    // Entities that belong to a table are looked up in that table's own INFO answer, the others in
    // the INFO FOR DB answer that was passed in.
    if (op.key.table) {
      const auto known = table_answers.find(*op.key.table);
      if (known != table_answers.end()) {
        answer = known->second;
      } else if (tables.find(*op.key.table)) {
        // Reached only for a table that INFO FOR DB lists and that no earlier operation asked
        // about. A table it doesn't list takes the branch below, where an empty object stands in
        // for the answer and no query is sent.
        const std::string table_text = info_query_for(op.key);
        auto table_query = query_last_result(client, table_text);
        auto table_info = co_await std::move(table_query);
        if (!table_info) co_return std::unexpected(table_info.error());
        answer = *table_info;
        // The answer was copied on the line before, so the original can be moved into the cache.
        // Swapping the two lines would leave this operation with a moved-from value.
        table_answers.emplace(*op.key.table, std::move(*table_info));
      } else {
        answer = json::Value::object({});
      }
    }
    json::Value definition = live_entity_present(op.key, answer);
    // A field may be listed under a different spelling of its array element, so a failed lookup is
    // retried with the name rewritten: tags.* is searched as tags[*]. The item still reports the
    // name from the plan.
    if (definition.is_null() && op.key.kind == EntityKind::kField) {
      const json::Value* fields = answer.is_object() ? answer.find("fields") : nullptr;
      const json::Value* element =
          fields && fields->is_object() ? fields->find(replace_all(op.key.name, ".*", "[*]")) : nullptr;
      if (element) definition = *element;
    }
    // An entity that is planned for removal but not found live is still listed, with present set
    // to false and a null definition_hash. When it is found, the hash covers its definition, so a
    // redefinition changes the item.
    const bool present = !definition.is_null();
    items.push_back(json::Value::object(
        {member("category", text(category)), member("kind", text(entity_kind_word(op.key.kind))),
         member("name", text(op.key.name)), member("table", op.key.table ? text(*op.key.table) : json::Value()),
         member("source", op.source.empty() ? json::Value() : text(op.source)),
         member("present", json::Value::boolean(present)),
         member("definition_hash", present ? text(crypto::sha256_hex(json::write_sorted(definition))) : json::Value()),
         member("stored_data", op.key.kind == EntityKind::kTable ? text(kStoredDataNote) : json::Value())}));
  }
  co_return std::expected<void, LibError>{};
}

}  // namespace

// Runs as a coroutine that holds client and module_root by reference, so both must outlive the
// awaited call. The queries run one after another without a shared transaction.
asio::awaitable<std::expected<InventoryObservation, LibError>> observe_schema_inventory(const db::DbClient& client,
                                                                                        const stdfs::path& module_root,
                                                                                        std::string incarnation) {
  auto project = schema_source::schema_project_dir(module_root);
  if (!project) co_return std::unexpected(inventory_inconclusive("selected project unavailable"));
  std::error_code ec;
  // symlink_status doesn't follow the last path component, so a linked project directory is
  // recognised as a link and refused instead of being read through.
  const auto status = stdfs::symlink_status(*project, ec);
  if (ec) co_return std::unexpected(LibError(error::IoError::from_errno(ec.value())));
  if (status.type() == stdfs::file_type::symlink)
    co_return std::unexpected(inventory_inconclusive("selected project is a symlink"));
  if (auto ok = refuse_ambient_schema_config(*project); !ok) co_return std::unexpected(ok.error());
  auto sources = read_inventory_sources(*project);
  if (!sources) co_return std::unexpected(sources.error());

  auto info_query = query_last_result(client, "INFO FOR DB;");
  auto native = co_await std::move(info_query);
  if (!native) co_return std::unexpected(native.error());
  const json::Value* tables = native->is_object() ? native->find("tables") : nullptr;
  // Both ledger tables must exist before any file is classified. Without this check a missing
  // ledger would look like an empty one, and every source file would be reported as new.
  if (!tables || !tables->is_object() || !tables->find("__entity") || !tables->find("__seed")) {
    co_return std::unexpected(inventory_inconclusive(
        "authoritative schema/seed ledger absent or unavailable; absence is not a safe replay classification"));
  }
  auto entity_query = query_last_result(client, kEntityQuery);
  auto entities = co_await std::move(entity_query);
  if (!entities) co_return std::unexpected(entities.error());
  auto seed_query = query_last_result(client, kSeedQuery);
  auto seeds = co_await std::move(seed_query);
  if (!seeds) co_return std::unexpected(seeds.error());
  auto ledgers = parse_inventory_ledgers(*entities, *seeds);
  if (!ledgers) co_return std::unexpected(ledgers.error());

  // What the tool would be given: the DEFINE-only copies, or the texts an
  // apply writes anew for it.
  SyncSources copies;
  // Only schema files have a DEFINE-only copy. Copies that come out blank are left out, so
  // replacements are asked for just those files that still have text to hand over.
  for (const auto& [key, body] : *sources) {
    if (!key.starts_with("database/schema/")) continue;
    auto copy = schema_guard::define_only_text(body);
    if (!blank(copy)) copies.emplace(key, std::move(copy));
  }
  auto replacing = sync_source_replacements(client, copies);
  auto replacements = co_await std::move(replacing);
  if (!replacements) co_return std::unexpected(replacements.error());

  std::vector<json::Value> items;
  std::set<std::string, std::less<>> listed_schema, listed_seeds;
  std::vector<json::Value> source_hashes;
  for (const auto& [key, body] : *sources) {
    const std::string authored = crypto::sha256_hex(body);
    source_hashes.push_back(json::Value::array({text(key), text(authored)}));
    if (key.starts_with("database/schema/")) {
      // A file counts as omitted when filtering changed it and left nothing but white space, for
      // example one holding only REMOVE statements. It gets a null effective_hash and its own
      // status. A blank file that the filter returns unchanged is not omitted and is compared by
      // hash like the others.
      const std::string copy = schema_guard::define_only_text(body);
      const bool omitted = copy != body && blank(copy);
      const auto replaced = replacements->find(key);
      const std::string effective =
          omitted ? std::string() : crypto::sha256_hex(replaced != replacements->end() ? replaced->second : copy);
      const std::string* applied = lookup(ledgers->schema_file_hashes, key);
      listed_schema.insert(key);
      items.push_back(json::Value::object(
          {member("category", text("schema")), member("path", text(key)), member("authored_hash", text(authored)),
           member("effective_hash", omitted ? json::Value() : text(effective)),
           member("applied_hash", text_at_or_null(applied)),
           member("status", text(omitted ? std::string("omitted_remove_only") : file_status(applied, effective))),
           member("execution", text(kSchemaExecution))}));
    } else if (key.starts_with("database/seed/")) {
      // Seed ledger keys carry a leading "./", so database/seed/a.surql is looked up as
      // ./database/seed/a.surql. The same form goes into listed_seeds, which the ledger pass below
      // relies on to find entries without a file.
      const std::string tracking = "./" + key;
      const std::string* applied = lookup(ledgers->seed_hashes, tracking);
      listed_seeds.insert(tracking);
      items.push_back(json::Value::object(
          {member("category", text("seed")), member("path", text(key)), member("tracking_key", text(tracking)),
           member("authored_hash", text(authored)), member("effective_hash", text(authored)),
           member("applied_hash", text_at_or_null(applied)), member("status", text(file_status(applied, authored))),
           member("execution", text(kSeedExecution))}));
    } else {
      // read_inventory_sources returns only schema files, seed files, the setup file and the
      // project marker, so a key that isn't the setup file must be the marker here.
      items.push_back(json::Value::object(
          {member("category", text("source_context")), member("path", text(key)),
           member("authored_hash", text(authored)),
           member("execution", text(key == "database/setup.surql" ? kSetupExecution : kMarkerExecution))}));
    }
  }
  // A missing setup file still gets an item, with a null hash, because an ordinary apply would
  // create and run one.
  if (!sources->contains("database/setup.surql")) {
    items.push_back(json::Value::object(
        {member("category", text("source_context")), member("path", text("database/setup.surql")),
         member("authored_hash", json::Value()), member("execution", text(kSetupAbsentExecution))}));
  }
  // Ledger entries whose file was listed above are already covered. The rest had a file once
  // applied and have none now, so they carry the ledger hash but no authored or effective one.
  for (const auto& [key, hash] : ledgers->schema_file_hashes) {
    if (listed_schema.contains(key)) continue;
    items.push_back(json::Value::object(
        {member("category", text("schema")), member("path", text(key)), member("authored_hash", json::Value()),
         member("effective_hash", json::Value()), member("applied_hash", text(hash)),
         member("status", text("tracked_source_absent")), member("execution", text(kLedgerSchemaExecution))}));
  }
  for (const auto& [key, hash] : ledgers->seed_hashes) {
    // The receipt has to be picked out before the listed_seeds test. It is never in that set, so
    // it would otherwise be reported as a seed whose source is absent.
    if (key == kModuleIconReceiptKey) {
      items.push_back(json::Value::object({member("category", text("seed_receipt")), member("tracking_key", text(key)),
                                           member("applied_hash", text(hash)),
                                           member("status", text(module_icon_receipt_status(hash))),
                                           member("execution", text(kReceiptExecution))}));
    } else if (!listed_seeds.contains(key)) {
      items.push_back(
          json::Value::object({member("category", text("seed")), member("tracking_key", text(key)),
                               member("path", text(std::string_view(key).substr(key.starts_with("./") ? 2 : 0))),
                               member("authored_hash", json::Value()), member("effective_hash", json::Value()),
                               member("applied_hash", text(hash)), member("status", text("tracked_source_absent")),
                               member("execution", text(kLedgerSeedExecution))}));
    }
  }

  auto explicit_plan_run = plan_explicit_removals(client, module_root);
  auto explicit_plan = co_await std::move(explicit_plan_run);
  if (!explicit_plan) co_return std::unexpected(explicit_plan.error());
  auto absent_plan_run = plan_absent_removals(module_root, client);
  auto absent_plan = co_await std::move(absent_plan_run);
  if (!absent_plan) co_return std::unexpected(absent_plan.error());
  // One cache serves both passes, so a table named by reviewed and by absent-source removals is
  // queried once, and both passes judge it by the same answer.
  TableAnswers table_answers;
  auto reviewed = add_removal_items(client, "reviewed_remove", *explicit_plan, *native, *tables, table_answers, items);
  if (auto ok = co_await std::move(reviewed); !ok) co_return std::unexpected(ok.error());
  auto absent = add_removal_items(client, "absent_source_remove", *absent_plan, *native, *tables, table_answers, items);
  if (auto ok = co_await std::move(absent); !ok) co_return std::unexpected(ok.error());

  // Checked after the last item is added, because ledger entries and removals count towards the
  // bound as well as files. Exactly 8192 items pass.
  if (items.size() > kInventoryMaxItems) {
    co_return std::unexpected(inventory_inconclusive("inventory exceeds 8192 items; no partial result"));
  }
  // Items are ordered by their serialised text, which makes the order independent of how they were
  // gathered and lets a page offset mean the same item in two equal observations. Sorting text and
  // index pairs serialises each item once instead of at every comparison.
  std::vector<std::pair<std::string, std::size_t>> order;
  order.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) order.emplace_back(json::write_sorted(items[i]), i);
  std::ranges::stable_sort(order, [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<json::Value> sorted;
  sorted.reserve(items.size());
  // Each index occurs once in the order, so no item is moved twice.
  for (const auto& [t, i] : order) sorted.push_back(std::move(items[i]));

  InventoryObservation observation;
  observation.target = json::Value::object({member("incarnation", text(incarnation)), member("module", text(client.ns)),
                                            member("stage", text(client.database))});
  // A path that isn't valid UTF-8 can't be put into a JSON string, so the repository member
  // becomes null.
  const bool utf8_root = text::is_valid_utf8(module_root.native());
  // The raw ledger rows and the whole INFO FOR DB answer are hashed along with the items. A change
  // that no item shows, such as a new database parameter, therefore still gives a different
  // fingerprint.
  const json::Value document = json::Value::object(
      {member("endpoint", text(client.endpoint)), member("entities", *entities),
       member("items", json::Value::array(sorted)), member("native_schema", *native),
       member("repository", utf8_root ? text(module_root.native()) : json::Value()), member("seeds", *seeds),
       member("sources", json::Value::array(std::move(source_hashes))), member("target", observation.target)});
  observation.fingerprint = crypto::sha256_hex(json::write_sorted(document));
  // The sorted items are moved only now because the document above still needed them.
  observation.items = std::move(sorted);
  co_return observation;
}

}  // namespace kavro::schema_apply
