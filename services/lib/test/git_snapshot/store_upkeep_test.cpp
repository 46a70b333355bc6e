// The private store's upkeep: what a failed import leaves is removed, and a
// prune keeps exactly what the acknowledged tree reaches.

#include "git_snapshot/store_upkeep.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <thread>

#include "capture_fixture.hpp"
#include "git_snapshot/blob_pack.hpp"
#include "git_snapshot/git_capture.hpp"
#include "git_snapshot/git_command_root.hpp"

namespace kavro::git_snapshot::testing {
namespace {

// Bytes git cannot compress, so a blob of them is as large in the store.
std::string noise(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

class StoreUpkeepTest : public CaptureTest {
 public:
  [[nodiscard]] stdfs::path pack_dir() const { return module() / ".kavro" / "dedidiv-git" / "objects" / "pack"; }

  // The temporary files git leaves in the pack folder.
  [[nodiscard]] std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    if (!stdfs::exists(pack_dir())) return out;
    for (const auto& entry : stdfs::directory_iterator(pack_dir())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with("tmp_") || name.starts_with(".tmp-")) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // Whether the store holds the object `id`.
  [[nodiscard]] bool holds(const GitCommandRoot& root, const std::string& id) const {
    auto kind = run_private_git(root, {"cat-file", "--batch-check"}, id + "\n");
    return kind && !kind->ends_with("missing\n");
  }
};

TEST_F(StoreUpkeepTest, AKilledImportLeavesNoPartialPack) {
  write_file(module() / "big.bin", noise(std::size_t{4} << 20, 1));
  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto root = create_git_command_root(*module_root);
  ASSERT_TRUE(root);
  {
    BlobPack pack(*root);
    const int fd = ::open((module() / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const fs::FileFd source(fd);
    ASSERT_TRUE(capture_blob(pack, "big.bin", source, std::uint64_t{4} << 20));
    // The importer writes its partial pack as the blob arrives; the
    // deadline only stops a hang.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (leftovers().empty() && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(leftovers().empty());
    // Dropped unfinished: the importer is killed mid-pack.
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(StoreUpkeepTest, ACaptureSweepsWhatAnEarlierImportLeft) {
  write_file(module() / "a.md", "a\n");
  ASSERT_TRUE(capture_git_snapshot(capture_root(), std::nullopt));
  const std::vector<std::string> planted = {"tmp_pack_AbC123", "tmp_idx_AbC123", ".tmp-41-pack-1.pack"};
  for (const auto& name : planted) write_file(pack_dir() / name, noise(4096, 2));
  ASSERT_EQ(leftovers().size(), planted.size());
  struct Case {
    const char* label;
    bool incremental;
  };
  for (const Case c : {Case{"full", false}, Case{"incremental", true}}) {
    SCOPED_TRACE(c.label);
    for (const auto& name : planted) write_file(pack_dir() / name, noise(4096, 2));
    auto base = capture_git_snapshot(capture_root(), std::nullopt);
    ASSERT_TRUE(base);
    for (const auto& name : planted) write_file(pack_dir() / name, noise(4096, 2));
    auto capture = c.incremental ? capture_incremental_git_snapshot(capture_root(), base->tree, {"a.md"})
                                 : capture_git_snapshot(capture_root(), base->tree);
    ASSERT_TRUE(capture) << capture.error().text();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

// Two captures of one store at once (a full pass and a pass beside it):
// the second to start leaves the first one's import alone, and the next
// capture that starts alone sweeps again.
TEST_F(StoreUpkeepTest, ACaptureBesideAnotherLeavesItsImportAlone) {
  write_file(module() / "a.md", "a\n");
  auto base = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(base);
  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto other = create_git_command_root(*module_root);
  ASSERT_TRUE(other);
  // The other capture's import, under way.
  const std::vector<std::string> importing = {"tmp_idx_Other1", "tmp_pack_Other1"};
  {
    auto under_way = begin_store_capture(*other);
    ASSERT_TRUE(under_way) << under_way.error().text();
    for (const auto& name : importing) write_file(pack_dir() / name, noise(4096, 5));
    struct Case {
      const char* label;
      bool incremental;
    };
    for (const Case c : {Case{"full", false}, Case{"incremental", true}}) {
      SCOPED_TRACE(c.label);
      write_file(module() / "a.md", std::string("a, ") + c.label + "\n");
      auto capture = c.incremental ? capture_incremental_git_snapshot(capture_root(), base->tree, {"a.md"})
                                   : capture_git_snapshot(capture_root(), base->tree);
      ASSERT_TRUE(capture) << capture.error().text();
      EXPECT_EQ(leftovers(), importing);
    }
  }
  auto alone = capture_git_snapshot(capture_root(), base->tree);
  ASSERT_TRUE(alone) << alone.error().text();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(StoreUpkeepTest, APruneKeepsWhatTheAcknowledgedTreeReachesAndDropsTheRest) {
  write_file(module() / "note.md", "kept\n");
  write_file(module() / "big.bin", noise(std::size_t{3} << 20, 3));
  auto first = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(first);
  // Overwritten, then deleted: two large blobs the module no longer holds.
  write_file(module() / "big.bin", noise(std::size_t{3} << 20, 4));
  auto second = capture_git_snapshot(capture_root(), first->tree);
  ASSERT_TRUE(second);
  stdfs::remove(module() / "big.bin");
  auto third = capture_git_snapshot(capture_root(), second->tree);
  ASSERT_TRUE(third);

  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto root = create_git_command_root(*module_root);
  ASSERT_TRUE(root);
  const auto blob_of = [&](const std::string& tree, const std::string& path) {
    auto listed = run_private_git(*root, {"ls-tree", tree, "--", path});
    EXPECT_TRUE(listed);
    return listed ? listed->substr(12, 40) : std::string();
  };
  const auto gone = std::vector<std::string>{first->tree, second->tree, blob_of(first->tree, "big.bin"),
                                             blob_of(second->tree, "big.bin")};
  const auto note = blob_of(third->tree, "note.md");
  auto before = store_bytes(*root);
  ASSERT_TRUE(before);
  EXPECT_GT(*before, std::uint64_t{6} << 20);

  // Grown by less than the floor: nothing is pruned.
  auto kept = keep_store_to_tree(*module_root, third->tree, *before + 1);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(*kept);
  EXPECT_TRUE(holds(*root, gone[2]));

  kept = keep_store_to_tree(*module_root, third->tree, std::uint64_t{1} << 20);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_TRUE(*kept);
  for (const auto& id : gone) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(holds(*root, id));
  }
  EXPECT_TRUE(holds(*root, third->tree));
  EXPECT_TRUE(holds(*root, note));
  auto after = store_bytes(*root);
  ASSERT_TRUE(after);
  EXPECT_LT(*after, std::uint64_t{1} << 20);
  // Not grown since its prune: no prune, whatever the floor.
  kept = keep_store_to_tree(*module_root, third->tree, 0);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_FALSE(*kept);
  // The next capture starts from the kept tree.
  write_file(module() / "new.md", "new\n");
  auto fourth = capture_incremental_git_snapshot(capture_root(), third->tree, {"new.md"});
  ASSERT_TRUE(fourth) << fourth.error().text();
  EXPECT_EQ(change_lines(fourth->changes), std::vector<std::string>{"A new.md"});
}

}  // namespace
}  // namespace kavro::git_snapshot::testing
