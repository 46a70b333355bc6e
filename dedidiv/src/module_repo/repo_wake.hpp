#pragma once
// The reconciliation loop's wake state: a wake signal, the membership dirty
// set (per module label, the paths file events reported, or just the fact
// that a pass was requested) and the request for a pass over every module.
// Marks come from any thread; the loop takes everything at once per pass.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "async/notifier.hpp"
#include "async/task.hpp"

namespace kavro::module_repo {

using Label = std::string;
using LabelSet = std::set<Label>;

// Reconcile the whole module. Only take_dirty_scopes makes it.
struct WholeScope {
  bool operator==(const WholeScope&) const = default;
};
// These paths changed; none known for a plain reconciliation request.
using PathScope = std::set<std::string>;
// Each path with the number of the mark that named it last: a later mark has
// a larger number, so the paths heard last are told from a backlog.
using HeardOrder = std::map<std::string, std::uint64_t>;
using DirtyScope = std::variant<WholeScope, PathScope>;
using WorkMap = std::map<Label, DirtyScope>;

class RepoWake {
 public:
  // The loop waits here; every mark notifies it.
  [[nodiscard]] async::Notifier& wake() { return wake_; }

  // A reconciliation was requested for `label`: an empty entry unless one exists.
  void mark_requested(const Label& label);
  // The file events of one module. Nothing: the source cannot say what
  // changed, so the module is marked for a full repair (kept beside its
  // paths, so no mode of the next take can drop it). An empty list changes
  // nothing.
  void mark_paths_dirty(const Label& label, const std::optional<std::vector<std::string>>& paths);
  // Sets the full-pass request, then notifies.
  void request_full_pass();

  [[nodiscard]] bool has_pending_work();

  // Takes and clears the full-pass request and the whole dirty set. A full
  // pass (Whole for every target) when the request was set and the previous
  // targets are not a non-empty proper subset of `targets`; otherwise the
  // dirty entries of current targets, Whole for those marked for repair.
  // Entries of other labels are dropped. `heard`, when given, gets the
  // paths of every current target's entry, whatever scope it is given, each
  // with the number of its last mark.
  [[nodiscard]] WorkMap take_dirty_scopes(const LabelSet& targets, const LabelSet& previous_targets,
                                          std::map<Label, HeardOrder>* heard = nullptr);

  // The paths marked for `label`, each with the number of its last mark,
  // when its entry holds some and no repair, the entry taken with them;
  // nothing (and the entry kept) otherwise. What the passes beside a full
  // pass take: a repair or a plain request is the next pass's.
  [[nodiscard]] std::optional<HeardOrder> take_paths(const Label& label);
  // The paths marked for `label`, whatever else its entry holds (a repair
  // too), the entry left as it is: what a stop keeps in the journal, where a
  // repair is the next start's full pass anyway.
  [[nodiscard]] PathScope paths_of(const Label& label);

 private:
  async::Notifier wake_;
  std::mutex mutex_;
  struct DirtyEntry {
    bool repair = false;
    PathScope paths;
    HeardOrder order;  // the same paths
  };
  std::map<Label, DirtyEntry> dirty_;
  std::uint64_t marks_ = 0;
  std::atomic<bool> full_pass_{false};
};

// Marks `label` requested each time `requests` is notified; runs until aborted.
[[nodiscard]] async::Task<void> spawn_request_marker(const boost::asio::any_io_executor& ex, Label label,
                                                     std::shared_ptr<async::Notifier> requests,
                                                     std::shared_ptr<RepoWake> wake);

}  // namespace kavro::module_repo
