#include "module_repo/reconcile_module_repo.hpp"

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "async/blocking.hpp"
#include "conversion/capture_gate.hpp"
#include "conversion/indexed_promotion.hpp"
#include "crypto/sha256.hpp"
#include "git_snapshot/git_capture.hpp"
#include "git_snapshot/store_upkeep.hpp"
#include "http/http_client.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "log/repeat_gate.hpp"
#include "module_repo/captured_files.hpp"
#include "module_repo/membership_bindings.hpp"
#include "module_repo/membership_statement.hpp"
#include "module_repo/moves/pair_moves.hpp"
#include "module_repo/path_parts.hpp"
#include "module_repo/projection.hpp"
#include "module_repo/request_pace.hpp"
#include "module_repo/side_passes.hpp"
#include "module_repo/watcher_context.hpp"
#include "session/service_query.hpp"

namespace kavro::module_repo {
namespace {

using Done = std::expected<void, StepError>;
using git_snapshot::GitCapture;

StepError substrate(module::ModuleSubstrateError e) { return StepError::substrate(std::move(e)); }

using QueryResult = std::expected<json::Value, module::ModuleSubstrateError>;

// A fixed statement through the session; the text is copied here so that no
// temporary is built inside the caller's co_await.
boost::asio::awaitable<QueryResult> send(session::ServiceSession& session, std::string_view statement,
                                         const session::ServiceBindings& bindings) {
  std::string sql(statement);
  auto answer = co_await session::session_query_with_bindings(session, std::move(sql), bindings);
  co_return answer;
}

// Without bindings: a conflict is reported as a failed operation.
boost::asio::awaitable<QueryResult> send(session::ServiceSession& session, std::string_view statement) {
  std::string sql(statement);
  auto answer = co_await session::session_query(session, std::move(sql));
  co_return answer;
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

struct CaptureOutcome {
  GitCapture git;
  bool incremental = false;
  // The store no longer holds the acknowledged tree: captured whole, without changes.
  bool tree_lost = false;
};
using CaptureResult = std::expected<CaptureOutcome, repo::RepoCommitError>;

// `whole_if_lost`: a store that lost the acknowledged tree is captured
// whole; otherwise nothing is captured then (tree_lost, no tree).
CaptureResult capture_now(const kavro::conversion::CaptureRoot& root, const std::optional<std::string>& prior,
                          const PathList& changed, bool incremental, bool whole_if_lost) {
  if (prior) {
    auto held = git_snapshot::store_holds_tree(root, *prior);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!*held) {
      if (!whole_if_lost) return CaptureOutcome{GitCapture{}, false, true};
      auto whole = git_snapshot::capture_git_snapshot(root, std::nullopt);
      if (!whole) return std::unexpected(std::move(whole.error()));
      return CaptureOutcome{std::move(*whole), false, true};
    }
  }
  auto git = incremental ? git_snapshot::capture_incremental_git_snapshot(root, *prior, *changed)
                         : git_snapshot::capture_git_snapshot(root, prior);
  if (!git) return std::unexpected(std::move(git.error()));
  return CaptureOutcome{std::move(*git), incremental, false};
}

// Runs the capture on a thread of its own; a capture that threw becomes the
// worker-failed error of its mode. The thread holds copies of everything it
// reads: it may outlive the pass.
boost::asio::awaitable<CaptureResult> capture(kavro::conversion::CaptureRoot root, std::optional<std::string> prior,
                                              PathList changed, bool incremental, bool whole_if_lost) {
  std::function<CaptureResult()> work = [root, prior, changed, incremental, whole_if_lost] {
    return capture_now(root, prior, changed, incremental, whole_if_lost);
  };
  auto running = async::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) {
    co_return std::unexpected(repo::RepoCommitError::invalid_directory(
        incremental ? "incremental Git capture worker failed" : "module Git capture worker failed"));
  }
  co_return std::move(*done);
}

// A capture that failed; one whose store's disk is full passes once there is room.
StepError capture_failure(const repo::RepoCommitError& error) {
  const auto& source = error.source();
  const bool full = source && (source->os_error == ENOSPC || source->os_error == EDQUOT);
  return StepError::text(error.text(), full ? StepKind::kPasses : StepKind::kFault);
}

// Without the acknowledged tree git cannot say what moved: every row the
// capture lacks is deleted and every captured path no row holds is added.
std::vector<git_snapshot::GitChange> unpaired_changes(const Projection& projection,
                                                      const std::vector<git_snapshot::CapturedFile>& files) {
  std::set<std::string_view> captured;
  for (const auto& f : files) {
    if (split_path(f.path)) captured.insert(f.path);
  }
  std::set<std::string_view> rows;
  for (const auto& r : projection.files) rows.insert(r.path);
  std::vector<git_snapshot::GitChange> out;
  for (auto path : rows) {
    if (!captured.contains(path)) out.emplace_back(git_snapshot::GitDeleted{std::string(path)});
  }
  for (auto path : captured) {
    if (!rows.contains(path)) out.emplace_back(git_snapshot::GitAdded{std::string(path)});
  }
  return out;
}

struct CapturedTexts {
  std::vector<FileEntry> entries;
  // The files that changed on disk since the capture: their texts are the
  // captured bytes, from the store.
  std::vector<std::string> changed;
};
using TextsResult = std::expected<CapturedTexts, std::string>;

// The captured text of every wanted entry, read on a thread of its own
// against the captured digests. A file that changed since the capture gets
// the bytes the capture stored of it, so the pass lands what it captured;
// the change itself is a file event, and the next pass brings it. The
// thread holds its own copies: it may outlive the pass.
boost::asio::awaitable<TextsResult> with_captured_texts(fs::SharedDirFd root, std::string tree,
                                                        std::vector<FileEntry> entries, std::vector<bool> wanted,
                                                        std::uint64_t limit) {
  std::function<TextsResult()> work = [root, tree = std::move(tree), entries = std::move(entries),
                                       wanted = std::move(wanted), limit]() mutable -> TextsResult {
    CapturedTexts out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (!wanted[i]) continue;
      auto& e = entries[i];
      const auto path = joined_path(e.dir, e.name, e.extension);
      auto text = read_captured_text(*root, path, e.sha256, limit);
      if (!text) return std::unexpected(std::move(text.error()));
      if (!*text) {
        auto stored = git_snapshot::captured_tree_blob(*root, tree, path, limit);
        if (!stored) return std::unexpected(stored.error().text());
        // A path the store keeps no blob of lands without its text, which
        // the next full pass brings.
        if (*stored && crypto::sha256_hex(**stored) != e.sha256) {
          return std::unexpected("the stored blob of " + path + " lacks the captured digest");
        }
        text = std::move(*stored);
        out.changed.push_back(path);
      }
      e.body = std::move(*text);
    }
    out.entries = std::move(entries);
    return out;
  };
  auto running = async::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::string("captured text worker failed"));
  co_return std::move(*done);
}

// A note being edited changes between a capture and its read all the time:
// a warning, once a minute for each module.
log::RepeatGate& changed_file_notes() {
  static log::RepeatGate gate(std::chrono::minutes(1));
  return gate;
}

void note_changed_files(const std::string& label, const std::vector<std::string>& changed) {
  if (changed.empty() || !changed_file_notes().due(label)) return;
  log::warn(kRepoTarget,
            "MODULE_REPO_FILE_CHANGED_AFTER_CAPTURE: the captured bytes land now, the change with the next pass",
            {{"module", label}, {"path", changed.front()}, {"files", std::to_string(changed.size())}});
}

struct Rewrite {
  std::string path;
  std::string sha256;
  std::string text;
};

// The notes a move rewrote, as the write hands them back.
std::vector<Rewrite> rewrites_of(const json::Value& reply) {
  std::vector<Rewrite> out;
  const auto* list = reply.is_object() ? reply.find("rewrites") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  for (const auto& item : list->items()) {
    const auto* path = item.string_member("path");
    const auto* sha = item.string_member("sha256");
    const auto* text = item.string_member("text");
    if (path && sha && text) out.push_back(Rewrite{*path, *sha, *text});
  }
  return out;
}

using RewriteResult = std::expected<std::vector<std::string>, std::string>;

// Puts rewritten notes on disk where the file still has the digest the
// projection held; gives the paths left alone because they changed.
boost::asio::awaitable<RewriteResult> write_rewrites(fs::SharedDirFd root, std::vector<Rewrite> rewrites,
                                                     std::uint64_t limit) {
  std::function<RewriteResult()> work = [root, rewrites = std::move(rewrites), limit]() -> RewriteResult {
    std::vector<std::string> skipped;
    for (const auto& r : rewrites) {
      auto written = rewrite_captured_text(root, r.path, r.sha256, r.text, limit);
      if (!written) return std::unexpected(std::move(written.error()));
      if (!*written) skipped.push_back(r.path);
    }
    return skipped;
  };
  auto running = async::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(std::string("note rewrite worker failed"));
  co_return std::move(*done);
}

// What every batch of a pass shares.
struct PassWrite {
  const GitCapture& git;
  const ObservedRows& observed;
  const moves::MovePlan& plan;
  const std::vector<std::string>& deleted;
  json::Value repair_at;
  std::uint64_t searchable = 0;
  // The acknowledged tree the pass observed.
  std::optional<std::string> prior;
};

struct BatchReply {
  std::vector<Rewrite> rewrites;
};
using BatchResult = std::expected<BatchReply, StepError>;

moves::MovePlan moves_of(const moves::MovePlan& plan, const std::vector<std::size_t>& files, bool dirs) {
  moves::MovePlan out;
  if (dirs) out.dirs = plan.dirs;
  out.files.reserve(files.size());
  for (auto m : files) out.files.push_back(plan.files[m]);
  return out;
}

// One batch: its texts read, its rows observed, its write sent, the write's
// row notes cleared.
// `tree`: what the last batch acknowledges; `guard_tree`: the acknowledged
// tree the batch expects, when not the observed one.
boost::asio::awaitable<BatchResult> write_batch(session::ServiceSession& session,
                                                const kavro::conversion::CaptureRoot& root, const PassWrite& pass,
                                                const PassBatch& batch, std::vector<FileEntry> entries,
                                                std::vector<bool> wanted, std::vector<std::string> convert, bool last,
                                                const std::string& label, const std::string& tree,
                                                const std::optional<std::string>& guard_tree) {
  auto reading = with_captured_texts(root.root, pass.git.tree, std::move(entries), std::move(wanted), pass.searchable);
  auto texts = co_await std::move(reading);
  if (!texts) co_return std::unexpected(StepError::text(std::move(texts.error())));
  note_changed_files(label, texts->changed);
  auto* read = &texts->entries;
  std::vector<std::string> paths;
  paths.reserve(read->size());
  for (const auto& e : *read) paths.push_back(joined_path(e.dir, e.name, e.extension));
  // The rows the batch deletes or moves are compared too; a move it only
  // re-spells landed in an earlier batch of this pass.
  std::vector<std::string> deleted;
  deleted.reserve(batch.deleted.size());
  for (auto d : batch.deleted) deleted.push_back(pass.deleted[d]);
  std::vector<std::string> ids = deleted;
  for (auto m : batch.moves) ids.push_back(pass.plan.files[m].id);
  const session::ServiceBindings bindings{
      {"files", file_entries_binding(*read)},
      {"observed", pass.observed.batch(paths, ids, guard_tree)},
      {"tree", json::Value::string(tree)},
      {"moves", moves::moves_binding(moves_of(pass.plan, batch.moves, batch.dir_moves))},
      {"respell", moves::moves_binding(moves_of(pass.plan, batch.respell, batch.respell_dirs))},
      {"deleted", text_array(deleted)},
      {"repair_requested_at", last ? pass.repair_at : json::Value()},
      {"links", text_array(pass.git.links)},
      {"link_roots", pass.git.link_roots ? text_array(*pass.git.link_roots) : json::Value()},
      {"convert", text_array(convert)},
      {"last", json::Value::boolean(last)},
  };
  read->clear();
  auto applied = co_await send(session, kMembershipStatement, bindings);
  if (!applied)
    co_return std::unexpected(substrate(std::move(applied.error())).context("apply exact module file membership"));
  const auto* settled = applied->is_object() ? applied->find("settled") : nullptr;
  const auto* changed = applied->is_object() ? applied->string_member("changed") : nullptr;
  if (settled != nullptr && settled->is_bool() && !settled->as_bool() && changed != nullptr &&
      *changed == "projection") {
    co_return std::unexpected(StepError::text("module projection changed during snapshot", StepKind::kRaced)
                                  .context("apply exact module file membership"));
  }
  if (settled == nullptr || !settled->is_bool() || !settled->as_bool()) {
    co_return std::unexpected(
        StepError::text("module file membership did not report settlement: " + json::write_compact(*applied)));
  }
  auto cleared = co_await send(session, kClearPassNotesStatement);
  if (!cleared) co_return std::unexpected(substrate(std::move(cleared.error())).context("clear the write's row notes"));
  co_return BatchReply{rewrites_of(*applied)};
}

// Writes a batch's rewritten notes to disk; where a file changed since the
// capture, its rewrite is left out and a repair asked for, since the
// projection then holds a text the disk lacks.
boost::asio::awaitable<Done> put_rewrites(session::ServiceSession& session, fs::SharedDirFd root,
                                          std::vector<Rewrite> rewrites, std::string label) {
  if (rewrites.empty()) co_return Done{};
  auto writing = write_rewrites(std::move(root), std::move(rewrites), kSearchableBodyCeiling);
  auto skipped = co_await std::move(writing);
  if (!skipped) co_return std::unexpected(StepError::text(std::move(skipped.error())).context("write rewritten notes"));
  for (const auto& path : *skipped) {
    log::warn(
        kRepoTarget,
        "MODULE_REPO_REWRITE_SKIPPED: the note changed on disk after the capture; its link text was not rewritten",
        {{"module", label}, {"path", path}});
  }
  if (!skipped->empty()) {
    auto asked = co_await send(session, kRequestRepairStatement);
    if (!asked) co_return std::unexpected(substrate(std::move(asked.error())));
  }
  co_return Done{};
}

// The projection as the pass starts from: the changed paths' rows, or every
// row (the one read before the capture when there was one).
Step<json::Value> read_observation(session::ServiceSession& session, bool incremental,
                                   const std::vector<git_snapshot::GitChange>& changes,
                                   std::optional<json::Value> early) {
  if (incremental) {
    const session::ServiceBindings paths{{"paths", incremental_path_keys(changes)}};
    auto observed = co_await send(session, kIncrementalObserveStatement, paths);
    if (!observed) co_return std::unexpected(substrate(std::move(observed.error())));
    co_return std::move(*observed);
  } else if (early) {
    co_return std::move(*early);
  } else {
    auto observed = co_await send(session, kFullObserveStatement);
    if (!observed) {
      co_return std::unexpected(substrate(std::move(observed.error())).context("capture existing module projection"));
    }
    co_return std::move(*observed);
  }
}

// The longest a request of the pass may take, and what one aims at.
std::chrono::milliseconds request_limit_of(const ReconcileObserver& observer) {
  if (observer.request_limit.count() > 0) return observer.request_limit;
  return http::HttpClientOptions{}.default_timeout;
}

using OpenedSession = std::expected<session::ServiceSession, session::ModuleServiceError>;

// A service session for the pass, its requests bounded as the observer says.
boost::asio::awaitable<OpenedSession> open_pass_session(session::AdmittedModule& module,
                                                        const ReconcileObserver& observer) {
  auto opened = co_await session::open_dedidiv_service_session(module);
  if (opened && observer.request_limit.count() > 0) opened->client.request_limit = observer.request_limit;
  co_return opened;
}

// The tree a full pass followed by passes beside it acknowledges: its own
// capture, with the claimed paths as the passes beside it left them.
boost::asio::awaitable<std::expected<std::string, StepError>> followed_tree(fs::SharedDirFd root, std::string own,
                                                                            std::optional<std::string> beside,
                                                                            std::vector<std::string> claimed) {
  using Grafted = std::expected<std::string, repo::RepoCommitError>;
  if (!beside || claimed.empty()) co_return own;
  std::function<Grafted()> work = [root, own = std::move(own), beside = std::move(*beside),
                                   claimed = std::move(claimed)]() mutable -> Grafted {
    return git_snapshot::graft_tree(*root, own, beside, std::move(claimed));
  };
  auto running = async::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) co_return std::unexpected(StepError::text("the tree graft's worker failed"));
  if (!*done) co_return std::unexpected(StepError::text(done->error().text()).context("graft the claimed paths"));
  co_return std::move(**done);
}

// How a full pass's batches follow the passes beside it: where each piece of
// its plan lies, and how many of its unlanded moves reserve each path.
struct Following {
  SidePasses& company;
  const PlanPaths& paths;
  std::map<std::string, std::size_t, std::less<>> reserved;
};

// The moves of `batch` have landed or been left out: the paths no other
// move of the pass still reserves are given up.
void release_moves(Following& following, const PassBatch& batch) {
  std::vector<std::string> released;
  for (auto m : batch.moves) {
    for (const auto* end : {&following.paths.moves[m].first, &following.paths.moves[m].second}) {
      auto it = following.reserved.find(*end);
      if (it == following.reserved.end()) continue;
      if (--it->second == 0) {
        released.push_back(it->first);
        following.reserved.erase(it);
      }
    }
  }
  following.company.release(released);
}

// The pass's planned batches in order, a few to a request as their time
// allows (RequestPace), each request written and its re-spelt notes put on
// disk before the next; the service session is opened anew when it has
// lived long enough. A full pass `following` passes beside it writes each
// request in its turn, without what they claimed, and closes their company
// with its last; a pass beside a full pass (`beside`) claims the notes each
// request re-spelled. Gives the tree the pass acknowledged.
Step<std::string> write_batches(session::AdmittedModule& module, OpenedSession& second,
                                const kavro::conversion::CaptureRoot& root, const PassWrite& pass,
                                const std::vector<PassBatch>& batches, std::vector<FileEntry> entries,
                                const std::vector<bool>& wanted, std::vector<std::vector<std::string>> convert,
                                const ReconcileObserver& observer, Following* following, SidePasses* beside) {
  const auto label = module.label();
  auto opened_at = std::chrono::steady_clock::now();
  RequestPace pace(request_limit_of(observer) / kRequestTargetShare, observer.batches_per_request);
  std::string acknowledged = pass.git.tree;
  std::size_t request = 0;
  for (std::size_t b = 0; b < batches.size(); ++request) {
    // The service's grant lives a few minutes and a large pass outlasts it:
    // its batches go on in a session opened anew.
    if (std::chrono::steady_clock::now() - opened_at >= observer.renew_session_after) {
      auto finished = session::ensure_work_terminalizable(std::move(*second));
      if (!finished)
        co_return std::unexpected(substrate(std::move(finished.error())).context("finish a batch's session"));
      second = co_await open_pass_session(module, observer);
      if (!second) co_return std::unexpected(StepError::text(second.error().text()));
      opened_at = std::chrono::steady_clock::now();
    }
    std::size_t taken = 0;
    const auto planned = joined_batches(batches, b, pace.next(), entries, wanted, kSentBodiesPerBatch, taken);
    const bool last = b + taken == batches.size();
    {
      // Passes beside this one write between its requests, never during one.
      std::optional<SidePasses::Turn> turn;
      const bool follows = following != nullptr && !following->company.closed();
      if (follows) {
        auto waiting = following->company.full_turn();
        auto got = co_await std::move(waiting);
        turn.emplace(std::move(got));
      }
      auto* claims = follows ? &following->company.claims() : nullptr;
      const auto joined = claims != nullptr ? leave_claimed(planned, following->paths, *claims) : planned;
      std::vector<FileEntry> batch_entries;
      std::vector<bool> batch_wanted;
      batch_entries.reserve(joined.entries.size());
      for (auto i : joined.entries) {
        batch_entries.push_back(std::move(entries[i]));
        batch_wanted.push_back(wanted[i]);
      }
      std::vector<std::string> batch_convert;
      for (std::size_t k = b; k < b + taken; ++k) {
        for (auto& path : convert[k]) {
          if (claims == nullptr || !claims->covers(path)) batch_convert.push_back(std::move(path));
        }
      }
      const bool empty = joined.entries.empty() && joined.moves.empty() && joined.deleted.empty() &&
                         joined.respell.empty() && !joined.dir_moves && !joined.respell_dirs && batch_convert.empty();
      std::optional<std::string> guard;
      if (follows) guard = following->company.acknowledged();
      if (last && follows) {
        auto grafting = followed_tree(root.root, pass.git.tree, guard ? guard : pass.prior, claims->list());
        auto grafted = co_await std::move(grafting);
        if (!grafted) co_return std::unexpected(std::move(grafted.error()));
        acknowledged = std::move(*grafted);
      }
      if (!empty || last) {
        if (observer.before_request) {
          observer.before_request(
              RequestLoad{joined.entries.size(), joined.moves.size(), joined.deleted.size(), joined.respell.size()});
        }
        const auto started = std::chrono::steady_clock::now();
        auto writing = write_batch(*second, root, pass, joined, std::move(batch_entries), std::move(batch_wanted),
                                   std::move(batch_convert), last, label, acknowledged, guard);
        auto written = co_await std::move(writing);
        if (!written) co_return std::unexpected(std::move(written.error()));
        pace.took(std::chrono::steady_clock::now() - started);
        if (beside != nullptr) {
          for (const auto& rewrite : written->rewrites) beside->claims().add(rewrite.path);
          if (last) beside->acknowledged(acknowledged);
        }
        // The notes a batch re-spelled go to disk before the next batch: a
        // pass cut short later has them there already.
        auto putting = put_rewrites(*second, root.root, std::move(written->rewrites), label);
        auto put = co_await std::move(putting);
        if (!put) co_return std::unexpected(std::move(put.error()));
      }
      if (follows) {
        release_moves(*following, planned);
        if (last) {
          following->company.acknowledged(acknowledged);
          following->company.close();
        }
      }
    }
    b += taken;
    if (last) break;
    log::debug(kRepoTarget, "MODULE_REPO_BATCH_LANDED",
               {{"module", label},
                {"batch", std::to_string(request + 1)},
                {"of", std::to_string(batches.size())},
                {"landed", std::to_string(b)}});
    if (observer.after_batch) {
      auto hooking = observer.after_batch(request);
      auto hooked = co_await std::move(hooking);
      if (!hooked) co_return std::unexpected(std::move(hooked.error()));
    }
  }
  co_return acknowledged;
}

// Once the pass acknowledged its tree, the store keeps what that tree
// reaches and drops the rest when it has grown well past it. A failure
// leaves the store as it was: the pass landed, and a later one tries again.
boost::asio::awaitable<void> keep_store(fs::SharedDirFd root, std::string tree, std::string label) {
  using Kept = std::expected<bool, repo::RepoCommitError>;
  std::function<Kept()> work = [root, tree = std::move(tree)]() -> Kept {
    return git_snapshot::keep_store_to_tree(*root, tree);
  };
  auto running = async::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done) {
    log::warn(kRepoTarget, "MODULE_REPO_STORE_UPKEEP_FAILED",
              {{"module", label}, {"error", "store upkeep worker failed"}});
  } else if (!*done) {
    log::warn(kRepoTarget, "MODULE_REPO_STORE_UPKEEP_FAILED", {{"module", label}, {"error", done->error().text()}});
  } else if (**done) {
    log::info(kRepoTarget, "MODULE_REPO_STORE_PRUNED", {{"module", label}});
  }
}

struct UnpairedChanges {
  std::size_t added = 0;
  std::size_t removed = 0;
};

UnpairedChanges unpaired_of(const std::vector<git_snapshot::GitChange>& changes) {
  UnpairedChanges out;
  for (const auto& change : changes) {
    out.added += std::holds_alternative<git_snapshot::GitAdded>(change) ? 1 : 0;
    out.removed += std::holds_alternative<git_snapshot::GitDeleted>(change) ? 1 : 0;
  }
  return out;
}

// Git paired no added path with a deleted one: the deleted rows' metadata
// goes with them, which the operator is told.
void warn_unpaired_changes(const UnpairedChanges& unpaired, const std::string& label) {
  if (unpaired.added > 0 && unpaired.removed > 0) {
    log::warn(
        kRepoTarget,
        "MODULE_REPO_GIT_DELETE_ADD: Git did not pair these paths; deleted record metadata is not retained",
        {{"module", label}, {"added", std::to_string(unpaired.added)}, {"deleted", std::to_string(unpaired.removed)}});
  }
}

// What an unfinished earlier pass left behind, followed toward the disk:
// said once a pass, with a path for the operator to look at.
void warn_unfollowed(const moves::FollowedChanges& followed, const std::string& label) {
  if (!followed.new_records.empty()) {
    log::warn(kRepoTarget,
              "MODULE_REPO_MOVE_NOT_FOLLOWED: the projection holds no record to move or edit for these paths; they "
              "get new records",
              {{"module", label},
               {"paths", std::to_string(followed.new_records.size())},
               {"first", followed.new_records.front()}});
  }
  if (!followed.stray_rows.empty()) {
    log::warn(kRepoTarget, "MODULE_REPO_STRAY_RECORDS: records whose files are gone without a Git change are deleted",
              {{"module", label},
               {"paths", std::to_string(followed.stray_rows.size())},
               {"first", followed.stray_rows.front()}});
  }
}

// The paths of `changed` below which (or at which) more than
// kBesideFilesPerPass of the captured files lie.
std::vector<std::string> oversized_paths(const std::vector<std::string>& changed,
                                         const std::vector<git_snapshot::CapturedFile>& files) {
  std::vector<std::string> out;
  for (const auto& path : changed) {
    const std::string below = path + "/";
    std::size_t n = 0;
    for (const auto& file : files) n += file.path == path || file.path.starts_with(below) ? 1 : 0;
    if (n > kBesideFilesPerPass) out.push_back(path);
  }
  return out;
}

// Where each piece of a full pass's plan lies (side_passes.hpp).
PlanPaths plan_paths_of(const std::vector<FileEntry>& entries, const moves::MovePlan& plan,
                        const std::vector<std::string>& deleted, const std::vector<Entry>& rows) {
  PlanPaths out;
  out.entries.reserve(entries.size());
  for (const auto& e : entries) out.entries.push_back(joined_path(e.dir, e.name, e.extension));
  out.moves.reserve(plan.files.size());
  for (const auto& move : plan.files) {
    out.moves.emplace_back(move.old_path, joined_path(dir_key(move.dir), move.name, move.extension));
  }
  std::map<std::string_view, std::string_view> path_of;
  for (const auto& row : rows) path_of.emplace(row.id, row.path);
  out.deleted.reserve(deleted.size());
  for (const auto& id : deleted) {
    auto found = path_of.find(id);
    out.deleted.emplace_back(found == path_of.end() ? std::string_view() : found->second);
  }
  for (const auto& dir : plan.dirs) out.dirs.emplace_back(dir.old_path, dir.path);
  return out;
}

Step<void> reconcile_round(session::AdmittedModule& module, PathList changed, const ReconcileObserver& observer) {
  const auto label = module.label();
  SidePasses* const company = observer.company.company.get();
  // A pass beside a full pass, or a full pass that passes beside it follow.
  SidePasses* const beside = company != nullptr && observer.company.beside && changed ? company : nullptr;
  SidePasses* const leading = company != nullptr && !observer.company.beside && !changed ? company : nullptr;
  log::info(kRepoTarget, "MODULE_REPO_RECONCILE_STARTED",
            {{"module", label},
             {"pass", beside != nullptr ? "beside"
                      : changed         ? "paths"
                                        : "full"}});

  auto first = co_await open_pass_session(module, observer);
  if (!first) co_return std::unexpected(StepError::text(first.error().text()));

  auto repair_reply = co_await send(*first, kRepairRequestStatement);
  if (!repair_reply) co_return std::unexpected(substrate(std::move(repair_reply.error())));
  // A repair asked for while a full pass runs is that pass's or the next one's.
  const bool repair = beside == nullptr && repair_requested(*repair_reply);
  const bool from_paths = changed.has_value() && !repair;

  std::optional<json::Value> early;
  if (!from_paths) {
    auto observed = co_await send(*first, kFullObserveStatement);
    if (!observed) co_return std::unexpected(substrate(std::move(observed.error())));
    early = std::move(*observed);
  }
  log::info(kRepoTarget, "MODULE_REPO_OBSERVED", {{"module", label}});

  std::optional<std::string> prior;
  if (early) {
    if (const auto* tree = early->string_member("tree")) prior = *tree;
  } else {
    auto tree = co_await send(*first, kPriorTreeStatement);
    if (!tree) co_return std::unexpected(substrate(std::move(tree.error())));
    if (tree->is_string()) prior = tree->as_string();
  }

  // Beside a full pass only a pass from the acknowledged tree can run: a
  // capture of the whole module is the full pass's.
  if (beside != nullptr && !prior) {
    beside->refuse_beside();
    co_return Done{};
  }
  auto root = co_await kavro::conversion::open_capture_root(*first);
  if (!root) co_return std::unexpected(StepError::text(root.error().text()));
  auto capturing = capture(*root, prior, changed, from_paths && prior.has_value(), beside == nullptr);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return std::unexpected(capture_failure(captured.error()));
  if (beside != nullptr && captured->tree_lost) {
    beside->refuse_beside();
    co_return Done{};
  }
  GitCapture& git = captured->git;
  const bool incremental = captured->incremental;
  if (captured->tree_lost) {
    log::warn(kRepoTarget,
              "MODULE_REPO_ACKNOWLEDGED_TREE_LOST: the private Git store lacks the acknowledged tree; moved files "
              "become new records",
              {{"module", label}});
  }
  log::info(kRepoTarget, "MODULE_REPO_CAPTURED", {{"module", label}, {"files", std::to_string(git.files.size())}});
  if (beside != nullptr && git.files.size() > kBesideFilesPerPass) {
    beside->oversized(oversized_paths(*changed, git.files));
    co_return Done{};
  }

  if (observer.after_capture) {
    auto hooking = observer.after_capture();
    auto hooked = co_await std::move(hooking);
    if (!hooked) co_return std::unexpected(std::move(hooked.error()));
  }

  auto second = co_await open_pass_session(module, observer);
  if (!second) co_return std::unexpected(StepError::text(second.error().text()));

  auto reading = read_observation(*second, incremental, git.changes, std::move(early));
  auto read = co_await std::move(reading);
  if (!read) co_return std::unexpected(std::move(read.error()));
  json::Value observation = std::move(*read);
  sort_observation(observation);
  auto projection = decode_projection(observation);
  if (!projection) {
    co_return std::unexpected(
        StepError::text(std::move(projection.error())).context("decode existing module projection"));
  }
  if (projection->tree != prior) {
    co_return std::unexpected(StepError::text("projection changed during Git capture", StepKind::kRaced));
  }

  if (captured->tree_lost) git.changes = unpaired_changes(*projection, git.files);
  const auto unpaired = unpaired_of(git.changes);
  auto followed = moves::follow_changes(*projection, git.files, git.changes);
  warn_unfollowed(followed, label);
  git.changes = std::move(followed.changes);
  auto plan = moves::pair_moves(*projection, git.files, git.changes);
  if (!plan) co_return std::unexpected(StepError::text(std::move(plan.error())));
  if (incremental) plan->dirs.clear();
  const auto deleted = deleted_record_ids(projection->files, incremental, git.changes, git.files);

  auto settings = co_await session::read_files_settings(*second);
  if (!settings) co_return std::unexpected(substrate(std::move(settings.error())));
  const auto searchable = std::min({settings->searchable_body_bytes, kSearchableBodyCeiling, kSentBodyCeiling});
  auto entries = membership_file_entries(git.files, projection->files, searchable);

  std::set<std::string> missing_body;
  if (!incremental) {
    auto missing = co_await send(*second, kMissingBodyStatement);
    if (!missing) co_return std::unexpected(substrate(std::move(missing.error())));
    if (!missing->is_array()) co_return std::unexpected(StepError::text("missing-body repair paths"));
    for (const auto& item : missing->items()) {
      if (item.is_string()) missing_body.insert(item.as_string());
    }
    prune_unchanged_entries(entries, missing_body, projection->files, repair);
  }
  const auto wanted = entries_needing_text(entries, incremental, missing_body, projection->files);
  std::vector<std::string> move_targets;
  move_targets.reserve(plan->files.size());
  for (const auto& move : plan->files)
    move_targets.push_back(joined_path(dir_key(move.dir), move.name, move.extension));
  const BatchBounds bounds{std::max<std::size_t>(1, observer.files_per_batch), kSentBodiesPerBatch,
                           std::max<std::size_t>(1, observer.changes_per_batch)};
  const auto batches = plan_batches(entries, wanted, move_targets, !plan->dirs.empty(), deleted.size(), bounds);

  // A conversion is noted in the batch of its file; one whose file the pass
  // does not write (it landed unchanged before) goes with the last.
  std::map<std::string, std::size_t, std::less<>> batch_of_path;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    for (auto i : batches[b].entries)
      batch_of_path.emplace(joined_path(entries[i].dir, entries[i].name, entries[i].extension), b);
  }
  std::vector<std::vector<std::string>> convert(batches.size());
  for (auto& path : conversion_candidates(git.changes)) {
    auto found = batch_of_path.find(path);
    convert[found == batch_of_path.end() ? batches.size() - 1 : found->second].push_back(std::move(path));
  }

  log::info(kRepoTarget, "MODULE_REPO_APPLYING",
            {{"module", label},
             {"files", std::to_string(entries.size())},
             {"batches", std::to_string(batches.size())},
             {"incremental", incremental ? "true" : "false"}});
  json::Value repair_at;
  if (repair) {
    if (const auto* at = repair_reply->find("requested_at")) repair_at = *at;
  }
  const ObservedRows observed(observation);
  const PassWrite pass{git, observed, *plan, deleted, std::move(repair_at), searchable, prior};
  std::optional<PlanPaths> plan_paths;
  std::optional<Following> following;
  if (leading != nullptr) {
    plan_paths = plan_paths_of(entries, *plan, deleted, projection->files);
    following.emplace(Following{*leading, *plan_paths, {}});
    for (const auto& [from, to] : plan_paths->moves) {
      for (const auto* end : {&from, &to}) {
        ++following->reserved[*end];
        leading->reservations().add(*end);
      }
    }
  }
  // What this pass writes is claimed before anything of it is written.
  if (beside != nullptr) beside->claims().add(*changed);
  auto writing = write_batches(module, second, *root, pass, batches, std::move(entries), wanted, std::move(convert),
                               observer, following ? &*following : nullptr, beside);
  auto written = co_await std::move(writing);
  if (!written) co_return std::unexpected(std::move(written.error()));
  auto promoted = co_await kavro::conversion::promote_indexed_conversions(*second);
  if (!promoted) co_return std::unexpected(substrate(std::move(promoted.error())));

  auto finished = session::ensure_work_terminalizable(std::move(*second));
  if (!finished)
    co_return std::unexpected(substrate(std::move(finished.error())).context("finish exact module reconciliation"));

  warn_unpaired_changes(unpaired, label);
  // A pass by paths that found nothing changed added nothing to the store;
  // one beside a full pass leaves it to the full pass, whose capture the
  // acknowledged tree does not reach yet.
  if ((!incremental || !git.changes.empty()) && beside == nullptr) {
    auto keeping = keep_store(root->root, *written, label);
    co_await std::move(keeping);
  }
  log::debug(kRepoTarget, "MODULE_REPO_RECONCILED", {{"module", label}});
  co_return Done{};
}

}  // namespace

Step<void> reconcile_module_repo(session::AdmittedModule& module, PathList changed, ReconcileObserver observer) {
  co_return co_await reconcile_round(module, std::move(changed), observer);
}

}  // namespace kavro::module_repo
