#pragma once
// The paths the watcher heard change and has not yet seen land, per module,
// and the journal that keeps them across a stop (`heard-paths` in the
// module's `.kavro/dedidiv-git`, beside its private git store). A pass that
// fails keeps its paths; the passes beside a module's full pass take them
// first; at a stop, what is held and what the wake still holds go to the
// journal, and the next start of the watcher takes them first again.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "fs/dir_fd.hpp"
#include "module_repo/repo_wake.hpp"
#include "module_repo/step_error.hpp"
#include "session/service_session.hpp"

namespace kavro::module_repo {

// The journal's file in the watcher's private folder of the module.
inline constexpr std::string_view kHeardJournalName = "heard-paths";
// A journal larger than this is taken for damaged: the full pass at the
// start brings whatever it held.
inline constexpr std::uint64_t kHeardJournalLimit = std::uint64_t{64} << 20;

class HeardJournal {
 public:
  // `dir` is the folder the journal lives in; `paths` what it held.
  HeardJournal(fs::SharedDirFd dir, PathScope paths) : dir_(std::move(dir)), paths_(std::move(paths)) {}

  [[nodiscard]] const PathScope& paths() const { return paths_; }
  // The turn of a write about to be handed out, later than every turn
  // handed out before.
  [[nodiscard]] std::uint64_t next_turn() { return ++issued_; }
  // Replaces the journal with `paths` in one step (the safe file layer's
  // rename of a synced temporary sibling), unless a write of a later turn
  // was made already: then false, and the journal keeps that one's. A sync
  // still running on its thread at a stop thus never puts back what the
  // stop's flush replaced. Blocking. The file layer's error.
  [[nodiscard]] std::expected<bool, std::string> write(const PathScope& paths, std::uint64_t turn);

 private:
  fs::SharedDirFd dir_;
  PathScope paths_;
  std::atomic<std::uint64_t> issued_{0};
  std::mutex writing_;
  std::uint64_t written_turn_ = 0;
};

// The journal's text for `paths`, and the paths a text holds: a JSON object
// whose "paths" member lists relative paths. Paths outside the projection
// are left out (a pass could not take them); nothing when the text is no
// such object.
[[nodiscard]] std::string heard_journal_text(const PathScope& paths);
[[nodiscard]] std::optional<PathScope> heard_journal_paths(std::string_view text);

// Opens the module's journal in a service session that passed the capture
// gates, creating its folder as the store's, and reads it: a journal that is
// missing holds nothing, one that cannot be read is a warning and holds
// nothing. The gates' and the file layer's errors as their text.
[[nodiscard]] Step<std::shared_ptr<HeardJournal>> open_heard_journal(session::AdmittedModule& module);

class HeardPaths {
 public:
  // The paths held for `label`.
  [[nodiscard]] PathScope& held(const Label& label) { return modules_[label].held; }
  // Holds the paths a wake gave for `label`, each heard as its mark's number says.
  void hear(const Label& label, const HeardOrder& paths);
  // Up to `limit` held paths of `label` that `usable` takes, the ones heard
  // last first (a path held from a journal or a pass that failed before
  // this process heard it counts as the oldest), so what was heard last
  // never waits behind a backlog.
  [[nodiscard]] std::vector<std::string> newest(const Label& label, std::size_t limit,
                                                const std::function<bool(const std::string&)>& usable);
  [[nodiscard]] bool has_journal(const Label& label) const;
  // Keeps `journal` for `label`; what it holds joins the held paths.
  void adopt(const Label& label, std::shared_ptr<HeardJournal> journal);
  // Writes the journal of `label` when its held paths differ from what it
  // was last given; a failure is a warning, tried again at the next sync.
  [[nodiscard]] boost::asio::awaitable<void> sync(const Label& label);
  // At a stop: each journal gets its module's held paths and the paths the
  // wake still holds for it. Blocking.
  void flush(RepoWake& wake);
  // Forgets the modules not in `labels`.
  void retain_only(const LabelSet& labels);

 private:
  struct Module {
    PathScope held;
    // When each held path was heard; none for one of a journal. Entries of
    // paths no longer held are let go now and then.
    HeardOrder heard_at;
    std::shared_ptr<HeardJournal> journal;
    PathScope written;
  };
  std::map<Label, Module> modules_;
};

}  // namespace kavro::module_repo
