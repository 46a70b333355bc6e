// The event backend against real directory trees: what it watches, what the
// kernel's reports become, refreshes after folders appear, move and vanish,
// the capture limits, and the repair asked for when events were lost. Every
// wait is for an outcome the sink receives; "nothing was reported" is proven
// by a marker file whose event must come first.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>

#include "conversion/capture_gate.hpp"
#include "fs/dir_fd.hpp"
#include "fs_events/event_backend.hpp"
#include "temp_dir.hpp"

namespace kavro::fs_events {
namespace {

namespace stdfs = std::filesystem;
using Paths = std::vector<std::string>;

// Long enough for a loaded machine; a passing test never waits it out.
constexpr auto kPatience = std::chrono::seconds(60);

// A new empty file: one event, a creation (a write would add a second).
void make_file(const stdfs::path& path) {
  const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0) << path;
  ::close(fd);
}

// What the sink received, and waits for what it will receive.
class Outcomes {
 public:
  EventSink sink() {
    return [this](EventOutcome outcome) {
      std::unique_lock lock(mutex_);
      // A held sink keeps the service's thread here, so the kernel's queue fills.
      held_.wait(lock, [this] { return !holding_; });
      received_.push_back(std::move(outcome));
      arrived_.notify_all();
    };
  }

  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    held_.notify_all();
  }

  // Everything received until a list holding `path` (included), taken out;
  // empty when it never came.
  std::vector<EventOutcome> until_path(const std::string& path) {
    return until([&](const EventOutcome& o) { return o && std::find(o->begin(), o->end(), path) != o->end(); });
  }
  std::vector<EventOutcome> until_repair() {
    return until([](const EventOutcome& o) { return !o; });
  }

 private:
  template <class Pred>
  std::vector<EventOutcome> until(Pred pred) {
    std::unique_lock lock(mutex_);
    std::vector<EventOutcome> out;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    for (std::size_t seen = 0;;) {
      for (; seen < received_.size(); ++seen) {
        if (pred(received_[seen])) {
          out.assign(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(seen) + 1);
          received_.erase(received_.begin(), received_.begin() + static_cast<std::ptrdiff_t>(seen) + 1);
          return out;
        }
      }
      if (arrived_.wait_until(lock, deadline) == std::cv_status::timeout && seen == received_.size()) return {};
    }
  }

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::condition_variable held_;
  bool holding_ = false;
  std::vector<EventOutcome> received_;
};

// Every path the outcomes listed; "<repair>" for a repair request.
Paths flatten(const std::vector<EventOutcome>& outcomes) {
  Paths out;
  for (const auto& o : outcomes) {
    if (!o) {
      out.push_back("<repair>");
      continue;
    }
    out.insert(out.end(), o->begin(), o->end());
  }
  return out;
}

bool mentions(const std::vector<EventOutcome>& outcomes, std::string_view needle) {
  for (const auto& p : flatten(outcomes)) {
    if (p.find(needle) != std::string::npos) return true;
  }
  return false;
}

class EventBackendTest : public ::testing::Test {
 protected:
  EventBackendTest() { stdfs::create_directories(module()); }
  // A sink still held would keep the service's thread from ever stopping.
  ~EventBackendTest() override {
    outcomes_.release();
    backend_.reset();
  }

  [[nodiscard]] stdfs::path module() const { return dir_.path() / "module"; }
  [[nodiscard]] stdfs::path outside() const { return dir_.path() / "outside"; }

  [[nodiscard]] fs::DirFd root() const {
    auto opened = fs::open_directory(module());
    EXPECT_TRUE(opened.has_value());
    return std::move(*opened);
  }

  void start(conversion::CaptureLimits limits = {}) {
    auto started = start_event_backend(root(), limits, outcomes_.sink());
    ASSERT_TRUE(started.has_value()) << started.error().text();
    backend_.emplace(std::move(*started));
  }

  void refresh(const Paths& paths) {
    auto refreshed = refresh_watched_directories(root(), *backend_, paths, {});
    ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
  }

  // The outcomes up to the event of a new marker file in the root: whatever
  // happened on disk before it has been reported by then.
  std::vector<EventOutcome> until_marker() {
    const std::string name = "marker-" + std::to_string(++markers_);
    make_file(module() / name);
    auto seen = outcomes_.until_path(name);
    EXPECT_FALSE(seen.empty()) << "no event for " << name;
    return seen;
  }

  test::TempDir dir_;
  Outcomes outcomes_;  // outlives the backend, whose thread calls it
  std::optional<EventBackend> backend_;
  int markers_ = 0;
};

TEST_F(EventBackendTest, WatchesEveryProjectedFolderAndNothingThroughALink) {
  stdfs::create_directories(module() / "docs/sub/deep");
  stdfs::create_directories(module() / "system/modules/child");
  stdfs::create_directories(module() / "node_modules/pkg");
  stdfs::create_directories(module() / "back\\slash");
  stdfs::create_directories(module() / "\xff\xfe");
  stdfs::create_directories(outside());
  make_file(module() / "README.md");
  ASSERT_EQ(::mkfifo((module() / "pipe").c_str(), 0600), 0);
  stdfs::create_directory_symlink(outside(), module() / "out-link");
  stdfs::create_directory_symlink("docs", module() / "in-link");
  start();

  EXPECT_EQ(backend_->watched_directories(), (Paths{"", "docs", "docs/sub", "docs/sub/deep", "system"}));

  make_file(module() / "docs/sub/deep/a.md");
  EXPECT_EQ(flatten(outcomes_.until_path("docs/sub/deep/a.md")), (Paths{"docs/sub/deep/a.md"}));
  make_file(module() / "x");
  EXPECT_EQ(flatten(outcomes_.until_path("x")), (Paths{"x"}));

  // Through a link, into an excluded folder, or of an excluded name: no word.
  make_file(module() / "out-link/far.md");
  make_file(module() / "node_modules/pkg/index.js");
  stdfs::create_directory(module() / "dist");
  make_file(module() / "docs/.env");
  make_file(module() / "system/modules/child/a.md");
  auto quiet = until_marker();
  EXPECT_EQ(quiet.size(), 1u) << ::testing::PrintToString(flatten(quiet));
  // A write through the inner link lands in docs, and is reported there.
  make_file(module() / "in-link/b.md");
  EXPECT_EQ(flatten(outcomes_.until_path("docs/b.md")), (Paths{"docs/b.md"}));
}

TEST_F(EventBackendTest, NewMovedAndDeletedFoldersAreWatchedAfterTheirRefresh) {
  stdfs::create_directories(module() / "docs/old");
  start();

  // A new folder is reported, but what happens inside it is not until it is refreshed.
  stdfs::create_directory(module() / "docs/new");
  EXPECT_EQ(flatten(outcomes_.until_path("docs/new")), (Paths{"docs/new"}));
  stdfs::create_directories(module() / "docs/new/inner");
  make_file(module() / "docs/new/early.md");
  EXPECT_FALSE(mentions(until_marker(), "early.md"));
  refresh({"docs/new"});
  EXPECT_EQ(backend_->watched_directories(), (Paths{"", "docs", "docs/new", "docs/new/inner", "docs/old"}));
  make_file(module() / "docs/new/inner/late.md");
  EXPECT_EQ(flatten(outcomes_.until_path("docs/new/inner/late.md")), (Paths{"docs/new/inner/late.md"}));

  // A moved folder keeps reporting under the path it was pinned at...
  stdfs::rename(module() / "docs", module() / "notes");
  const auto moved = flatten(outcomes_.until_path("notes"));
  EXPECT_EQ(moved, (Paths{"docs", "notes"}));
  make_file(module() / "notes/new/inner/a.md");
  EXPECT_EQ(flatten(outcomes_.until_path("docs/new/inner/a.md")), (Paths{"docs/new/inner/a.md"}));
  // ...until both names are refreshed. The new name first: its directories
  // are the ones the old name's watches were on, and dropping the old name
  // must not end the watches just taken up under the new one.
  refresh({"notes", "docs"});
  EXPECT_EQ(backend_->watched_directories(), (Paths{"", "notes", "notes/new", "notes/new/inner", "notes/old"}));
  make_file(module() / "notes/new/inner/b.md");
  EXPECT_EQ(flatten(outcomes_.until_path("notes/new/inner/b.md")), (Paths{"notes/new/inner/b.md"}));

  // A deleted folder: its watches and those below it go with a refresh.
  stdfs::remove_all(module() / "notes/new");
  const auto removed = flatten(outcomes_.until_path("notes/new"));
  EXPECT_NE(std::find(removed.begin(), removed.end(), "notes/new/inner/b.md"), removed.end());
  refresh({"notes/new"});
  EXPECT_EQ(backend_->watched_directories(), (Paths{"", "notes", "notes/old"}));
  stdfs::remove(module() / "notes/old");
  EXPECT_EQ(flatten(outcomes_.until_path("notes/old")), (Paths{"notes/old"}));

  // A folder that turned into a link is not watched through it.
  stdfs::create_directories(outside());
  stdfs::create_directory_symlink(outside(), module() / "notes/old");
  refresh({"notes/old"});
  EXPECT_EQ(backend_->watched_directories(), (Paths{"", "notes"}));
}

TEST_F(EventBackendTest, RefreshRefusesExcludedPathsAndAReplacedRoot) {
  start();
  stdfs::create_directory(module() / "later");
  for (const std::string excluded : {"", "dist/x"}) {
    SCOPED_TRACE(excluded);
    auto refused = refresh_watched_directories(root(), *backend_, {excluded, "later"}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), repo::RepoCommitError::Kind::kExcludedPath);
    EXPECT_EQ(refused.error().subject(), excluded);
  }
  // The paths after the refused one were left alone.
  EXPECT_EQ(backend_->watched_directories(), (Paths{""}));

  // Another directory in the root's place: only a new backend can follow.
  stdfs::rename(module(), dir_.path() / "moved");
  stdfs::create_directories(module() / "later");
  auto replaced = refresh_watched_directories(root(), *backend_, {"later"}, {});
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().text(), "invalid relative directory: watched root changed; full repair required");
  EXPECT_EQ(backend_->watched_directories(), (Paths{""}));
  // The moved root is still watched through its descriptor.
  make_file(dir_.path() / "moved/after-move.md");
  EXPECT_FALSE(outcomes_.until_path("after-move.md").empty());
}

TEST_F(EventBackendTest, StartsWithinTheDepthAndEntriesLimitsAndNotBeyond) {
  // Three levels; the walk reads 11 entries: "." and ".." of each of the
  // four folders, and a, b and c themselves.
  stdfs::create_directories(module() / "a/b/c");
  struct Case {
    std::string_view name;
    conversion::CaptureLimits limits;
    std::string want;  // empty: the start succeeds
  };
  const std::vector<Case> cases = {
      {"the deepest folder at the limit", {3, 100, 11}, ""},
      {"one level too deep",
       {2, 100, 100},
       "invalid relative directory: this path is 3 folders deep. Repository capture allows 2 folder levels "
       "(Settings → Files → Capture)."},
      {"one entry too many",
       {3, 100, 10},
       "invalid relative directory: repository capture allows 10 directory entries (Settings → Files → Capture)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto started = start_event_backend(root(), c.limits, [](EventOutcome) {});
    if (c.want.empty()) {
      ASSERT_TRUE(started.has_value()) << started.error().text();
      EXPECT_EQ(started->watched_directories(), (Paths{"", "a", "a/b", "a/b/c"}));
    } else {
      ASSERT_FALSE(started.has_value());
      EXPECT_EQ(started.error().text(), c.want);
    }
  }
  // A refreshed folder counts its depth from the root, and its entries
  // with a budget of its own.
  start({3, 100, 11});
  stdfs::create_directories(module() / "n/o/p/q");
  auto too_deep = refresh_watched_directories(root(), *backend_, {"n"}, {3, 100, 11});
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().text(),
            "invalid relative directory: this path is 4 folders deep. Repository capture allows 3 folder levels "
            "(Settings → Files → Capture).");
  auto refreshed = refresh_watched_directories(root(), *backend_, {"n"}, {4, 100, 11});
  ASSERT_TRUE(refreshed.has_value()) << refreshed.error().text();
  EXPECT_EQ(backend_->watched_directories(), (Paths{"", "a", "a/b", "a/b/c", "n", "n/o", "n/o/p", "n/o/p/q"}));
  make_file(module() / "n/o/p/q/z.md");
  // Only n itself was reported when the folders were made: nothing watched them.
  EXPECT_EQ(flatten(outcomes_.until_path("n/o/p/q/z.md")), (Paths{"n", "n/o/p/q/z.md"}));
}

TEST_F(EventBackendTest, LostEventsAskForAFullRepair) {
  std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
  std::size_t queue_limit = 0;
  limit_file >> queue_limit;
  ASSERT_GT(queue_limit, 0u);
  start();
  // The first event holds the service's thread in the sink; more events than
  // the kernel queues for one instance then overflow it.
  outcomes_.hold();
  // The service reads up to 64 KiB of events (at least 32 bytes each) before
  // its first call blocks, which frees that much of the queue again.
  for (std::size_t i = 0; i <= queue_limit + 65536 / 32 + 16; ++i) {
    const int fd = ::open((module() / ("f" + std::to_string(i))).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  outcomes_.release();
  const auto seen = outcomes_.until_repair();
  ASSERT_FALSE(seen.empty());
  EXPECT_FALSE(seen.back().has_value());
}

}  // namespace
}  // namespace kavro::fs_events
