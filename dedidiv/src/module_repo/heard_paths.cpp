/*
 * Keeps the paths of each module that still wait for a pass, ranks them by when they were heard,
 * and mirrors them into a small JSON file. A journal is opened from disk and adopted into the map;
 * after that, sync writes it on a worker thread and flush on the calling thread. Each module
 * remembers what its journal was last given, which spares writes that would change nothing.
 * Numbered turns settle which of two overlapping writes stands. Only the journal's write takes a
 * lock; the map has none, so calls on it must not overlap.
 */
#include "module_repo/heard_paths.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "async/blocking.hpp"
#include "conversion/capture_gate.hpp"
#include "fs/atomic_file_write.hpp"
#include "fs/regular_file_read.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "log/logger.hpp"
#include "module_repo/watcher_context.hpp"
#include "repo/projection_class.hpp"

namespace kavro::module_repo {
namespace {

using Opened = std::expected<std::shared_ptr<HeardJournal>, StepError>;

void warn_journal(const Label& label, std::string error) {
  log::warn(kRepoTarget, "MODULE_REPO_HEARD_JOURNAL_FAILED: the paths heard before a stop are kept in memory only",
            {{"module", label}, {"error", std::move(error)}});
}

// The journal's folder and what the journal holds, off the runtime's threads.
Opened open_journal_now(const fs::SharedDirFd& root, const Label& label) {
  // The second folder is opened inside the first, so the order matters. A folder that cannot be
  // opened is an error, unlike an unreadable journal, because without the folder there would be
  // nowhere to write later.
  auto kavro = git_snapshot::open_private_git_dir(*root, git_snapshot::kStoreLevels[0]);
  if (!kavro) return std::unexpected(StepError::text(kavro.error().text()));
  auto folder = git_snapshot::open_private_git_dir(*kavro, git_snapshot::kStoreLevels[1]);
  if (!folder) return std::unexpected(StepError::text(folder.error().text()));
  auto dir = std::make_shared<const fs::DirFd>(std::move(*folder));
  PathScope paths;
  auto text = fs::read_whole_regular_file_at(*dir, kHeardJournalName, kHeardJournalLimit);
  if (text) {
    auto read = heard_journal_paths(*text);
    if (read) {
      paths = std::move(*read);
    } else {
      // The text is dropped as a whole and the journal still opens, so damaged content does not
      // keep the module from getting one.
      warn_journal(label, "the journal holds no list of paths and is taken for empty");
    }
  } else if (text.error().error.os_error != ENOENT) {
    warn_journal(label, "read the journal: " + text.error().error.text());
  }
  return std::make_shared<HeardJournal>(std::move(dir), std::move(paths));
}

}  // namespace

// Two held paths a.md and b.md become {"paths":["a.md","b.md"]}, the form heard_journal_paths
// reads back.
std::string heard_journal_text(const PathScope& paths) {
  std::vector<json::Value> items;
  items.reserve(paths.size());
  for (const auto& path : paths) items.push_back(json::Value::string(path));
  return json::write_compact(json::Value::object({json::Member{"paths", json::Value::array(std::move(items)), {}}}));
}

std::optional<PathScope> heard_journal_paths(std::string_view text) {
  auto value = json::read(text);
  if (!value || !value->is_object()) return std::nullopt;
  const auto* list = value->find("paths");
  if (list == nullptr || !list->is_array()) return std::nullopt;
  PathScope out;
  for (const auto& item : list->items()) {
    // One item that is no string rejects the whole text, so ["a.md", 3] gives nothing, while an
    // empty or excluded path is merely skipped. An empty list is valid and gives an empty set.
    if (!item.is_string()) return std::nullopt;
    const auto& path = item.as_string();
    if (!path.empty() && repo::projection_exclusion(path) == repo::ProjectionClass::kCanonical) out.insert(path);
  }
  return out;
}

std::expected<bool, std::string> HeardJournal::write(const PathScope& paths, std::uint64_t turn) {
  std::lock_guard hold(writing_);
  // If a sync drew turn 5 and a flush drew turn 6 and wrote first, the sync arrives with 5 < 6 and
  // leaves the file alone. The lock is held through the file write, so the check and the
  // replacement cannot interleave with another writer.
  if (turn < written_turn_) return false;
  auto written = fs::write_file_atomic(*dir_, ".tmp-heard-", kHeardJournalName, heard_journal_text(paths));
  if (!written) return std::unexpected("write the journal: " + written.error().error.text());
  // Set only after success: a failed write claims no turn and does not shut out an earlier one
  // still on its way.
  written_turn_ = turn;
  return true;
}

Step<std::shared_ptr<HeardJournal>> open_heard_journal(session::AdmittedModule& module) {
  auto opened = co_await session::open_dedidiv_service_session(module);
  if (!opened) co_return std::unexpected(StepError::text(opened.error().text()));
  auto root = co_await kavro::conversion::open_capture_root(*opened);
  if (!root) co_return std::unexpected(StepError::text(root.error().text()));
  const fs::SharedDirFd dir = root->root;
  const Label label = module.label();
  // The closure owns copies of the directory handle and the label because it runs on another
  // thread. The session stays open until the read is done and is finished only afterwards.
  std::function<Opened()> work = [dir, label] { return open_journal_now(dir, label); };
  auto running = async::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  // Two layers of failure: the outer one is the worker itself, the inner one is what
  // open_journal_now reported.
  if (!done) co_return std::unexpected(StepError::text("the journal's worker failed"));
  if (!*done) co_return std::unexpected(std::move(done->error()));
  auto finished = session::ensure_work_terminalizable(std::move(*opened));
  if (!finished) co_return std::unexpected(StepError::substrate(std::move(finished.error())));
  co_return std::move(**done);
}

void HeardPaths::hear(const Label& label, const HeardOrder& paths) {
  auto& module = modules_[label];
  for (const auto& [path, mark] : paths) {
    module.held.insert(path);
    auto& at = module.heard_at[path];
    // A new entry starts at 0, and a mark never goes back: a path heard at 9 and then reported
    // with 7 stays at 9.
    at = std::max(at, mark);
  }
}

std::vector<std::string> HeardPaths::newest(const Label& label, std::size_t limit,
                                            const std::function<bool(const std::string&)>& usable) {
  auto& module = modules_[label];
  // Marks outlive their paths until this sweep. With 10 paths held it runs once there are more
  // than 1044 marks, so the cost of scanning them is not paid on every call.
  if (module.heard_at.size() > 2 * module.held.size() + 1024) {
    std::erase_if(module.heard_at, [&module](const auto& entry) { return !module.held.contains(entry.first); });
  }
  // Holds pointers into the held set instead of copies, so `usable` must not change that set. The
  // chosen paths are copied out at the end.
  std::vector<std::pair<std::uint64_t, const std::string*>> ready;
  for (const auto& path : module.held) {
    if (!usable(path)) continue;
    const auto at = module.heard_at.find(path);
    ready.emplace_back(at == module.heard_at.end() ? 0 : at->second, &path);
  }
  const auto take = std::min(limit, ready.size());
  // Later marks first; paths of one mark in their order.
  std::partial_sort(
      ready.begin(), ready.begin() + static_cast<std::ptrdiff_t>(take), ready.end(),
      [](const auto& a, const auto& b) { return a.first != b.first ? a.first > b.first : *a.second < *b.second; });
  // With a at 7, b at 9 and c at 7, a limit of 2 gives b, then a.
  std::vector<std::string> out;
  out.reserve(take);
  for (std::size_t i = 0; i < take; ++i) out.push_back(*ready[i].second);
  return out;
}

bool HeardPaths::has_journal(const Label& label) const {
  // Uses find, so asking about an unknown module does not create an entry for it.
  auto it = modules_.find(label);
  return it != modules_.end() && it->second.journal != nullptr;
}

void HeardPaths::adopt(const Label& label, std::shared_ptr<HeardJournal> journal) {
  auto& module = modules_[label];
  module.held.insert(journal->paths().begin(), journal->paths().end());
  // The file already holds these paths, so a sync writes nothing until the held set differs from
  // them. They get no mark and therefore rank as 0 in newest.
  module.written = journal->paths();
  if (!module.written.empty()) {
    log::info(kRepoTarget, "MODULE_REPO_HEARD_RESUMED",
              {{"module", label}, {"paths", std::to_string(module.written.size())}});
  }
  module.journal = std::move(journal);
}

boost::asio::awaitable<void> HeardPaths::sync(const Label& label) {
  auto it = modules_.find(label);
  if (it == modules_.end() || it->second.journal == nullptr || it->second.held == it->second.written) co_return;
  using Written = std::expected<bool, std::string>;
  // The worker gets its own copy of the paths and a share of the journal, so it stays valid if the
  // module is dropped meanwhile. The turn is drawn now, before the write is queued, so that a
  // later flush outranks it.
  std::function<Written()> work = [journal = it->second.journal, paths = it->second.held,
                                   turn = it->second.journal->next_turn()] { return journal->write(paths, turn); };
  // A second copy for after the write: the held set may have changed by then, and recording what
  // was really written lets the next sync see the difference.
  const auto paths = it->second.held;
  auto running = async::run_blocking(std::move(work));
  auto done = co_await std::move(running);
  if (!done || !*done) {
    warn_journal(label, !done ? std::string("the journal's worker failed") : done->error());
    co_return;
  }
  // Looked up again: the map may have changed while the write ran. A write
  // left out for a later one says nothing of what the journal holds.
  if (auto again = modules_.find(label); **done && again != modules_.end()) again->second.written = paths;
}

void HeardPaths::flush(RepoWake& wake) {
  for (auto& [label, module] : modules_) {
    if (module.journal == nullptr) continue;
    PathScope paths = module.held;
    // A module marked for repair keeps its heard paths too: the next start
    // takes them beside the full pass it runs in any case.
    const auto pending = wake.paths_of(label);
    // Merged into a local copy; the held set itself stays as it is.
    paths.insert(pending.begin(), pending.end());
    if (paths == module.written) continue;
    auto written = module.journal->write(paths, module.journal->next_turn());
    if (!written) {
      warn_journal(label, written.error());
      // One module's failure does not keep the others from being written.
      continue;
    }
    if (*written) module.written = std::move(paths);
  }
}

void HeardPaths::retain_only(const LabelSet& labels) {
  // Drops the held paths, marks and journal handle from memory; the file on disk is not touched.
  std::erase_if(modules_, [&labels](const auto& item) { return !labels.contains(item.first); });
}

}  // namespace kavro::module_repo
