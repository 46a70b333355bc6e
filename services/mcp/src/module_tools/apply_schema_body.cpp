/*
 * Carries out one admitted request against a module: an ordinary schema apply, one migration, or
 * one inventory page. The entry coroutine refuses mixed operands, checks the caller's
 * administrator right, opens the system connection and confirms its target before it picks one of
 * the three roads. Each road turns its library errors into a coded refusal text, and success is
 * JSON text. The ordinary road changes the database in several steps with no rollback between
 * them, so checks that can refuse early stand before the first step.
 */
#include "module_tools/apply_schema_body.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "json/nlohmann_bridge.hpp"
#include "json/writer.hpp"
#include "module_tools/apply_schema.hpp"
#include "module_tools/pack_bots.hpp"
#include "pack/pack_bots.hpp"
#include "schema_apply/absent_removal.hpp"
#include "schema_apply/admin_layer.hpp"
#include "schema_apply/apply_driver.hpp"
#include "schema_apply/inventory.hpp"
#include "schema_apply/inventory_page.hpp"
#include "schema_apply/migration_run.hpp"
#include "schema_guard/schema_guard.hpp"
#include "text/utf8.hpp"
#include "tool_kit/pack_audience.hpp"

namespace kavro::module_tools {
namespace {

using Outcome = std::expected<std::string, ApplySchemaError>;

constexpr std::string_view kNotAdministrator =
    "apply_schema: administrator_required: your admitted account must administer this module";
constexpr std::string_view kResultUnavailable = "apply_schema: result unavailable";
constexpr std::uint64_t kInventoryMaxLimit = 64;
constexpr std::uint64_t kInventoryMaxOffset = 8192;

// Wraps a finished text with kRefused. The one failure built without it is the failed saving of
// bots, which needs its own code.
std::unexpected<ApplySchemaError> apply_refusal(std::string_view text) {
  return std::unexpected(ApplySchemaError{ApplySchemaErrc::kRefused, std::string(text)});
}

nlohmann::json report_as_json(const json::Value& value) { return json::to_nlohmann(value); }

// None when the caller is an enabled administrator; else the failure text.
boost::asio::awaitable<std::optional<std::string>> require_administrator(const request::RequestSession& session,
                                                                         std::string_view unavailable,
                                                                         std::string_view refused) {
  // A failed query and a negative answer get different texts: the first means the right could not
  // be verified. An answer that is not a boolean counts as a refusal, so an unexpected value does
  // not grant access.
  auto answer = co_await request::request_query(session, std::string(tool_kit::kAdministratorStatement));
  if (!answer) co_return std::string(unavailable);
  if (!answer->is_bool() || !answer->as_bool()) co_return std::string(refused);
  co_return std::nullopt;
}

// Migration wording can surface in an ordinary apply as well. It is looked for anywhere in the
// text, but migration_failed_error repeats it just when it stands at the start.
std::string apply_error_text(const error::LibError& e) {
  const auto text = e.text();
  if (text.find("schema_migration:") != std::string::npos) return migration_failed_error(text);
  return classify_apply_failure(text);
}

// Runs sync, removal of absent entities, the admin layer and the saving of bots, in that order. A
// failure stops the sequence and leaves the earlier steps in place, so a refusal from here does
// not mean that the database is unchanged.
boost::asio::awaitable<Outcome> run_ordinary_apply(const request::RequestSession& session, const db::DbClient& client,
                                                   const std::filesystem::path& module_dir) {
  auto project = schema_apply::require_schema_project_dir(module_dir);
  if (!project) co_return apply_refusal("apply_schema: project_unavailable: " + project.error().message());
  const auto schema_dir = *project / "database" / "schema";
  // Checked before the guard, so a directory name that is not UTF-8 gets its own failure text.
  if (auto refused = schema_path_text(schema_dir)) co_return apply_refusal(*refused);
  std::error_code ec;
  // A module without a schema directory skips the area check and still goes on to the apply.
  if (std::filesystem::is_directory(schema_dir, ec)) {
    if (auto fenced = schema_guard::check_extension_and_admin_areas(schema_dir); !fenced) {
      // The prefix gives the guard's message the shape of a database error; classify_apply_failure
      // strips it again before it tests the start of the text.
      co_return apply_refusal(classify_apply_failure("database: " + fenced.error().message));
    }
  }
  // The list itself is not used here. Reading it before the sync means that an unreadable or
  // refused bot list stops the call while the schema is still untouched.
  if (auto bots = pack::list_pack_bots(module_dir); !bots) {
    co_return apply_refusal("apply_schema: pack_bot_refused: " + bots.error());
  }
  auto report = co_await schema_apply::apply_module_schema(module_dir, client, {}, schema_apply::SyncOutput::kLogged);
  if (!report) co_return apply_refusal(apply_error_text(report.error()));
  // Removals are planned after the sync has succeeded, and the plan's ledger and operations are
  // passed together to the step that carries them out.
  auto plan = co_await schema_apply::plan_absent_removals(module_dir, client);
  if (!plan) co_return apply_refusal(migration_failed_error(plan.error().text()));
  auto removal = co_await schema_apply::remove_absent_entities(client, plan->ledger, plan->operations);
  if (!removal) co_return apply_refusal(migration_failed_error(removal.error().text()));
  if (auto layered = co_await schema_apply::apply_admin_layer(client, module_dir); !layered) {
    co_return apply_refusal(classify_apply_failure(layered.error().text()));
  }
  nlohmann::json result{{"module", session.ns}, {"applied", true}};
  const auto apply_report = report_as_json(*report);
  // The order fixes the output: objects removed by the sync come first, then those of the removal
  // step. If both reports carry `stored_data`, the removal's text wins.
  removed_objects_json(apply_report, result);
  removed_objects_json(report_as_json(*removal), result);
  add_unpacked_notice(apply_report, result);
  // By now the schema is in force, so this failure has its own code, by which a pack action can
  // tell it from a refused apply.
  if (auto saved = co_await save_pack_bots(session, module_dir, result); !saved) {
    co_return std::unexpected(ApplySchemaError{ApplySchemaErrc::kBotsUnbuilt,
                                               "apply_schema: pack_bot_unbuilt: schema was applied; " + saved.error()});
  }
  // dump throws when a string is not valid UTF-8. The catch turns that into a fixed text, so the
  // exception does not leave the coroutine.
  try {
    co_return result.dump();
  } catch (const nlohmann::json::exception&) {
    co_return apply_refusal(kResultUnavailable);
  }
}

boost::asio::awaitable<Outcome> run_migration(const request::RequestSession& session, const db::DbClient& client,
                                              const std::filesystem::path& module_dir, std::string id,
                                              std::optional<std::string> confirm) {
  auto value = co_await schema_apply::apply_schema_migration(client, module_dir, std::move(id), std::move(confirm),
                                                             session.incarnation);
  if (!value) {
    const auto& e = value.error();
    // Just a database error that already speaks as "schema_migration:" keeps its own words. Other
    // kinds, such as an I/O error, are replaced by a general refusal, so their details do not
    // reach the caller.
    const bool worded = e.is(error::LibError::Kind::kDb) && e.message().starts_with("schema_migration:");
    const auto text =
        worded ? e.text()
               : error::LibError::db("schema_migration: refused: selected module input or database unavailable").text();
    co_return apply_refusal(migration_failed_error(text));
  }
  co_return json::write_sorted(*value);
}

// Resolves symbolic links and dot segments, so that two spellings of one directory compare equal.
// The path must exist; otherwise the system's error number is returned.
std::expected<std::filesystem::path, error::LibError> canonical_module_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(error::LibError(error::IoError{ec.value(), {}}));
  return resolved;
}

// The "schema_inventory:" head matters: inventory_road shows a message to the caller just when it
// starts with it.
std::unexpected<error::LibError> inventory_inconclusive(std::string_view reason) {
  return std::unexpected(error::LibError::db("schema_inventory: inconclusive: " + std::string(reason)));
}

// Validates the request, then the target, and reads the database last. The limit comes as a
// separate argument because the caller has already replaced 0 by the default.
boost::asio::awaitable<std::expected<json::Value, error::LibError>> inventory_pages(
    const request::RequestSession& session, const db::DbClient& client, const std::filesystem::path& module_dir,
    const InventoryRequest& request, std::uint64_t limit) {
  // The bounds are inclusive: limit 64 and offset 8192 pass, while 65 or 8193 is refused.
  if (limit > kInventoryMaxLimit || request.offset > kInventoryMaxOffset) {
    co_return inventory_inconclusive("page exceeds inventory bounds (limit 1..64, offset 0..8192)");
  }
  // A page past the start must say which inventory it continues, so offset 32 without a
  // fingerprint is refused. A fingerprint at offset 0 is allowed.
  if (request.offset > 0 && !request.fingerprint)
    co_return inventory_inconclusive("later pages require the preceding fingerprint");
  if (request.fingerprint) {
    const auto& f = *request.fingerprint;
    // Exactly 64 lowercase hexadecimal digits; uppercase ones are refused.
    const bool hex = f.size() == 64 && std::all_of(f.begin(), f.end(), [](char c) {
                       return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                     });
    if (!hex) co_return inventory_inconclusive("invalid preceding fingerprint");
  }
  if (client.bearer_only()) co_return inventory_inconclusive("selected system authority required");
  auto here = canonical_module_dir(module_dir);
  if (!here) co_return std::unexpected(here.error());
  auto opened = canonical_module_dir(client.module_root);
  if (!opened) co_return std::unexpected(opened.error());
  // The connection must have been opened for this same directory. An empty incarnation is refused
  // too, since the observations below are made for a given incarnation.
  if (*here != *opened || session.incarnation.empty()) {
    co_return inventory_inconclusive("selected database/repository/incarnation mismatch");
  }
  // The inventory is observed twice in a row and both readings go to inventory_page, so the page
  // does not rest on a single reading. Failure of either one ends the request.
  auto first = co_await schema_apply::observe_schema_inventory(client, *here, session.incarnation);
  if (!first) co_return std::unexpected(first.error());
  auto second = co_await schema_apply::observe_schema_inventory(client, *here, session.incarnation);
  if (!second) co_return std::unexpected(second.error());
  co_return schema_apply::inventory_page(std::move(*first), std::move(*second),
                                         {request.fingerprint, request.offset, request.include_configuration},
                                         static_cast<std::size_t>(limit));
}

boost::asio::awaitable<Outcome> inventory_road(const request::RequestSession& session, const db::DbClient& client,
                                               const std::filesystem::path& module_dir,
                                               const InventoryRequest& request) {
  // Zero stands for "not given" here. The tool refuses an explicit 0 earlier, but other callers
  // can fill in the request themselves.
  const auto limit = request.limit == 0 ? kInventoryDefaultLimit : request.limit;
  auto page = co_await inventory_pages(session, client, module_dir, request, limit);
  if (!page) {
    const auto& e = page.error();
    const bool worded = e.is(error::LibError::Kind::kDb) && e.message().starts_with("schema_inventory:");
    std::string text =
        worded
            ? e.message()
            : "schema_inventory: inconclusive: selected source or authoritative metadata unavailable; no apply was run";
    if (!text.starts_with("schema_inventory:")) {
      co_return apply_refusal(
          "apply_schema: schema_inventory: inconclusive: selected metadata unavailable; no apply was run");
    }
    co_return apply_refusal("apply_schema: " + text);
  }
  // The right is checked again after the reads, because it may have been withdrawn while they were
  // awaited. The finished page is then dropped and not returned.
  if (auto refused = co_await require_administrator(session,
                                                    "apply_schema: authority_unavailable: cannot recheck inventory "
                                                    "administrator",
                                                    "apply_schema: administrator_required: administrator changed "
                                                    "during inventory")) {
    co_return apply_refusal(*refused);
  }
  co_return json::write_sorted(*page);
}

}  // namespace

// Takes the inputs by value, so they live in this coroutine's frame while the roads borrow from
// them. The session is a reference and must outlive the awaited call.
boost::asio::awaitable<Outcome> apply_schema_body(const request::RequestSession& session, ApplySchemaInputs inputs) {
  // The tool makes the same check on its arguments, but pack actions reach this function by
  // another way.
  if (inputs.inventory && (inputs.migration || inputs.confirm)) {
    co_return apply_refusal("apply_schema: inventory_operands: inventory cannot be combined with migration or confirm");
  }
  if (inputs.confirm && !inputs.migration) {
    co_return apply_refusal("apply_schema: migration_required: confirm requires a migration ID");
  }
  // Comes before the system connection is opened, so a caller who is not an administrator does not
  // get as far as a connection with system rights.
  if (auto refused = co_await require_administrator(
          session, "apply_schema: authority_unavailable: cannot verify this module's administrator",
          kNotAdministrator)) {
    co_return apply_refusal(*refused);
  }
  const auto module_dir = module::repo_target_disk_path(session.repo_target());
  if (!text::is_valid_utf8(module_dir.native())) {
    co_return apply_refusal("apply_schema: project_unavailable: module path is not UTF-8");
  }
  // Must be set before connecting, since inventory_pages later compares the client's module root
  // with this directory.
  inputs.system.module_root = module_dir.native();
  auto client = co_await db::module_system_connection(inputs.system, session.ns, session.database);
  if (!client)
    co_return apply_refusal("apply_schema: target_unavailable: cannot open this admitted module's system database");
  // Compares the names the connection really carries with those of the session, before any road
  // reads or writes through it.
  if (client->ns != session.ns || client->database != session.database) {
    co_return apply_refusal("apply_schema: target_mismatch: system connection is not this admitted module");
  }
  if (inputs.inventory) co_return co_await inventory_road(session, *client, module_dir, *inputs.inventory);
  if (inputs.migration) {
    co_return co_await run_migration(session, *client, module_dir, std::move(*inputs.migration),
                                     std::move(inputs.confirm));
  }
  co_return co_await run_ordinary_apply(session, *client, module_dir);
}

}  // namespace kavro::module_tools
