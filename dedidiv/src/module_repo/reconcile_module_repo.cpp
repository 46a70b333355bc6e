#include "module_repo/reconcile_module_repo.hpp"

#include <algorithm>
#include <set>

#include "async/blocking_call.hpp"
#include "conversion/indexed_promotion.hpp"
#include "git_snapshot/git_capture.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "module_repo/membership_bindings.hpp"
#include "module_repo/membership_statement.hpp"
#include "module_repo/moves/pair_moves.hpp"
#include "module_repo/path_parts.hpp"
#include "module_repo/projection.hpp"
#include "module_repo/watcher_context.hpp"
#include "session/capture_gate.hpp"
#include "session/service_query.hpp"

namespace kavro::module_repo {
namespace {

using Done = std::expected<void, StepError>;
using git_snapshot::GitCapture;
using CaptureResult = std::expected<GitCapture, repo::RepoCommitError>;

StepError substrate(module::ModuleSubstrateError e) { return StepError::substrate(std::move(e)); }

std::optional<std::string> text_member(const json::Value& value, std::string_view name) {
  if (!value.is_object()) return std::nullopt;
  const auto* found = value.find(name);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->as_string();
}

bool repair_requested(const json::Value& reply) {
  if (!reply.is_object()) return false;
  const auto* repair = reply.find("repair");
  return repair != nullptr && repair->is_bool() && repair->as_bool();
}

// The files a conversion may derive text from, in the order of the changes.
std::vector<std::string> conversion_candidates(const std::vector<git_snapshot::GitChange>& changes) {
  static const std::set<std::string, std::less<>> kConvertible = {"pdf", "png", "jpg", "jpeg"};
  std::vector<std::string> out;
  for (const auto& change : changes) {
    const std::string* path = nullptr;
    if (const auto* a = std::get_if<git_snapshot::GitAdded>(&change)) path = &a->path;
    if (const auto* m = std::get_if<git_snapshot::GitModified>(&change)) path = &m->path;
    if (const auto* r = std::get_if<git_snapshot::GitRenamed>(&change)) path = &r->to;
    if (path == nullptr) continue;
    auto parts = split_path(*path);
    if (parts && kConvertible.contains(parts->extension)) out.push_back(*path);
  }
  return out;
}

// Runs the capture on a thread of its own; a capture that threw becomes the
// worker-failed error of its mode.
// The thread holds copies of everything it reads: it may outlive the pass.
boost::asio::awaitable<CaptureResult> capture(session::CaptureRoot root, std::optional<std::string> prior,
                                              PathList changed, bool incremental) {
  std::function<CaptureResult()> work;
  if (incremental) {
    work = [root, tree = *prior, paths = *changed] { return git_snapshot::capture_incremental_git_snapshot(root, tree, paths); };
  } else {
    work = [root, prior] { return git_snapshot::capture_git_snapshot(root, prior); };
  }
  auto done = co_await async::run_blocking(std::move(work));
  if (!done) {
    co_return std::unexpected(repo::RepoCommitError::invalid_directory(
        incremental ? "incremental Git capture worker failed" : "module Git capture worker failed"));
  }
  co_return std::move(*done);
}

}  // namespace

Step<void> reconcile_module_repo(session::AdmittedModule& module, PathList changed, ReconcileObserver observer) {
  const auto label = module.label();
  log::info(kRepoTarget, "MODULE_REPO_RECONCILE_STARTED", {{"module", label}});

  auto first = co_await session::open_dedidiv_service_session(module);
  if (!first) co_return std::unexpected(StepError::text(first.error().text()));

  auto repair_reply = co_await session::session_query(*first, std::string(kRepairRequestStatement));
  if (!repair_reply) co_return std::unexpected(substrate(std::move(repair_reply.error())));
  const bool repair = repair_requested(*repair_reply);
  const bool from_paths = changed.has_value() && !repair;

  std::optional<json::Value> early;
  if (!from_paths) {
    auto observed = co_await session::session_query(*first, std::string(kFullObserveStatement));
    if (!observed) co_return std::unexpected(substrate(std::move(observed.error())));
    early = std::move(*observed);
  }
  log::info(kRepoTarget, "MODULE_REPO_OBSERVED", {{"module", label}});

  std::optional<std::string> prior;
  if (early) {
    prior = text_member(*early, "tree");
  } else {
    auto tree = co_await session::session_query(*first, std::string(kPriorTreeStatement));
    if (!tree) co_return std::unexpected(substrate(std::move(tree.error())));
    if (tree->is_string()) prior = tree->as_string();
  }

  auto root = co_await session::open_capture_root(*first);
  if (!root) co_return std::unexpected(StepError::text(root.error().text()));
  const bool incremental = from_paths && prior.has_value();
  auto captured = co_await capture(*root, prior, changed, incremental);
  if (!captured) co_return std::unexpected(StepError::text(captured.error().text()));
  const GitCapture& git = *captured;
  log::info(kRepoTarget, "MODULE_REPO_CAPTURED", {{"module", label}, {"files", std::to_string(git.files.size())}});

  if (observer.after_capture) {
    auto hooked = co_await observer.after_capture();
    if (!hooked) co_return hooked;
  }

  auto second = co_await session::open_dedidiv_service_session(module);
  if (!second) co_return std::unexpected(StepError::text(second.error().text()));

  json::Value observation;
  if (incremental) {
    const session::ServiceBindings paths{{"paths", incremental_path_keys(git.changes)}};
    auto observed = co_await session::session_query_with_bindings(*second, std::string(kIncrementalObserveStatement), paths);
    if (!observed) co_return std::unexpected(substrate(std::move(observed.error())));
    observation = std::move(*observed);
  } else if (early) {
    observation = std::move(*early);
  } else {
    auto observed = co_await session::session_query(*second, std::string(kFullObserveStatement));
    if (!observed) {
      co_return std::unexpected(substrate(std::move(observed.error())).context("capture existing module projection"));
    }
    observation = std::move(*observed);
  }
  sort_observation(observation);
  auto projection = decode_projection(observation);
  if (!projection) {
    co_return std::unexpected(StepError::text(std::move(projection.error())).context("decode existing module projection"));
  }
  if (projection->tree != prior) co_return std::unexpected(StepError::text("projection changed during Git capture"));

  auto plan = moves::pair_moves(*projection, git.files, git.changes);
  if (!plan) co_return std::unexpected(StepError::text(std::move(plan.error())));
  if (incremental) plan->dirs.clear();
  const auto deleted = deleted_record_ids(projection->files, incremental, git.changes, git.files);

  auto settings = co_await session::read_files_settings(*second);
  if (!settings) co_return std::unexpected(substrate(std::move(settings.error())));
  const auto searchable = std::min(settings->searchable_body_bytes, kSearchableBodyCeiling);
  auto entries = membership_file_entries(git.files, projection->files, searchable);

  if (!incremental) {
    auto missing = co_await session::session_query(*second, std::string(kMissingBodyStatement));
    if (!missing) co_return std::unexpected(substrate(std::move(missing.error())));
    if (!missing->is_array()) co_return std::unexpected(StepError::text("missing-body repair paths"));
    std::set<std::string> missing_body;
    for (const auto& item : missing->items()) {
      if (item.is_string()) missing_body.insert(item.as_string());
    }
    prune_unchanged_entries(entries, missing_body, projection->files);
  }

  log::info(kRepoTarget, "MODULE_REPO_APPLYING",
            {{"module", label}, {"files", std::to_string(entries.size())}, {"incremental", incremental ? "true" : "false"}});
  json::Value repair_at;
  if (repair) {
    if (const auto* at = repair_reply->find("requested_at")) repair_at = *at;
  }
  const session::ServiceBindings bindings{
      {"files", file_entries_binding(entries)},
      {"observed", std::move(observation)},
      {"tree", json::Value::string(git.tree)},
      {"moves", moves::moves_binding(*plan)},
      {"incremental", json::Value::boolean(incremental)},
      {"deleted", text_array(deleted)},
      {"repair_requested_at", std::move(repair_at)},
  };
  auto applied = co_await session::session_query_with_bindings(*second, std::string(kMembershipStatement), bindings);
  if (!applied) co_return std::unexpected(substrate(std::move(applied.error())).context("apply exact module file membership"));
  if (!applied->is_bool() || !applied->as_bool()) {
    co_return std::unexpected(
        StepError::text("module file membership did not report settlement: " + json::write_compact(*applied)));
  }

  for (const auto& path : conversion_candidates(git.changes)) {
    const session::ServiceBindings noted{{"path", json::Value::string(path)}};
    auto note = co_await session::session_query_with_bindings(*second, std::string(kNoteConversionStatement), noted);
    if (!note) co_return std::unexpected(substrate(std::move(note.error())));
  }
  auto promoted = co_await conversion::promote_indexed_conversions(*second);
  if (!promoted) co_return std::unexpected(substrate(std::move(promoted.error())));

  auto finished = session::ensure_work_terminalizable(std::move(*second));
  if (!finished) co_return std::unexpected(substrate(std::move(finished.error())).context("finish exact module reconciliation"));

  std::size_t added = 0;
  std::size_t removed = 0;
  for (const auto& change : git.changes) {
    added += std::holds_alternative<git_snapshot::GitAdded>(change) ? 1 : 0;
    removed += std::holds_alternative<git_snapshot::GitDeleted>(change) ? 1 : 0;
  }
  if (added > 0 && removed > 0) {
    log::warn(kRepoTarget,
              "MODULE_REPO_GIT_DELETE_ADD: Git did not pair these paths; deleted record metadata is not retained",
              {{"module", label}, {"added", std::to_string(added)}, {"deleted", std::to_string(removed)}});
  }
  log::debug(kRepoTarget, "MODULE_REPO_RECONCILED", {{"module", label}});
  co_return Done{};
}

}  // namespace kavro::module_repo
