/*
 * Keeps track of which paths are taken, strips a batch of what they cover, and hands out one write
 * turn at a time. Both turn functions loop: they test the shared flags under the mutex and, when
 * refused, prepare a waiter and sleep until a notification sends them to test again. Dropping a
 * held turn clears the writing flag and wakes the sleepers. The claims that filter one batch grow
 * while it is filtered, so batches filtered later see the additions.
 */
#include "module_repo/side_passes.hpp"

#include <optional>

namespace kavro::module_repo {
namespace {

std::vector<std::size_t> kept(const std::vector<std::size_t>& indexes, const std::vector<bool>& dropped) {
  std::vector<std::size_t> out;
  for (auto i : indexes) {
    // An index past the end of the mask counts as kept, and the order of `indexes` is preserved.
    if (i >= dropped.size() || !dropped[i]) out.push_back(i);
  }
  return out;
}

}  // namespace

void PathRoots::add(std::string path) { paths_.insert(std::move(path)); }

void PathRoots::add(const std::vector<std::string>& paths) {
  for (const auto& path : paths) paths_.insert(path);
}

// Takes out the exact path alone: removing "docs" leaves a separate "docs/a.md" in place.
void PathRoots::remove(std::string_view path) {
  if (auto it = paths_.find(path); it != paths_.end()) paths_.erase(it);
}

bool PathRoots::covers(std::string_view path) const {
  if (paths_.contains(path)) return true;
  // Looks up each ancestor by whole components: "a/b/c.md" tries "a", then "a/b". A root "do"
  // therefore does not cover "docs/x".
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (paths_.contains(path.substr(0, slash))) return true;
  }
  return false;
}

bool PathRoots::meets(std::string_view path) const {
  // Without this the search below would look for "/", which no relative path starts with.
  if (path.empty()) return !paths_.empty();
  if (covers(path)) return true;
  // The first path after "<path>/" in byte order is below it, if any is.
  std::string folder(path);
  // The slash keeps siblings out: "docs-old" sorts before "docs/", so a search from plain "docs"
  // could stop at it and miss "docs/a.md".
  folder.push_back('/');
  auto below = paths_.lower_bound(folder);
  return below != paths_.end() && below->starts_with(folder);
}

PassBatch leave_claimed(const PassBatch& batch, const PlanPaths& plan, PathRoots& claims) {
  std::vector<bool> moves_dropped(plan.moves.size(), false);
  for (auto m : batch.moves) {
    const auto& [from, to] = plan.moves[m];
    if (!claims.covers(from) && !claims.covers(to)) continue;
    moves_dropped[m] = true;
    // With a.md claimed, a move from a.md to b.md claims b.md too, so the entry for b.md is
    // dropped further down. That is why the moves are settled before entries and deletions are
    // tested.
    claims.add(from);
    claims.add(to);
  }
  // A re-spelling's move may have been left out in an earlier batch.
  for (auto m : batch.respell) {
    const auto& [from, to] = plan.moves[m];
    if (claims.covers(from) || claims.covers(to)) moves_dropped[m] = true;
  }
  std::vector<bool> entries_dropped(plan.entries.size(), false);
  for (auto i : batch.entries) entries_dropped[i] = claims.covers(plan.entries[i]);
  std::vector<bool> deleted_dropped(plan.deleted.size(), false);
  for (auto d : batch.deleted) deleted_dropped[d] = claims.covers(plan.deleted[d]);
  // Tests all folder moves of the plan, not one batch's: a single meeting holds back both folder
  // flags. `meets` is needed because a claim inside a folder counts as well.
  bool dirs_met = false;
  for (const auto& [from, to] : plan.dirs) dirs_met = dirs_met || claims.meets(from) || claims.meets(to);

  PassBatch out;
  out.entries = kept(batch.entries, entries_dropped);
  out.moves = kept(batch.moves, moves_dropped);
  out.deleted = kept(batch.deleted, deleted_dropped);
  // Re-spellings are indexed by their move, so they share the moves' mask.
  out.respell = kept(batch.respell, moves_dropped);
  out.dir_moves = batch.dir_moves && !dirs_met;
  out.respell_dirs = batch.respell_dirs && !dirs_met;
  return out;
}

SidePasses::Turn::~Turn() {
  // A moved-from turn has no owner, so the turn is given back once.
  if (owner_ != nullptr) owner_->leave();
}

boost::asio::awaitable<SidePasses::Turn> SidePasses::full_turn() {
  for (;;) {
    std::optional<async::Notifier::Waiter> waiter;
    {
      std::lock_guard hold(mutex_);
      if (!writing_ && beside_waiting_ == 0) {
        writing_ = true;
        co_return Turn(this);
      }
      // Prepared while the mutex is held: `leave` needs it to clear the flag, so its notification
      // cannot come before the waiter exists.
      waiter.emplace(turn_over_.prepare());
    }
    co_await waiter->wait();
  }
}

boost::asio::awaitable<SidePasses::Turn> SidePasses::beside_turn() {
  // Counted as waiting however this frame ends, a cancelled wait included.
  struct Waiting {
    SidePasses* self;
    explicit Waiting(SidePasses* s) : self(s) {
      std::lock_guard hold(self->mutex_);
      ++self->beside_waiting_;
    }
    ~Waiting() {
      {
        std::lock_guard hold(self->mutex_);
        --self->beside_waiting_;
      }
      // A cancelled wait may have been all that held the full pass back, with no writer left to
      // wake it.
      self->turn_over_.notify_waiters();
    }
  };
  // Declared outside the lock's scope, so on return the lock is released before this destructor
  // takes the same mutex.
  Waiting waiting(this);
  for (;;) {
    std::optional<async::Notifier::Waiter> waiter;
    {
      std::lock_guard hold(mutex_);
      if (!writing_) {
        writing_ = true;
        co_return Turn(this);
      }
      waiter.emplace(turn_over_.prepare());
    }
    co_await waiter->wait();
  }
}

void SidePasses::leave() {
  {
    std::lock_guard hold(mutex_);
    writing_ = false;
  }
  turn_over_.notify_waiters();
}

void SidePasses::release(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  for (const auto& path : paths) reservations_.remove(path);
  changed_.notify_waiters();
}

void SidePasses::close() {
  // Set before the notification, so whoever wakes finds it closed. The claims are left as they
  // are.
  closed_ = true;
  reservations_ = PathRoots{};
  changed_.notify_waiters();
}

}  // namespace kavro::module_repo
