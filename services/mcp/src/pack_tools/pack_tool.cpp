/*
 * Runs one pack action for a module from the administrator check to the JSON answer. run_pack_tool
 * takes the module's lock, resolves a credential if the action reaches a repository, and has
 * prepare_pack_action do the work on the blocking pool. pack_follow_up then reads the
 * PreparedPackAction and, under the same lock, runs statements, applies the schema, undoes a
 * refused change and writes the install rows, noting each step in PackFollowUps. The web app is
 * rebuilt after the lock is released. boxed_pack wraps the whole run in an audited call, and
 * insert_pack_route registers it.
 */
#include "pack_tools/pack_tool.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/blocking.hpp"
#include "audit/audited_call.hpp"
#include "db/connection.hpp"
#include "github_enrollment/github_enrollment.hpp"
#include "limit_settings/archive_limits.hpp"
#include "limit_settings/session_settings.hpp"
#include "module/repo_target.hpp"
#include "module_tools/apply_schema_body.hpp"
#include "module_tools/module_secrets.hpp"
#include "module_web_app/pack_action_lock.hpp"
#include "pack/install_rows.hpp"
#include "pack/installed_packs.hpp"
#include "pack/pack_blocking_task.hpp"
#include "pack/pack_create.hpp"
#include "pack/pack_import.hpp"
#include "pack/pack_install.hpp"
#include "pack/pack_lock_prefixes.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_newest.hpp"
#include "pack/pack_paths.hpp"
#include "pack/pack_removal.hpp"
#include "pack/pack_restore.hpp"
#include "pack/pack_rollback.hpp"
#include "pack/pack_update.hpp"
#include "pack_tools/pack_connection.hpp"
#include "text/utf8.hpp"
#include "tool_kit/declared_tool_call.hpp"
#include "tool_kit/record_parse.hpp"
#include "web_app_tools/web_app_tools.hpp"

namespace kavro::pack_tools {
namespace {

using njson = nlohmann::json;
namespace stdfs = std::filesystem;

// Stands in for an absent message only; a message that was given is kept as it is, even when
// empty.
constexpr std::string_view kDefaultApplyMessage = "Apply local pack edits.";
constexpr std::string_view kConnectNeedsRepository =
    "Connect needs an existing repository URL. Create the repository separately, then connect its https URL.";

// Held as a plain nanosecond count so it can be atomic: a ScopedPackLockWait may replace it while
// calls on other threads read it.
std::atomic<std::int64_t> pack_lock_wait_ns{std::chrono::nanoseconds(module_web_app::kPackLockWait).count()};

// The blocking task's value, "pack: " and the action's text, or "pack: "
// and the runtime's word on a task that never returned.
template <class T>
std::expected<T, std::string> pack_task_value(std::expected<std::expected<T, std::string>, async::TaskFailure> ran) {
  // The outer failure has to be ruled out first, since only a task that returned has an inner
  // result to look at.
  if (!ran) return std::unexpected("pack: " + ran.error().text);
  if (!*ran) return std::unexpected("pack: " + ran->error());
  return std::move(**ran);
}

// One pack task on the blocking pool: the limits, and the credential for
// the actions that reach a repository, in force on its thread alone. A plain
// function handing back the pool's awaitable: the work travels by value in
// the pool's own function object, never as a coroutine's parameter.
template <class Work>
auto pack_task(pack::ArchiveLimits limits, const PackTaskCredential* credential, Work work) {
  using Result = std::invoke_result_t<Work&>;
  // Token and repository are copied out of the credential before the work is queued, so the pool
  // thread never follows the caller's pointer. The held lock is not copied; it stays with the
  // credential in the caller's frame.
  std::optional<std::string> token;
  std::optional<std::string> repository;
  if (credential != nullptr) {
    token = credential->token;
    repository = credential->repository;
  }
  // Tells a null credential from an empty one. An action that passes a credential without a token
  // still runs through the overload that takes one, with both values unset.
  const bool carries = credential != nullptr;
  return async::run_blocking([limits, carries, token = std::move(token), repository = std::move(repository),
                              work = std::move(work)]() mutable -> Result {
    if (carries) return pack::run_pack_task(limits, token, repository, work);
    return pack::run_pack_task(limits, work);
  });
}

// The error key appears only on packs whose check failed, so one pack's failure is reported beside
// the others' results.
njson pack_newest_json(const pack::PackNewestReport& report) {
  njson packs = njson::array();
  for (const auto& status : report.packs) {
    njson entry{{"behind", status.behind},
                {"bound_prefix", status.bound_prefix},
                {"locked_commit", status.locked_commit},
                {"locked_version", status.locked_version},
                {"name", status.name},
                {"newest_commit", status.newest_commit},
                {"newest_version", status.newest_version},
                {"repository", status.repository}};
    if (status.error) entry["error"] = *status.error;
    packs.push_back(std::move(entry));
  }
  return njson{{"note", report.note}, {"packs", std::move(packs)}};
}

// Pins that were rebuilt go under "locked"; packs that could not be pinned are listed under
// "needs_repository".
njson pack_migration_json(const pack::RebuiltPackLock& rebuilt) {
  njson locked = njson::array();
  for (const auto& pin : rebuilt.pins) {
    locked.push_back(njson{{"bound_prefix", pin.bound_prefix},
                           {"commit", pin.commit},
                           {"name", pin.name},
                           {"repository", pin.repository}});
  }
  return njson{{"locked", std::move(locked)}, {"needs_repository", rebuilt.not_pinned}};
}

// For actions that only report: every follow-up field keeps its default, so no schema apply, row
// write or undo comes after them.
PreparedPackAction pack_prepared_result(njson result) {
  PreparedPackAction prepared;
  prepared.result = std::move(result);
  return prepared;
}

}  // namespace

// Checks and trims the arguments before any task is queued, so a bad call fails without touching
// the module. The first missing argument is the one reported: a fork with neither name nor
// repository answers "pack: name is required".
std::expected<PackOperands, std::string> pack_operands(const tool_kit::PackArgs& args) {
  PackOperands out;
  // Each required argument in the order the action checks it.
  auto require = [&](const std::optional<std::string>& value, std::string_view field,
                     std::string& into) -> std::expected<void, std::string> {
    auto checked = required_pack_arg(value, field);
    if (!checked) return std::unexpected(std::move(checked.error()));
    into = std::move(*checked);
    return {};
  };
  // Starts as success, so actions without operands of their own, such as list or restore, pass
  // straight through.
  std::expected<void, std::string> ok;
  switch (args.action) {
    case tool_kit::PackAction::kPreview:
    case tool_kit::PackAction::kInstall:
      ok = require(args.repository, "repository", out.repository);
      break;
    case tool_kit::PackAction::kUpdate:
    case tool_kit::PackAction::kConnect:
    case tool_kit::PackAction::kResolve:
    case tool_kit::PackAction::kApply:
      ok = require(args.name, "name", out.name);
      // Optional for these actions, so a missing repository becomes an empty string and not an
      // error. For connect, the empty string is later turned back into no value.
      out.repository = trimmed_pack_arg(args.repository);
      out.message = args.message.value_or(std::string(kDefaultApplyMessage));
      break;
    case tool_kit::PackAction::kRemove: {
      ok = require(args.name, "name", out.name);
      // Leaves early so that a missing name is reported ahead of a bad mode.
      if (!ok) break;
      auto mode = parse_removal_mode(args.mode);
      if (!mode) return std::unexpected(std::move(mode.error()));
      out.mode = *mode;
      break;
    }
    case tool_kit::PackAction::kInit:
    case tool_kit::PackAction::kAdopt:
      ok = require(args.name, "name", out.name);
      // Each check runs only if the one before it passed; otherwise a later success would
      // overwrite the earlier error in ok.
      if (ok) ok = require(args.prefix, "prefix", out.prefix);
      out.repository = trimmed_pack_arg(args.repository);
      if (ok) ok = require(args.version, "version", out.version);
      break;
    case tool_kit::PackAction::kFork:
      ok = require(args.name, "name", out.name);
      if (ok) ok = require(args.repository, "repository", out.repository);
      break;
    case tool_kit::PackAction::kPush:
      ok = require(args.name, "name", out.name);
      if (ok) ok = require(args.message, "message", out.message);
      break;
    default:
      break;
  }
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::chrono::nanoseconds pack_lock_wait() { return std::chrono::nanoseconds(pack_lock_wait_ns.load()); }

// The old wait is saved in the initializer, before the store replaces it. Nested scopes must end
// in reverse order, as they do for local variables, or a stale value is put back.
ScopedPackLockWait::ScopedPackLockWait(std::chrono::nanoseconds wait) : previous_(pack_lock_wait()) {
  pack_lock_wait_ns.store(wait.count());
}
ScopedPackLockWait::~ScopedPackLockWait() { pack_lock_wait_ns.store(previous_.count()); }

namespace {

using PackPreparing = boost::asio::awaitable<std::expected<PreparedPackAction, std::string>>;

// The actions on the module's set of packs: listing, previewing, installing,
// restoring and checking them, and rebuilding the lock.
PackPreparing prepare_set_action(const stdfs::path& root, const tool_kit::PackArgs& args, const PackOperands& op,
                                 const PackTaskCredential* cred, pack::ArchiveLimits limits) {
  // The cases share one shape: queue the work, await it, flatten the two layers of failure with
  // pack_task_value, then build the prepared action. The lambdas capture copies, since they run on
  // a pool thread.
  switch (args.action) {
    case tool_kit::PackAction::kList: {
      // Listing reaches no repository, so the task gets no credential.
      auto listed_task = pack_task(limits, nullptr, [root] { return pack::list_installed_packs(root, true); });
      auto listed_ran = co_await std::move(listed_task);
      auto listed = pack_task_value(std::move(listed_ran));
      if (!listed) co_return std::unexpected(std::move(listed.error()));
      njson result = njson::array();
      for (const auto& record : *listed) {
        // A record without an id is left out of the answer.
        if (!record.id.empty()) result.push_back(install_record_json(record));
      }
      co_return pack_prepared_result(std::move(result));
    }
    case tool_kit::PackAction::kPreview: {
      auto preview_task =
          pack_task(limits, cred,
                    [root, repository = op.repository, source_ref = args.source_ref,
                     bound_prefix = args.bound_prefix]() -> std::expected<pack::InstallPreview, std::string> {
                      // Fetching and checking come first because the notice is built from the
                      // fetched pack. Both happen in the same task, so the fetched pack does not
                      // leave the pool thread.
                      auto fetched = pack::fetch_and_check_pack(root, repository, source_ref, bound_prefix);
                      if (!fetched) return std::unexpected(std::move(fetched.error()));
                      return pack::pack_install_notice(repository, source_ref, *fetched);
                    });
      auto preview_ran = co_await std::move(preview_task);
      auto preview = pack_task_value(std::move(preview_ran));
      if (!preview) co_return std::unexpected(std::move(preview.error()));
      co_return pack_prepared_result(install_preview_json(*preview));
    }
    case tool_kit::PackAction::kInstall: {
      // The accepted commit travels with the request. The result is either a preview still to be
      // accepted or the record of an installed pack, and prepared_from_install_result tells them
      // apart.
      pack::InstallRequest request{op.repository, args.source_ref, args.accept_commit, args.bound_prefix};
      auto installed_task = pack_task(limits, cred, [root, request] { return pack::install_pack(root, request); });
      auto installed_ran = co_await std::move(installed_task);
      auto installed = pack_task_value(std::move(installed_ran));
      if (!installed) co_return std::unexpected(std::move(installed.error()));
      co_return prepared_from_install_result(std::move(*installed));
    }
    case tool_kit::PackAction::kRestore: {
      auto restored_task = pack_task(limits, cred, [root] { return pack::restore_packs_from_lock(root); });
      auto restored_ran = co_await std::move(restored_task);
      auto restored = pack_task_value(std::move(restored_ran));
      if (!restored) co_return std::unexpected(std::move(restored.error()));
      co_return prepared_from_restored_records(std::move(*restored));
    }
    case tool_kit::PackAction::kMigrate: {
      // Works without a credential and yields a report only; no schema apply follows a migration.
      auto migrated_task = pack_task(limits, nullptr, [root] { return pack::migrate_packs_to_lock(root); });
      auto migrated_ran = co_await std::move(migrated_task);
      auto migrated = pack_task_value(std::move(migrated_ran));
      if (!migrated) co_return std::unexpected(std::move(migrated.error()));
      co_return pack_prepared_result(pack_migration_json(*migrated));
    }
    case tool_kit::PackAction::kOutdated: {
      auto report_task = pack_task(limits, cred, [root] { return pack::check_newest_pack_versions(root); });
      auto report_ran = co_await std::move(report_task);
      auto report = pack_task_value(std::move(report_ran));
      if (!report) co_return std::unexpected(std::move(report.error()));
      co_return pack_prepared_result(pack_newest_json(*report));
    }
    default:
      break;
  }
  co_return std::unexpected(std::string("pack: unknown action"));
}

// The actions on one installed pack, named by the arguments.
PackPreparing prepare_one_pack_action(const stdfs::path& root, const tool_kit::PackArgs& args, const PackOperands& op,
                                      const PackTaskCredential* cred, pack::ArchiveLimits limits) {
  // Same shape as the set actions, but with operands from pack_operands, which has already checked
  // that the name is present.
  switch (args.action) {
    case tool_kit::PackAction::kUpdate: {
      auto updated_task = pack_task(limits, cred, [root, name = op.name, source_ref = args.source_ref] {
        return pack::update_pack(root, name, source_ref);
      });
      auto updated_ran = co_await std::move(updated_task);
      auto updated = pack_task_value(std::move(updated_ran));
      if (!updated) co_return std::unexpected(std::move(updated.error()));
      co_return prepared_from_update(std::move(*updated));
    }
    case tool_kit::PackAction::kRemove: {
      // Only the plan is made here. The removal itself waits in finish, so the report's statements
      // and ids are known before any file goes.
      auto plan_task = pack_task(limits, nullptr, [root, name = op.name, mode = op.mode] {
        return pack::plan_pack_removal(root, name, mode);
      });
      auto plan_ran = co_await std::move(plan_task);
      auto plan = pack_task_value(std::move(plan_ran));
      if (!plan) co_return std::unexpected(std::move(plan.error()));
      auto prepared = prepared_from_removal_report(*plan, op.mode);
      // Runs after this coroutine has returned, so all it needs is captured by value. It returns
      // the bare error text because pack_follow_up puts "pack: " in front, and its report replaces
      // the plan's in the answer.
      prepared.finish = [root, name = op.name, mode = op.mode, limits]() -> std::expected<njson, std::string> {
        auto done = pack::run_pack_task(limits, [&] { return pack::detach_or_purge_pack(root, name, mode); });
        if (!done) return std::unexpected(std::move(done.error()));
        return serialize_pack_removal_report(*done);
      };
      co_return prepared;
    }
    case tool_kit::PackAction::kInit: {
      // A credential is passed, but it is an empty one: pack_reaches_repository leaves init out,
      // so none was resolved for it.
      auto created_task = pack_task(
          limits, cred, [root, name = op.name, prefix = op.prefix, repository = op.repository, version = op.version] {
            return pack::create_pack(root, name, prefix, repository, version);
          });
      auto created_ran = co_await std::move(created_task);
      auto created = pack_task_value(std::move(created_ran));
      if (!created) co_return std::unexpected(std::move(created.error()));
      auto prepared = prepared_from_record(std::move(*created));
      prepared.fresh_install = true;  // a refused apply takes the new pack out again
      co_return prepared;
    }
    case tool_kit::PackAction::kConnect: {
      auto connected_task = pack_task(limits, cred, [root, name = op.name, repository = op.repository] {
        // An empty string means the caller named no repository, and the library is told so with no
        // value in place of an empty address.
        return pack::connect_pack_repository(
            root, name, repository.empty() ? std::nullopt : std::optional<std::string>(repository));
      });
      auto connected_ran = co_await std::move(connected_task);
      auto connected = pack_task_value(std::move(connected_ran));
      if (!connected) co_return std::unexpected(std::move(connected.error()));
      co_return prepared_from_record(std::move(*connected));
    }
    case tool_kit::PackAction::kAdopt: {
      pack::AdoptRequest request{op.name,    op.prefix,       op.version,   op.repository,
                                 args.tools, args.heartbeats, args.screens, {}};
      // The tool's view type is converted field by field to the library's, after the rest of the
      // request has been filled in.
      for (const auto& view : args.views) request.views.push_back(pack::WebView{view.id, view.label});
      auto adopted_task =
          pack_task(limits, cred, [root, request] { return pack::adopt_into_pack_undoably(root, request); });
      auto adopted_ran = co_await std::move(adopted_task);
      auto adopted = pack_task_value(std::move(adopted_ran));
      if (!adopted) co_return std::unexpected(std::move(adopted.error()));
      auto prepared = prepared_from_record(std::move(adopted->record));
      // Marks the pack as new so that a refused apply triggers an undo; the discard step set below
      // then takes precedence over removing the pack by its id.
      prepared.fresh_install = true;
      // The adopted work goes back where it was, never out with the pack.
      prepared.discard = [root, undo = std::move(adopted->undo)] { return pack::undo_adopted_pack(root, undo); };
      co_return prepared;
    }
    case tool_kit::PackAction::kFork: {
      auto forked_task = pack_task(limits, cred, [root, name = op.name, repository = op.repository] {
        return pack::fork_pack(root, name, repository);
      });
      auto forked_ran = co_await std::move(forked_task);
      auto forked = pack_task_value(std::move(forked_ran));
      if (!forked) co_return std::unexpected(std::move(forked.error()));
      co_return prepared_from_record(std::move(*forked));
    }
    case tool_kit::PackAction::kPush: {
      // Push and apply call the same function and differ in its last argument. Both hand back a
      // rollback id, so a refused schema apply can restore the earlier state.
      auto saved_task = pack_task(limits, cred, [root, name = op.name, message = op.message] {
        return pack::save_pack(root, name, message, true);
      });
      auto saved_ran = co_await std::move(saved_task);
      auto saved = pack_task_value(std::move(saved_ran));
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      co_return prepared_from_saved_record(std::move(*saved));
    }
    case tool_kit::PackAction::kApply: {
      auto saved_task = pack_task(limits, cred, [root, name = op.name, message = op.message] {
        return pack::save_pack(root, name, message, false);
      });
      auto saved_ran = co_await std::move(saved_task);
      auto saved = pack_task_value(std::move(saved_ran));
      if (!saved) co_return std::unexpected(std::move(saved.error()));
      co_return prepared_from_saved_record(std::move(*saved));
    }
    case tool_kit::PackAction::kResolve: {
      // Resolving a conflict ends in the same outcome type as an update, so the same builder
      // decides on schema apply, drops and rollback.
      auto resolved_task =
          pack_task(limits, nullptr, [root, name = op.name] { return pack::resolve_pack_conflict(root, name); });
      auto resolved_ran = co_await std::move(resolved_task);
      auto resolved = pack_task_value(std::move(resolved_ran));
      if (!resolved) co_return std::unexpected(std::move(resolved.error()));
      co_return prepared_from_update(std::move(*resolved));
    }
    default:
      break;
  }
  co_return std::unexpected(std::string("pack: unknown action"));
}

// Has to name the same actions as the cases of prepare_set_action. An action listed here without a
// case there, or the reverse, ends in "pack: unknown action".
bool acts_on_the_set(tool_kit::PackAction action) {
  switch (action) {
    case tool_kit::PackAction::kList:
    case tool_kit::PackAction::kPreview:
    case tool_kit::PackAction::kInstall:
    case tool_kit::PackAction::kRestore:
    case tool_kit::PackAction::kMigrate:
    case tool_kit::PackAction::kOutdated:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Root and credential are taken by value and live in this frame until the action is done, which
// also keeps the credential's held lock. The arguments are a reference, so the caller must keep
// them alive until the await returns.
boost::asio::awaitable<std::expected<PreparedPackAction, std::string>> prepare_pack_action(
    stdfs::path root, const tool_kit::PackArgs& args, PackTaskCredential credential, pack::ArchiveLimits limits) {
  auto operands = pack_operands(args);
  if (!operands) co_return std::unexpected(std::move(operands.error()));
  // run_pack_tool answers this action before it takes the lock, so arriving here is reported as an
  // error.
  if (args.action == tool_kit::PackAction::kCredential) {
    co_return std::unexpected(std::string("pack: credential is handled before prepare"));
  }
  // Both steps run on this frame's root, operands and credential, which
  // outlive them: each is awaited here at once.
  if (acts_on_the_set(args.action)) co_return co_await prepare_set_action(root, args, *operands, &credential, limits);
  co_return co_await prepare_one_pack_action(root, args, *operands, &credential, limits);
}

}  // namespace kavro::pack_tools

namespace kavro::pack_tools {
namespace {

// The session's failure: the database's own text for a refused statement,
// else the substrate's.
std::string pack_statement_failure(const module::ModuleSubstrateError& error, request::RequestSession& session) {
  if (auto text = tool_kit::answered_statement_text(error, session)) return std::move(*text);
  return error.text();
}

// Gives the list the form the database binding takes, one object per override; an empty list
// becomes an empty array, not null.
json::Value pack_overrides_value(const std::vector<pack::AudienceOverride>& overrides) {
  std::vector<json::Value> items;
  for (const auto& entry : overrides) {
    items.push_back(json::Value::object({{"audience", json::Value::string(entry.audience), {}},
                                         {"kind", json::Value::string(entry.kind), {}},
                                         {"name", json::Value::string(entry.name), {}}}));
  }
  return json::Value::array(std::move(items));
}

// The flags and texts the answer reports; null until their step runs.
struct PackFollowUps {
  // Set by a purge's statements or by the drops after an update; removal_error holds the text when
  // either fails.
  std::optional<bool> statements_applied;
  std::optional<std::string> removal_error;
  std::optional<bool> sync_state_forgotten;
  std::optional<std::string> sync_error;
  // Stays true when only the bots failed to build, because the schema itself is in force by then.
  std::optional<bool> schema_applied;
  std::optional<bool> bots_applied;
  std::optional<std::string> bots_error;
  std::optional<std::string> apply_error;
  // Engaged as soon as taking out a new pack was tried, with false meaning the attempt failed.
  // run_pack_tool turns either value into an error for the caller.
  std::optional<bool> discarded;
  std::optional<bool> restored;
  std::optional<bool> database_record;
  std::optional<std::string> database_error;
  std::optional<njson> web_app;
  std::optional<std::string> web_app_error;
};

template <class T>
njson pack_or_null(const std::optional<T>& value) {
  return value ? njson(*value) : njson(nullptr);
}

// Rebuilds only after a change that took effect: an install still awaiting acceptance or an update
// that did not apply has apply_schema false, and a dry-run removal has no removed id.
bool pack_rebuilds_web_app(tool_kit::PackAction action, const PreparedPackAction& prepared) {
  switch (action) {
    case tool_kit::PackAction::kInstall:
    case tool_kit::PackAction::kUpdate:
    case tool_kit::PackAction::kRestore:
    case tool_kit::PackAction::kApply:
      return prepared.apply_schema;
    case tool_kit::PackAction::kRemove:
      return prepared.removed_pack_id.has_value();
    default:
      return false;
  }
}

// Decides whether a credential is resolved at all. Actions not named here, such as init, apply and
// remove, run with an empty one.
bool pack_reaches_repository(tool_kit::PackAction action) {
  switch (action) {
    case tool_kit::PackAction::kPreview:
    case tool_kit::PackAction::kInstall:
    case tool_kit::PackAction::kUpdate:
    case tool_kit::PackAction::kConnect:
    case tool_kit::PackAction::kAdopt:
    case tool_kit::PackAction::kFork:
    case tool_kit::PackAction::kRestore:
    case tool_kit::PackAction::kPush:
    case tool_kit::PackAction::kOutdated:
      return true;
    default:
      return false;
  }
}

// Whether the credential step lists the installed packs for this call.
bool pack_lists_installed(const tool_kit::PackArgs& args) {
  switch (args.action) {
    case tool_kit::PackAction::kRestore:
    case tool_kit::PackAction::kOutdated:
      return true;
    case tool_kit::PackAction::kUpdate:
    case tool_kit::PackAction::kConnect:
    case tool_kit::PackAction::kAdopt:
    case tool_kit::PackAction::kPush:
      // With a repository argument the listing is skipped, and pack_credential_repository then
      // falls back to that argument.
      return !args.repository || text::trim_unicode(*args.repository).empty();
    default:
      return false;
  }
}

// A blocking pack step of the body (the lock, the finish, an undo, a
// discard), with the limits in force on its thread.
template <class Work>
auto pack_body_task(pack::ArchiveLimits limits, Work work) {
  return async::run_blocking([limits, work = std::move(work)]() mutable { return pack::run_pack_task(limits, work); });
}

// The module's pack action lock. Each try runs on the pool and never waits
// there; between tries the call's own task waits, so calls queued behind one
// module's pack action never take the pool threads its work needs.
boost::asio::awaitable<std::expected<module_web_app::PackActionLock, std::string>> take_pack_lock(
    const stdfs::path& root, pack::ArchiveLimits limits) {
  using namespace std::chrono_literals;
  // Fixed once, before the first try, so the pauses add up against one limit and do not each start
  // a new one.
  const auto deadline = std::chrono::steady_clock::now() + pack_lock_wait();
  for (;;) {
    auto trying = pack_body_task(
        limits, [root] { return module_web_app::acquire_pack_action_lock(root, std::chrono::nanoseconds(0)); });
    auto tried = co_await std::move(trying);
    // Three failures are told apart: the task did not return, the lock could not be taken for some
    // other reason, or it is busy. Only the last one is tried again.
    if (!tried) co_return std::unexpected("pack: " + tried.error().text);
    if (*tried) co_return std::move(**tried);
    if (tried->error().code != module_web_app::PackLockErrc::kBusy)
      co_return std::unexpected("pack: " + tried->error().text);
    const auto now = std::chrono::steady_clock::now();
    // Tested after a try, so even a wait of zero makes one attempt before it reports busy.
    if (now >= deadline) co_return std::unexpected("pack: " + std::string(module_web_app::kPackActionBusy));
    // Pauses for 50 ms or for what is left, whichever is shorter: with 20 ms to go it sleeps 20
    // ms, tries once more and then gives up.
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor,
                                    std::min<std::chrono::steady_clock::duration>(deadline - now, 50ms));
    co_await pause.async_wait(boost::asio::use_awaitable);
  }
}

// The call's credential: the chosen connection resolved for the repository
// the action is bound to; none without a connection or a repository.
boost::asio::awaitable<std::expected<PackTaskCredential, std::string>> resolve_pack_credential(
    const tool_kit::PackArgs& args, request::RequestSession& session, const stdfs::path& root) {
  // A connection named in the call takes precedence over the saved one; a blank one counts as not
  // given.
  std::string connection = args.connection ? std::string(text::trim_unicode(*args.connection)) : std::string();
  if (connection.empty()) {
    auto chosen = co_await read_pack_git_setting(session, std::string(kPackGitConnection));
    if (!chosen) co_return std::unexpected(std::move(chosen.error()));
    // No saved choice is not an error: the action goes on with no token.
    if (!*chosen) co_return PackTaskCredential{};
    connection = std::move(**chosen);
  }
  std::vector<pack::InstallRecord> installed;
  if (pack_lists_installed(args)) {
    auto listing = async::run_blocking([root] { return pack::list_installed_packs(root, true); });
    auto ran = co_await std::move(listing);
    auto listed = pack_task_value<std::vector<pack::InstallRecord>>(std::move(ran));
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    installed = std::move(*listed);
  }
  // Stops a connect that has nothing to connect to: no repository in the call and none on the
  // installed record. The list is filled at this point, because a blank repository is what makes
  // pack_lists_installed return true for connect.
  if (args.action == tool_kit::PackAction::kConnect &&
      (!args.repository || text::trim_unicode(*args.repository).empty()) && args.name &&
      !text::trim_unicode(*args.name).empty()) {
    const std::string name(text::trim_unicode(*args.name));
    for (const auto& record : installed) {
      if (record.name == name && record.repository.empty()) {
        co_return std::unexpected(std::string(kConnectNeedsRepository));
      }
    }
  }
  auto repository = pack_credential_repository(args.action, args.repository, args.name, installed);
  // Without a repository there is nothing to bind a token to, so the connection is not resolved.
  if (!repository) co_return PackTaskCredential{};
  auto resolving = github_enrollment::resolve_git_credential(session, *repository, std::move(connection));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  PackTaskCredential credential;
  // Kept even when no token came back, so whatever it guards stays held while the credential
  // lives.
  credential.held_lock = std::move(resolved->lock);
  // Token and repository are set together, so the task never receives a token without the
  // repository it is bound to.
  if (resolved->token) {
    credential.token = std::move(resolved->token);
    credential.repository = std::move(*repository);
  }
  co_return credential;
}

// The new pack taken out, or the rollback put back. True when there was
// something to undo: the caller then reports the change undone.
boost::asio::awaitable<bool> settle_pack_change(const std::optional<std::string>& fresh_id,
                                                const std::optional<std::string>& rollback_id, const stdfs::path& root,
                                                PackFollowUps& out, pack::ArchiveLimits limits, bool fresh_install,
                                                const PackDiscardStep& discard) {
  // The action's own discard step goes first. Adopt sets it, and removing the pack by id would
  // take the adopted work out with it.
  if (fresh_install && discard) {
    auto task = pack_body_task(limits, discard);
    auto ran = co_await std::move(task);
    // False covers both a task that never returned and an undo that reported an error. The
    // function still returns true, as an undo was attempted.
    out.discarded = ran && ran->has_value();
    co_return true;
  }
  if (fresh_install && fresh_id) {
    auto task = pack_body_task(limits, [root, id = *fresh_id] { return pack::discard_new_pack(root, id); });
    auto ran = co_await std::move(task);
    out.discarded = ran && ran->has_value();
    co_return true;
  }
  // A pack that was already there is put back from its snapshot, never discarded. A record that is
  // not fresh and has no rollback id falls through to false.
  if (!fresh_install && rollback_id) {
    auto task = pack_body_task(limits, [root, id = *rollback_id] { return pack::restore_pack_rollback(root, id); });
    auto ran = co_await std::move(task);
    out.restored = ran && ran->has_value();
    co_return true;
  }
  co_return false;
}

// The condition is evaluated by the database within the caller's session, so it applies to the
// user making the call. A failed query or an answer other than true refuses the action.
boost::asio::awaitable<std::expected<void, std::string>> require_pack_administrator(request::RequestSession& session) {
  auto answer =
      co_await request::request_query(session, "RETURN " + std::string(module_tools::kModuleAdminCondition) + ";");
  if (!answer) {
    if (auto text = tool_kit::answered_statement_text(answer.error(), session))
      co_return std::unexpected(std::move(*text));
    co_return std::unexpected(std::string("pack: cannot verify this module's administrator"));
  }
  if (!answer->is_bool() || !answer->as_bool()) co_return std::unexpected(std::string(kPackNotAdministrator));
  co_return std::expected<void, std::string>{};
}

// Every key is written on each call, and null marks a step that did not run. dump throws on text
// that is not valid UTF-8, which is why run_pack_tool catches the JSON exception.
std::string pack_answer(const tool_kit::PackArgs& args, const njson& result, const PackFollowUps& f) {
  njson out{{"action", pack_action_name(args.action)},
            {"name", pack_or_null(args.name)},
            {"mode", pack_or_null(args.mode)},
            {"result", result},
            {"statements_applied", pack_or_null(f.statements_applied)},
            {"removal_error", pack_or_null(f.removal_error)},
            {"sync_state_forgotten", pack_or_null(f.sync_state_forgotten)},
            {"sync_error", pack_or_null(f.sync_error)},
            {"schema_applied", pack_or_null(f.schema_applied)},
            {"bots_applied", pack_or_null(f.bots_applied)},
            {"bots_error", pack_or_null(f.bots_error)},
            {"apply_error", pack_or_null(f.apply_error)},
            {"discarded", pack_or_null(f.discarded)},
            {"restored", pack_or_null(f.restored)},
            {"database_record", pack_or_null(f.database_record)},
            {"database_error", pack_or_null(f.database_error)},
            {"web_app", pack_or_null(f.web_app)},
            {"web_app_error", pack_or_null(f.web_app_error)}};
  return out.dump();
}

// The steps after the action, under the lock; the answer's result.
boost::asio::awaitable<std::expected<njson, std::string>> pack_follow_up(
    const config::EnvConfig& config, request::RequestSession& session, const stdfs::path& root,
    PreparedPackAction& prepared, PackFollowUps& f, pack::ArchiveLimits limits, bool& failed, bool& undone) {
  const pack::PackImportModule module{session.repo_target(), session.ns, session.database};
  // Captures this frame by reference, so it must be awaited before pack_follow_up returns. It does
  // nothing more than set undone when there was something to take back.
  auto undo = [&]() -> boost::asio::awaitable<void> {
    const std::optional<std::string> fresh_id =
        prepared.record ? std::optional<std::string>(prepared.record->id) : std::nullopt;
    if (co_await settle_pack_change(fresh_id, prepared.rollback_pack_id, root, f, limits, prepared.fresh_install,
                                    prepared.discard)) {
      undone = true;
    }
  };
  // Statements that drop data run only once every step that can still be
  // refused is behind them: a purge's files go first, an update's dropped
  // objects once the schema apply has taken the new version.
  njson result = prepared.result;
  if (prepared.finish) {
    // Moved out because the step can run only once; the wrapper type cannot be copied.
    auto task = pack_body_task(limits, std::move(prepared.finish));
    auto ran = co_await std::move(task);
    if (!ran) co_return std::unexpected("pack: " + ran.error().text);
    // Returns at once, before any statement: if the files could not be removed, the data stays and
    // no row is deleted.
    if (!*ran) co_return std::unexpected("pack: " + ran->error());
    result = std::move(**ran);
  }
  if (prepared.purge) {
    auto imported = co_await pack::import_pack_surql(module, config, prepared.removal_statements);
    // A failure here does not end the function. It sets failed, which skips the steps below and
    // leaves the install row in place, and the answer carries the text.
    f.statements_applied = imported.has_value();
    if (!imported) {
      f.removal_error = cut_pack_error(imported.error());
      failed = true;
    }
  }
  // The sync state goes only after the drop statements succeeded, so state is not forgotten for
  // objects that are still there.
  if (!failed && prepared.purged_prefix) {
    auto forgotten = co_await forget_pack_sync_state(session, config, *prepared.purged_prefix);
    f.sync_state_forgotten = forgotten.has_value();
    if (!forgotten) {
      f.sync_error = cut_pack_error(forgotten.error());
      failed = true;
    }
  }
  if (!failed && !undone && prepared.apply_schema) {
    auto applying = module_tools::apply_schema_body(
        session, module_tools::ApplySchemaInputs{config, std::nullopt, std::nullopt, std::nullopt});
    auto applied = co_await std::move(applying);
    if (applied) {
      f.schema_applied = true;
      // Exceptions are turned off, so a report that is not JSON simply fails the object test and
      // leaves the bot fields null. The schema still counts as applied.
      auto report = njson::parse(*applied, nullptr, false);
      if (report.is_object()) {
        // An error outranks the list: with both present, bots_applied is false. With no error and
        // an empty list it stays null, as there was nothing to apply.
        if (auto bots_error = report.find("bots_error"); bots_error != report.end() && bots_error->is_string()) {
          f.bots_applied = false;
          f.bots_error = cut_pack_error(bots_error->get<std::string>());
        } else if (auto bots = report.find("bots"); bots != report.end() && bots->is_array() && !bots->empty()) {
          f.bots_applied = true;
        }
      }
      if (!prepared.update_removals.empty()) {
        // The new version is in force; objects it no longer defines that
        // cannot be dropped now stay, and the answer says so.
        auto imported = co_await pack::import_pack_surql(module, config, prepared.update_removals);
        f.statements_applied = imported.has_value();
        // failed is left alone on purpose of order: the version is already applied, so its install
        // row must still be written below.
        if (!imported) f.removal_error = cut_pack_error(imported.error());
      }
      // The snapshot is dropped only now, after the apply succeeded; before that it is the one
      // thing a refused version could be restored from.
      if (prepared.rollback_pack_id) {
        auto task = pack_body_task(
            limits, [root, id = *prepared.rollback_pack_id] { return pack::discard_pack_rollback(root, id); });
        auto discarded = co_await std::move(task);
        static_cast<void>(discarded);  // a snapshot left behind is only clutter
      }
    } else if (applied.error().code == module_tools::ApplySchemaErrc::kBotsUnbuilt) {
      // The schema went in and only the bots did not, so this is reported as applied and nothing
      // is undone.
      f.schema_applied = true;
      f.bots_applied = false;
      f.bots_error = cut_pack_error(applied.error().text);
    } else {
      // A refused apply is the one case that calls undo. If it took something back, undone keeps
      // the install row from being written.
      f.schema_applied = false;
      f.apply_error = cut_pack_error(applied.error().text);
      co_await undo();
    }
  }
  auto recorded = [&](std::expected<void, std::string> done) {
    f.database_record = done.has_value();
    if (!done) f.database_error = cut_pack_error(done.error());
  };
  // After a failure or an undo the rows are left as they were, and the answer says false with no
  // database_error, since no write was tried.
  if (failed || undone) {
    f.database_record = false;
  } else if (prepared.record) {
    auto done = co_await record_pack_install(session, *prepared.record);
    recorded(std::move(done));
  } else if (!prepared.records.empty()) {
    // Assumes success and is overwritten by the first failure, which also ends the loop. Rows
    // written for earlier records stay.
    f.database_record = true;
    for (const auto& record : prepared.records) {
      auto done = co_await record_pack_install(session, record);
      if (!done) {
        recorded(std::move(done));
        break;
      }
    }
  } else if (prepared.removed_pack_id) {
    auto done = co_await delete_pack_install(session, *prepared.removed_pack_id);
    recorded(std::move(done));
  }
  co_return result;
}

}  // namespace

boost::asio::awaitable<std::expected<void, std::string>> record_pack_install(request::RequestSession& session,
                                                                             const pack::InstallRecord& record) {
  // Values are bound, not spliced into the statement, so an id or a name cannot change its
  // meaning.
  request::Bindings bindings;
  bindings.emplace_back("id", json::Value::string(record.id));
  bindings.emplace_back("name", json::Value::string(record.name));
  bindings.emplace_back("audience_override", pack_overrides_value(record.audience_override));
  // The row is updated in place or created, so recording the same pack twice leaves one row. Only
  // the name and the override list are set.
  auto done = co_await request::request_query(
      session,
      "UPSERT type::record('pack_install', $id) SET name = $name, body.audience_override = $audience_override;",
      bindings);
  if (!done) co_return std::unexpected(pack_statement_failure(done.error(), session));
  const auto root = module::repo_target_disk_path(session.repo_target());
  // The copy on disk follows the database row. If this write fails, the error is returned though
  // the database row has already been written.
  if (auto written = pack::write_pack_install_row(root, record.id, record.name, record.audience_override); !written) {
    co_return std::unexpected("pack: " + written.error());
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> delete_pack_install(request::RequestSession& session,
                                                                             std::string id) {
  // Checked before both steps, since the same id picks the database record and the row on disk.
  if (auto valid = pack::validate_pack_id_segment(id); !valid) co_return std::unexpected("pack: " + valid.error());
  request::Bindings bindings;
  bindings.emplace_back("id", json::Value::string(id));
  auto done = co_await request::request_query(session, "DELETE type::record('pack_install', $id);", bindings);
  if (!done) co_return std::unexpected(pack_statement_failure(done.error(), session));
  const auto root = module::repo_target_disk_path(session.repo_target());
  if (auto removed = pack::remove_pack_install_row(root, id); !removed) {
    co_return std::unexpected("pack: " + removed.error());
  }
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<void, std::string>> forget_pack_sync_state(request::RequestSession& session,
                                                                                const config::EnvConfig& config,
                                                                                std::string prefix) {
  // The prefix becomes part of a path that selects rows to delete, so anything but a lowercase
  // word is refused before a connection is opened.
  if (!pack::is_lowercase_word(prefix)) co_return std::unexpected("pack: " + std::string(pack::kBoundPrefixInvalid));
  const auto root = module::repo_target_disk_path(session.repo_target());
  if (!text::is_valid_utf8(root.native())) co_return std::unexpected(std::string("pack: module path is not UTF-8"));
  auto client = co_await db::module_system_connection(config, session.ns, session.database);
  if (!client) co_return std::unexpected(std::string("pack: cannot open this module's system database"));
  // This connection has system rights and not the caller's, so its namespace and database are
  // compared with the session's before anything is deleted.
  if (client->ns != session.ns || client->database != session.database) {
    co_return std::unexpected(std::string("pack: system connection is not this module"));
  }
  auto info = co_await db::query_statement(db::QueryBindings(*client, "INFO FOR DB;"));
  if (!info) co_return std::unexpected(std::string("pack: cannot read this module's schema"));
  const auto* tables = info->is_object() ? info->find("tables") : nullptr;
  // A module without the __entity table has no sync state to forget, and that counts as success.
  if (tables == nullptr || !tables->is_object() || tables->find("__entity") == nullptr) {
    co_return std::expected<void, std::string>{};
  }
  // For the prefix "crm" the match starts with "database/schema/900_extension/crm/"; the closing
  // slash keeps the rows of a pack "crm2" out. Rows in the schema namespaces are matched by their
  // source path, those in the sync namespaces by their key.
  auto deleted = co_await db::query_statement(
      db::QueryBindings(*client,
                        "DELETE __entity WHERE ((ns = 'schema' OR string::starts_with(ns, 'schema@')) AND "
                        "string::starts_with(val.source_path, $prefix)) OR ((ns = 'sync' OR string::starts_with(ns, "
                        "'sync@')) AND string::starts_with(key, $prefix));")
          .bind("prefix", "database/schema/900_extension/" + prefix + "/"));
  if (!deleted) co_return std::unexpected("pack: sync state removal failed: " + deleted.error().text());
  co_return std::expected<void, std::string>{};
}

boost::asio::awaitable<std::expected<std::string, std::string>> run_pack_tool(tool_kit::PackArgs args,
                                                                              config::EnvConfig config,
                                                                              request::RequestSession& session) {
  // Comes before everything else, the credential action included, so a caller who is not an
  // administrator changes nothing.
  if (auto admin = co_await require_pack_administrator(session); !admin) co_return std::unexpected(admin.error());
  const stdfs::path root = module::repo_target_disk_path(session.repo_target());
  if (args.action == tool_kit::PackAction::kCredential)
    co_return co_await run_pack_credential_action(args, session, root);

  // Read before the lock because the limits are already needed by the tasks that try to take it.
  auto settings = co_await limit_settings::read_settings_section(session, limit_settings::kPacksSection);
  if (!settings) co_return std::unexpected(std::move(settings.error()));
  const pack::ArchiveLimits limits = limit_settings::archive_limit_settings(&*settings);

  // Held from before the credential is resolved until the follow-ups are done, so the installed
  // packs read on the way are not changed by another pack action of this module.
  auto locked = co_await take_pack_lock(root, limits);
  if (!locked) co_return std::unexpected(std::move(locked.error()));
  module_web_app::PackActionLock lock = std::move(*locked);

  PackTaskCredential credential;
  if (pack_reaches_repository(args.action)) {
    auto resolved = co_await resolve_pack_credential(args, session, root);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    credential = std::move(*resolved);
  }
  // The credential moves into the prepare call; the follow-up steps run without it.
  auto preparing = prepare_pack_action(root, args, std::move(credential), limits);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));

  PackFollowUps f;
  bool failed = false;
  bool undone = false;
  auto result = co_await pack_follow_up(config, session, root, *prepared, f, limits, failed, undone);
  // Released before the result is looked at and before the web app build, so a long build does not
  // keep other pack actions of the module waiting.
  lock.release();
  if (!result) co_return std::unexpected(std::move(result.error()));
  if (f.discarded) {
    // A new pack taken out again is no install: the caller gets the error
    // that refused it, not a result that reads as one.
    const std::string reason = f.apply_error.value_or(f.removal_error.value_or("a step after it failed"));
    const auto action = pack_action_name(args.action);
    if (*f.discarded) co_return std::unexpected(fmt::format("pack: {} was undone: {}", action, reason));
    co_return std::unexpected(fmt::format("pack: {} failed and could not be undone: {}", action, reason));
  }
  // A failed build lands in web_app_error and the call still succeeds, because the pack change
  // itself is already in force.
  if (!failed && !undone && pack_rebuilds_web_app(args.action, *prepared)) {
    auto building = web_app_tools::build_web_app(session);
    auto built = co_await std::move(building);
    if (built) {
      f.web_app = std::move(*built);
    } else {
      f.web_app_error = cut_web_app_error(built.error());
    }
  }
  try {
    co_return pack_answer(args, *result, f);
  } catch (const njson::exception&) {
    co_return std::unexpected(std::string("pack: result unavailable"));
  }
}

namespace {

audit::BoxedCall boxed_pack(tool_kit::ServiceContext context, tool_kit::PackArgs args) {
  // Inputs and module name are taken before the arguments are moved into the body below; after
  // that move they would be empty.
  njson inputs = pack_args_json(args);
  std::string module = args.module;
  // The body owns its configuration and arguments and moves them out when it runs, so it can be
  // called only once.
  audit::ToolBody body = [config = context.service->config,
                          args = std::move(args)](request::RequestSession& s) mutable {
    return audit::tool_result_of(run_pack_tool(std::move(args), std::move(config), s));
  };
  audit::AuditedCall call{kPackTool, std::move(inputs), std::move(module)};
  co_return co_await audit::run_audited_call(context, std::move(call), std::move(body));
}

}  // namespace

// Ties the tool's name to its argument parser and to boxed_pack, so calls that arrive through this
// route are audited.
void insert_pack_route(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<tool_kit::PackArgs>(
      kPackTool, tool_kit::parse_record<tool_kit::PackArgs, tool_kit::deserialize_pack_args>, boxed_pack));
}

}  // namespace kavro::pack_tools
