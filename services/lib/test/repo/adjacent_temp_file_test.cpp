/*
 * Takes a file through create, write, prepare and publish beside its target, then checks both the
 * reported result and what is left in the module tree. The put helper runs the four steps in order
 * and returns the first error, while tests that must stop between steps, or act on a half-written
 * file, call the functions themselves. Failures are injected with fs::set_fault_hook, whose
 * callback returns an errno for the operation that should fail and 0 to let it run. The last two
 * tests use threads to check that readers and competing creators see whole files.
 */
#include "repo/adjacent_temp_file.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "repo/repo_access.hpp"
#include "repo/repo_path.hpp"
#include "repo_fixture.hpp"

namespace kavro::repo {
namespace {

using testing::error_text;
using testing::read_file;
using testing::tree_of;
using testing::write_file;
namespace stdfs = std::filesystem;

class AdjacentTemp : public testing::RepoFsTest {
 protected:
  fs::SharedDirFd root() {
    auto r = open_repo_path(target());
    EXPECT_TRUE(r.has_value());
    return *r;
  }
  // Splits the path into the segments and file name that create_adjacent_temp wants, and makes the
  // temporary file. Folders missing on the way are created too, as the docs/new and x/y tests rely
  // on. The default limit of 1 << 20 is 1048576 bytes, far above what these tests write, so tests
  // about the limit pass their own.
  std::expected<AdjacentTempFile, RepoCommitError> create(const std::string& path, std::uint64_t limit = 1 << 20) {
    auto split = checked_file_path_segments(path);
    EXPECT_TRUE(split.has_value());
    return create_adjacent_temp(root(), path, split->segments, split->file_name, limit);
  }
  // Writes, prepares and publishes `bytes` at `path`.
  std::expected<CommittedFile, RepoCommitError> put(const std::string& path, const std::string& bytes,
                                                    fs::RenameMode mode) {
    auto file = create(path);
    // Returning early destroys file, and an unpublished temporary file is removed with it, so a
    // failed put leaves nothing for the caller to clean up.
    if (!file) return std::unexpected(file.error());
    if (auto w = write_adjacent_temp(*file, bytes); !w) return std::unexpected(w.error());
    if (auto p = prepare_for_commit(*file); !p) return std::unexpected(p.error());
    // Publishing takes the file over by move, so it cannot be written or published again through
    // this variable.
    return publish_repo_file(std::move(*file), mode);
  }
};

// The length 50 is 14 characters of prefix, 32 hex digits and 4 of suffix. In the pattern the 13th
// digit is the version, fixed at 4, and the 17th is the variant, one of 8, 9, a or b. A variant
// digit drawn freely from 16 values would still match one time in four, so a single name would
// prove little and 64 are drawn.
TEST(AdjacentTempName, IsAVersion4UuidBetweenPrefixAndSuffix) {
  std::regex shape("\\.kavro-create-[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}\\.tmp");
  for (int i = 0; i < 64; ++i) {
    auto name = make_adjacent_temp_name();
    EXPECT_EQ(name.size(), 50u);
    EXPECT_TRUE(std::regex_match(name, shape)) << name;
  }
}

TEST_P(AdjacentTemp, PublishesWithMode0600WhateverTheUmaskAndTheDigestOfAllChunks) {
  // Mask 0 is the telling case, because a file created with 0666 would keep its group and other
  // bits there. Mask 077 clears none of the bits in 0600, so both rounds must end with the same
  // mode.
  for (mode_t mask : {mode_t(0), mode_t(077)}) {
    SCOPED_TRACE(mask);
    // The umask belongs to the whole process, so it is put back right after the create and before
    // an ASSERT can leave the test.
    mode_t old_mask = ::umask(mask);
    auto file = create("docs/new/plan.md");
    ::umask(old_mask);
    ASSERT_TRUE(file.has_value()) << file.error().text();
    auto temp = module_root() / "docs" / "new" / file->temp_name();
    EXPECT_EQ(stdfs::status(temp).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    // The empty chunk must be accepted and change nothing. The others add 7 + 5 + 5 = 17 bytes,
    // the size checked below, and the digest must equal that of the joined text.
    for (std::string_view chunk : {"hello, ", "", "wide ", "world"}) {
      ASSERT_TRUE(write_adjacent_temp(*file, chunk).has_value());
    }
    ASSERT_TRUE(prepare_for_commit(*file).has_value());
    // The second round finds plan.md from the first, so this has to replace.
    auto committed = publish_repo_file(std::move(*file), fs::RenameMode::kReplace);
    ASSERT_TRUE(committed.has_value()) << committed.error().text();
    EXPECT_EQ(committed->committed_path, "docs/new/plan.md");
    EXPECT_EQ(committed->sha256, crypto::sha256_hex("hello, wide world"));
    EXPECT_EQ(committed->size, 17u);
    auto published = module_root() / "docs" / "new" / "plan.md";
    EXPECT_EQ(read_file(published), "hello, wide world");
    EXPECT_EQ(stdfs::status(published).permissions(), stdfs::perms::owner_read | stdfs::perms::owner_write);
    // A full listing of docs also shows that the temporary name is gone after the rename.
    EXPECT_EQ(tree_of(module_root() / "docs"), (std::vector<std::string>{"new", "new/plan.md"}));
  }
}

TEST_P(AdjacentTemp, PublicationWithAndWithoutReplacement) {
  write_file(module_root() / "a.md", "old");
  // The refusal comes from publishing, after the new bytes were already written to the temporary
  // file. The listing at the end of the test shows that this file was removed as well.
  EXPECT_EQ(error_text(put("a.md", "new", fs::RenameMode::kNoReplace)), "destination already exists: a.md");
  EXPECT_EQ(read_file(module_root() / "a.md"), "old");
  ASSERT_TRUE(put("a.md", "new", fs::RenameMode::kReplace).has_value());
  EXPECT_EQ(read_file(module_root() / "a.md"), "new");
  ASSERT_TRUE(put("b.md", "b", fs::RenameMode::kNoReplace).has_value());
  EXPECT_EQ(tree_of(module_root()), (std::vector<std::string>{"a.md", "b.md"}));
}

TEST_P(AdjacentTemp, NeverWritesThroughALink) {
  write_file(scratch() / "outside", "outside");
  stdfs::create_symlink(scratch() / "outside", module_root() / "l.md");
  // This link leads to scratch itself, so a create that followed it would put its file outside the
  // module.
  stdfs::create_directory_symlink(scratch(), module_root() / "dir");
  // A link at the final name is an existing entry: never replaced without
  // replacement, and replaced itself (not its target) with it.
  EXPECT_EQ(error_text(put("l.md", "x", fs::RenameMode::kNoReplace)), "destination already exists: l.md");
  ASSERT_TRUE(put("l.md", "x", fs::RenameMode::kReplace).has_value());
  EXPECT_FALSE(stdfs::is_symlink(module_root() / "l.md"));
  EXPECT_EQ(read_file(scratch() / "outside"), "outside");
  // A link at a directory component fails the create.
  EXPECT_EQ(error_text(create("dir/x.md")),
            "open repo directory without symlink traversal: Not a directory (os error 20)");
  // This is where dir/x.md would have landed had the link been followed.
  EXPECT_FALSE(stdfs::exists(scratch() / "x.md"));
}

TEST_P(AdjacentTemp, LimitAndAbortedStreams) {
  // With a limit of 10, the writes of 6 and 4 bytes fill it exactly and are accepted; one byte
  // more fails.
  auto file = create("a.md", 10);
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(write_adjacent_temp(*file, "123456").has_value());
  ASSERT_TRUE(write_adjacent_temp(*file, "7890").has_value());
  EXPECT_EQ(error_text(write_adjacent_temp(*file, "x")), "upload exceeded maximum size of 10 bytes");
  // The temporary file is gone although file is still alive, so the failing write removes it
  // itself and does not wait for the destructor.
  EXPECT_TRUE(stdfs::is_empty(module_root()));

  auto again = create("a.md");
  ASSERT_TRUE(again.has_value());
  // Preparing closes the stream. A later write is refused, removes the temporary file and cancels
  // the preparation, which is why the publish below reports an unprepared file.
  ASSERT_TRUE(prepare_for_commit(*again).has_value());
  EXPECT_EQ(error_text(write_adjacent_temp(*again, "late")), "upload stream is already aborted");
  EXPECT_TRUE(stdfs::is_empty(module_root()));
  EXPECT_EQ(error_text(publish_repo_file(std::move(*again), fs::RenameMode::kReplace)),
            "publish unprepared repo file: prepare_for_commit must complete before publication");
  EXPECT_FALSE(stdfs::exists(module_root() / "a.md"));
}

TEST_P(AdjacentTemp, DroppingBeforePublicationRemovesOnlyTheTemporaryFile) {
  {
    auto file = create("x/y/a.md");
    ASSERT_TRUE(file.has_value());
    ASSERT_TRUE(write_adjacent_temp(*file, "abc").has_value());
    // The folder was just made by create, so its single entry is the temporary file.
    EXPECT_EQ(tree_of(module_root() / "x" / "y").size(), 1u);
  }
  // The folders made for the file stay behind when it is dropped.
  EXPECT_EQ(tree_of(module_root()), (std::vector<std::string>{"x", "x/y"}));
}

// A failed write, fsync or rename leaves the target as it was and no
// temporary file behind, with and without replacement.
TEST_P(AdjacentTemp, AFailedStepLeavesTheTargetAndNoTemporaryFile) {
  struct Case {
    fs::Op op;
    fs::RenameMode mode;
    std::string want;
  };
  // The rows follow the order of the steps inside put. Rename appears twice because its message
  // depends on the mode.
  const std::vector<Case> cases = {
      {fs::Op::kCreateFile, fs::RenameMode::kReplace,
       "create adjacent temporary file: Input/output error (os error 5)"},
      {fs::Op::kChangeMode, fs::RenameMode::kReplace,
       "set adjacent temporary file mode: Input/output error (os error 5)"},
      {fs::Op::kWrite, fs::RenameMode::kReplace, "write adjacent temporary file: Input/output error (os error 5)"},
      {fs::Op::kSyncFile, fs::RenameMode::kReplace, "sync adjacent temporary file: Input/output error (os error 5)"},
      {fs::Op::kRename, fs::RenameMode::kReplace, "publish file with replacement: Input/output error (os error 5)"},
      {fs::Op::kRename, fs::RenameMode::kNoReplace,
       "publish file without replacement: Input/output error (os error 5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    for (bool existing : {true, false}) {
      SCOPED_TRACE(existing);
      // Each round starts without the folder, since the one before leaves d behind and maybe a.md
      // in it. When existing is false, create makes d again.
      stdfs::remove_all(module_root() / "d");
      if (existing) write_file(module_root() / "d" / "a.md", "old");
      fs::set_fault_hook([&](fs::Op op, std::string_view) { return op == c.op ? EIO : 0; });
      auto r = put("d/a.md", "new", c.mode);
      // Cleared before the checks, so that put is the only call that runs with the fault.
      fs::set_fault_hook({});
      EXPECT_EQ(error_text(r), c.want);
      if (existing) {
        EXPECT_EQ(read_file(module_root() / "d" / "a.md"), "old");
        EXPECT_EQ(tree_of(module_root() / "d"), std::vector<std::string>{"a.md"});
      } else {
        // Also shows that the folder stays, as is_empty throws for a path that does not exist.
        EXPECT_TRUE(stdfs::is_empty(module_root() / "d"));
      }
    }
  }
}

TEST_P(AdjacentTemp, NoReplaceUnavailableHasNoFallback) {
  // These are errors a system may give when it cannot rename without replacing, such as EINVAL for
  // a flag the file system does not know or ENOSYS for a missing call. Checking for the name and
  // then renaming normally would let another writer slip in between, so the publish has to fail
  // instead.
  for (int e : {EINVAL, EOPNOTSUPP, ENOSYS}) {
    fs::set_fault_hook([&](fs::Op op, std::string_view) { return op == fs::Op::kRename ? e : 0; });
    auto r = put("a.md", "new", fs::RenameMode::kNoReplace);
    fs::set_fault_hook({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "atomic no-replace publication is unavailable for a.md");
    // The message leaves out the errno, so the cause has to stay reachable through source().
    EXPECT_EQ(r.error().source()->os_error, e);
    EXPECT_TRUE(stdfs::is_empty(module_root()));
  }
}

TEST_P(AdjacentTemp, AnUnprovenDirectorySyncIsCommitUnknown) {
  auto file = create("a.md");
  ASSERT_TRUE(file.has_value());
  ASSERT_TRUE(write_adjacent_temp(*file, "new").has_value());
  ASSERT_TRUE(prepare_for_commit(*file).has_value());
  // Set only now, so that create, write and prepare run without faults and the failure falls
  // inside publish.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kSyncDirectory ? EIO : 0; });
  auto r = publish_repo_file(std::move(*file), fs::RenameMode::kReplace);
  fs::set_fault_hook({});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "commit durability is unknown for a.md: Input/output error (os error 5)");
  EXPECT_TRUE(r.error().durability_unknown());
  EXPECT_EQ(r.error().second(), crypto::sha256_hex("new"));
  // The rename has already happened when the directory sync fails, so the new content is visible
  // and only its survival of a crash is in doubt. That is why the error carries the digest of the
  // new bytes and must not be read as meaning that nothing changed.
  EXPECT_EQ(read_file(module_root() / "a.md"), "new");
}

TEST_P(AdjacentTemp, AFailedCleanupReplacesTheCause) {
  // Three bytes against a limit of 2 make the write fail and start the cleanup. When the removal
  // fails too, the caller gets the cleanup error in place of the size message, since a temporary
  // file may still be there.
  auto file = create("a.md", 2);
  ASSERT_TRUE(file.has_value());
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kRemove ? EACCES : 0; });
  EXPECT_EQ(error_text(write_adjacent_temp(*file, "abc")),
            "clean failed adjacent temporary file: Permission denied (os error 13)");
  fs::set_fault_hook({});
}

TEST_P(AdjacentTemp, TakenNamesAreRetriedThenGivenUp) {
  int creates = 0;
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op != fs::Op::kCreateFile) return 0;
    // Calls 1 to 3 report a taken name and the fourth goes through, hence the count of 4 below.
    return ++creates <= 3 ? EEXIST : 0;
  });
  auto ok = create("a.md");
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(creates, 4);
  // Now each name is taken, so the bound on attempts is what ends the loop.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kCreateFile ? EEXIST : 0; });
  EXPECT_EQ(error_text(create("b.md")), "could not allocate an adjacent temporary file after 16 attempts");
}

// A reader never sees a partial file while publications replace it.
TEST_P(AdjacentTemp, ReadersSeeTheOldOrTheNewFileNeverAMix) {
  // The two bodies differ in both letter and length, so an empty, cut or mixed read equals neither
  // of them.
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  ASSERT_TRUE(put("f.md", a, fs::RenameMode::kReplace).has_value());
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto s = read_file(module_root() / "f.md");
      if (s != a && s != b) bad.fetch_add(1);
    }
  });
  for (int i = 0; i < 100; ++i) {
    // The file starts as a, so round 0 writes b and each publication after it changes the content.
    auto r = put("f.md", i % 2 == 0 ? b : a, fs::RenameMode::kReplace);
    if (!r) {
      ADD_FAILURE() << r.error().text();
      // Leaves the loop and not the test, because destroying a std::thread that was not joined
      // ends the process.
      break;
    }
  }
  done.store(true);
  reader.join();
  EXPECT_EQ(bad.load(), 0);
}

// Of several creators racing for one name without replacement, exactly one
// wins and the file holds its bytes whole.
TEST_P(AdjacentTemp, RacingCreatorsWithoutReplacementHaveOneWinner) {
  constexpr int kWriters = 8;
  std::vector<std::thread> writers;
  std::atomic<int> won{0};
  std::atomic<int> refused{0};
  std::vector<std::string> bodies;
  // The bodies run from 1000 letters a to 1007 letters h, so the winner can be told from its
  // content. They are complete before a thread starts, as the threads read the vector by reference
  // and a later push_back could move its elements.
  for (int i = 0; i < kWriters; ++i) bodies.push_back(std::string(1000 + i, static_cast<char>('a' + i)));
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([&, i] {
      auto r = put("race.md", bodies[i], fs::RenameMode::kNoReplace);
      if (r) {
        won.fetch_add(1);
      } else if (r.error().text() == "destination already exists: race.md") {
        refused.fetch_add(1);
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(refused.load(), kWriters - 1);
  auto content = read_file(module_root() / "race.md");
  EXPECT_NE(std::find(bodies.begin(), bodies.end(), content), bodies.end());
  // The seven losers had temporary files of their own in this folder, and none may remain.
  EXPECT_EQ(tree_of(module_root()), std::vector<std::string>{"race.md"});
}

// TEST_P bodies run only once their suite is instantiated, so the AdjacentTemp tests depend on
// this line; the plain TEST for names does not.
KAVRO_ON_BOTH_FILE_SYSTEMS(AdjacentTemp);

}  // namespace
}  // namespace kavro::repo
