#pragma once
// A module's full pass and the passes by path that run beside it while it
// lasts, so that what the watcher hears during a long full pass lands within
// seconds instead of after it. One of them writes at a time (the turn, which
// a pass beside it gets first: the full pass waits for it between its own
// requests). What a pass beside it wrote (its claims) the full pass leaves
// alone, its guards follow the tree the passes beside it acknowledged, and
// its own acknowledgement takes the claimed paths from that tree, so the
// acknowledged tree always describes the rows. The paths its plan moves a
// record between (its reservations) wait for it, so a moved file keeps its
// record.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/notifier.hpp"
#include "module_repo/membership_bindings.hpp"

namespace kavro::module_repo {

// A pass beside the full pass takes at most this many held paths, the ones
// heard last first, and writes only when its capture holds at most
// kBesideFilesPerPass files (one request's worth): what is heard while a
// backlog lands beside the full pass never waits for all of it.
inline constexpr std::size_t kBesidePathsPerPass = 100;
inline constexpr std::size_t kBesideFilesPerPass = 1000;

// Relative paths of files or folders, each standing for itself and
// everything below it.
class PathRoots {
 public:
  void add(std::string path);
  void add(const std::vector<std::string>& paths);
  void remove(std::string_view path);
  // `path` is one of them or lies below one.
  [[nodiscard]] bool covers(std::string_view path) const;
  // It covers `path`, or one of them lies below `path` ("" is the module's
  // root, which every path lies below).
  [[nodiscard]] bool meets(std::string_view path) const;
  [[nodiscard]] bool empty() const { return paths_.empty(); }
  [[nodiscard]] std::vector<std::string> list() const { return {paths_.begin(), paths_.end()}; }

 private:
  std::set<std::string, std::less<>> paths_;
};

// Where each piece of a full pass's plan lies, by the indexes a PassBatch
// uses: each entry's path, each file move's source and destination, each
// deleted row's path, each folder move's source and destination.
struct PlanPaths {
  std::vector<std::string> entries;
  std::vector<std::pair<std::string, std::string>> moves;
  std::vector<std::string> deleted;
  std::vector<std::pair<std::string, std::string>> dirs;
};

// `batch` without what `claims` covers: a move with either end claimed (its
// other end is claimed then too, so the file arriving there is left with
// it), the entries and deleted rows at claimed paths, the re-spellings of
// the moves left out, and the folder moves when any claim meets either end
// of one (the file moves below them move every row without them). Pure.
[[nodiscard]] PassBatch leave_claimed(const PassBatch& batch, const PlanPaths& plan, PathRoots& claims);

class SidePasses {
 public:
  // Holds the turn until dropped.
  class Turn {
   public:
    Turn(Turn&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Turn& operator=(Turn&&) = delete;
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn();

   private:
    friend class SidePasses;
    explicit Turn(SidePasses* owner) : owner_(owner) {}
    SidePasses* owner_;
  };

  // The full pass's turn for one request: once nobody writes and no pass
  // beside it is waiting.
  [[nodiscard]] boost::asio::awaitable<Turn> full_turn();
  // A pass beside it: once nobody writes, ahead of the full pass.
  [[nodiscard]] boost::asio::awaitable<Turn> beside_turn();

  // Only the holder of the turn changes these.
  [[nodiscard]] PathRoots& claims() { return claims_; }
  [[nodiscard]] PathRoots& reservations() { return reservations_; }
  // The tree the last pass beside it (or the full pass at its end)
  // acknowledged; nothing until one has.
  void acknowledged(std::string tree) { acknowledged_ = std::move(tree); }
  [[nodiscard]] const std::optional<std::string>& acknowledged() const { return acknowledged_; }

  // A reservation given up: a pass beside it may take that path now.
  void release(const std::vector<std::string>& paths);
  // The full pass ended, or its last request landed: no pass beside it
  // starts from here on.
  void close();
  [[nodiscard]] bool closed() const { return closed_; }
  // A pass beside it found nothing to start from (no acknowledged tree in
  // the store): the full pass brings what it would have.
  void refuse_beside() { refused_ = true; }
  [[nodiscard]] bool beside_refused() const { return refused_; }

  // A pass beside it whose capture held more than kBesideFilesPerPass files
  // writes nothing and names the paths of it that held more alone (none when
  // only all of them together did): the full pass brings those.
  void oversized(std::vector<std::string> paths) { oversized_ = std::move(paths); }
  [[nodiscard]] std::optional<std::vector<std::string>> take_oversized() {
    return std::exchange(oversized_, std::nullopt);
  }

  // Notified when the full pass gives up a reservation or closes.
  [[nodiscard]] async::Notifier& changed() { return changed_; }

 private:
  void leave();

  std::mutex mutex_;
  bool writing_ = false;
  std::size_t beside_waiting_ = 0;
  async::Notifier turn_over_;
  PathRoots claims_;
  PathRoots reservations_;
  std::optional<std::string> acknowledged_;
  bool closed_ = false;
  bool refused_ = false;
  std::optional<std::vector<std::string>> oversized_;
  async::Notifier changed_;
};

// How a reconciliation stands to the others of its module: alone (no
// company), the full pass `company`'s passes beside it follow, or one of
// those (`beside`).
struct PassCompany {
  std::shared_ptr<SidePasses> company;
  bool beside = false;
};

}  // namespace kavro::module_repo
