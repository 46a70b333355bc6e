// Pack update, conflict resolution, save and rollback over real git: an
// HTTPS remote that wants the pack token, a module with an installed pack,
// and faults injected into activation.

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "../pack_git/pack_git_fixture.hpp"
#include "fs/fault_injection.hpp"
#include "pack/fork_view.hpp"
#include "pack/install_record.hpp"
#include "pack/lock_file.hpp"
#include "pack/pack_blocking_task.hpp"
#include "pack/pack_create.hpp"
#include "pack/pack_git.hpp"
#include "pack/pack_install.hpp"
#include "pack/pack_newest.hpp"
#include "pack/pack_paths.hpp"
#include "pack/pack_rollback.hpp"
#include "pack/pack_update.hpp"

namespace kavro::pack::update_test {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::scratch_git;
using testing::write_file;

// Runs pack updates, conflict handling, saves, rollbacks, forks, creates and adoptions against a
// module folder on disk and bare git remotes, then compares each call's result with what it left
// in the pack folder, the pack book, the lock and git. The fixture installs one pack during setup,
// so its tests start from a known commit and then add a remote commit, edit files or damage state.
// Failure tests set a fault hook around one call and clear it before the first ASSERT, since an
// ASSERT returns from the test at once. Two plain tests cover the task wrapper and the view
// scanner without any installed pack.
constexpr const char* kManifest =
    "{\"id\":\"crm\",\"name\":\"crm\",\"version\":\"1.0.0\",\"prefix\":\"crm\",\"kavro\":\"*\",\"depends\":[]}\n";
constexpr const char* kSchemaV1 =
    "DEFINE TABLE crm__deal SCHEMAFULL COMMENT 'deals';\n"
    "DEFINE FIELD crm__status ON crm__deal TYPE string COMMENT 'status';\n"
    "DEFINE FIELD crm__legacy ON crm__deal TYPE string COMMENT 'legacy';\n"
    "DEFINE TABLE crm__old SCHEMAFULL COMMENT 'old';\n";
// Leaves out the field crm__legacy and the table crm__old of the first schema and changes nothing
// else, so an update between the two must produce removals for exactly those two names.
constexpr const char* kSchemaV2 =
    "DEFINE TABLE crm__deal SCHEMAFULL COMMENT 'deals';\n"
    "DEFINE FIELD crm__status ON crm__deal TYPE string COMMENT 'status';\n";

// Looks at the link itself, so a dangling symlink counts as present. The error_code overload does
// not throw; a path that cannot be examined reads as absent.
bool exists_nofollow(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Every regular file below `dir` (relative path -> bytes); empty when absent.
std::map<std::string, std::string> tree_bytes(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  if (!exists_nofollow(dir)) return out;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    // The entry test follows links, so a link to a file is recorded with its target's bytes. Empty
    // directories leave no entry, so two trees that differ only in those compare equal.
    if (entry.is_regular_file()) out[stdfs::relative(entry.path(), dir).string()] = read_file(entry.path());
  }
  return out;
}

// gtest builds a new object for each test, so the remotes, module folder and credential are set up
// again each time and tests may damage them freely.
class PackUpdate : public testing::PackGitRemotes {
 protected:
  void SetUp() override {
    PackGitRemotes::SetUp();
    installed_ = make_remote(
        packs_root(), "crm",
        {{"pack.json", kManifest}, {"database/schema/tables.surql", kSchemaV1}, {"README.md", "one\ntwo\nthree\n"}});
    url_ = packs_->url("crm.git");
    bare_ = packs_root() / "crm.git";
    // Built here rather than as a plain member because it needs url_, which is known once the
    // remote exists. The pointer keeps it in force until the fixture is destroyed, so fetches and
    // pushes in the test body run under it too.
    credential_ = std::make_unique<ScopedPackGitCredential>(PackGitCredential{testing::kToken, url_});
    module_ = root() / "module";
    stdfs::create_directories(module_);
    write_file(module_ / "system/database/schema/010_kernel/tables.surql",
               "DEFINE TABLE user SCHEMAFULL COMMENT 'people';\n");
    auto done = install_pack(module_, InstallRequest{url_, std::nullopt, installed_, std::nullopt});
    // A fatal failure in SetUp makes gtest skip the test body, so tests can take the installed
    // pack for granted.
    ASSERT_TRUE(done) << done.error();
    // A successful install can hold something other than a record, so success alone does not show
    // that the pack was installed.
    ASSERT_TRUE(std::holds_alternative<InstallRecord>(*done));
  }

  [[nodiscard]] stdfs::path folder() const { return module_ / "system/packs/crm"; }
  [[nodiscard]] stdfs::path extension() const { return module_ / "system/database/schema/900_extension/crm"; }

  // Reads the file again on each call, so comparing it with a returned record shows that the
  // record also reached the disk. A parse failure is recorded and yields an empty record, letting
  // the caller's comparison fail instead of crashing.
  [[nodiscard]] InstallRecord book() const {
    auto record = parse_install_record(read_file(pack_book_path(module_, "crm")));
    EXPECT_TRUE(record) << record.error();
    return record ? *record : InstallRecord{};
  }

  [[nodiscard]] std::string pinned_commit(const stdfs::path& lock) const {
    auto parsed = parse_lock_file(read_file(lock));
    EXPECT_TRUE(parsed);
    // An unexpected number of pins gives an empty string, which then fails the caller's comparison
    // with a real commit.
    if (!parsed || parsed->packs.size() != 1) return {};
    return parsed->packs[0].commit;
  }

  // Everything a rollback covers, as bytes.
  [[nodiscard]] std::map<std::string, std::map<std::string, std::string>> state() const {
    // An absent root lock is an empty map, while an empty lock file is one entry under the key "",
    // so the two compare unequal. The lock under system/ is not included; tests that need the lock
    // covered move it to the module root first.
    return {{"pack", tree_bytes(folder())},
            {"schema", tree_bytes(extension())},
            {"book", tree_bytes(module_ / ".kavro/packs")},
            {"git", tree_bytes(pack_git_dir(module_, "crm"))},
            {"root-lock", exists_nofollow(module_ / "pack-lock.json")
                              ? std::map<std::string, std::string>{{"", read_file(module_ / "pack-lock.json")}}
                              : std::map<std::string, std::string>{}}};
  }

  // The commit pinned at install. Tests compare against it to tell a pack that stayed put from one
  // that moved.
  std::string installed_;
  std::string url_;
  stdfs::path bare_;
  std::unique_ptr<ScopedPackGitCredential> credential_;
  stdfs::path module_;
};

TEST_F(PackUpdate, ANewRemoteCommitUpdatesActivatesAndPinsWithRemovals) {
  const auto next = commit_on_remote(bare_, "main", {{"database/schema/tables.surql", kSchemaV2}});
  auto outcome = update_pack(module_, "crm", std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->applied);
  EXPECT_TRUE(outcome->conflicts.empty());
  EXPECT_EQ(outcome->record.commit, next);
  EXPECT_EQ(outcome->record.source_ref, "HEAD");
  // The returned record must equal the one on disk, not merely name the same commit.
  EXPECT_EQ(book(), outcome->record);
  EXPECT_EQ(pinned_commit(module_ / "system/pack-lock.json"), next);
  EXPECT_EQ(read_file(extension() / "tables.surql"), kSchemaV2);
  // The dropped field takes two statements: its definition goes first, then the values still
  // stored in rows are unset. The dropped table takes one. Comparing vectors also fixes the order
  // of the statements.
  EXPECT_EQ(outcome->removal_statements,
            (std::vector<std::string>{
                "REMOVE FIELD IF EXISTS crm__legacy ON crm__deal;",
                "UPDATE crm__deal UNSET crm__legacy WHERE crm__legacy != NONE RETURN NONE;",
                "REMOVE TABLE IF EXISTS crm__old;",
            }));
  // The rollback stays held for the caller.
  EXPECT_TRUE(exists_nofollow(pack_rollback_dir(module_, "crm") / "present"));
  ASSERT_TRUE(discard_pack_rollback(module_, "crm"));
  EXPECT_FALSE(exists_nofollow(pack_rollback_dir(module_, "crm") / "present"));
}

TEST_F(PackUpdate, AnOverlappingEditWaitsAsAConflictUntilResolved) {
  // This edit and the remote commit both change line two of the installed README ("two" to "local"
  // and "two" to "remote"), so git cannot merge them by itself.
  write_file(folder() / "README.md", "one\nlocal\nthree\n");
  const auto next = commit_on_remote(bare_, "main", {{"README.md", "one\nremote\nthree\n"}});
  auto outcome = update_pack(module_, "crm", std::nullopt);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->applied);
  EXPECT_EQ(outcome->conflicts, std::vector<std::string>{"README.md"});
  // While a conflict waits, the target is kept apart as the pending commit and the record's own
  // commit stays at the installed one. Resolving moves the target over and clears the pending
  // fields.
  EXPECT_EQ(book().pending_commit, next);
  EXPECT_EQ(book().commit, installed_);
  EXPECT_NE(read_file(folder() / "README.md").find("<<<<<<< "), std::string::npos);

  // Asked again, the update only reports the waiting paths.
  auto again = update_pack(module_, "crm", std::nullopt);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->conflicts, std::vector<std::string>{"README.md"});

  auto save = save_pack(module_, "crm", "keep", false);
  ASSERT_FALSE(save);
  EXPECT_EQ(save.error(), kResolveBeforeSave);
  // The README still holds conflict markers here, so resolving is refused until the file is
  // rewritten without them.
  auto early = resolve_pack_conflict(module_, "crm");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), kMarkersRemain);

  write_file(folder() / "README.md", "one\nboth\nthree\n");
  auto resolved = resolve_pack_conflict(module_, "crm");
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_TRUE(resolved->applied);
  EXPECT_EQ(resolved->record.commit, next);
  EXPECT_FALSE(resolved->record.pending_commit);
  EXPECT_TRUE(resolved->record.pending_paths.empty());
  EXPECT_EQ(pinned_commit(module_ / "system/pack-lock.json"), next);
  // The first resolve used up the pending state, so a second call has nothing to finish and must
  // say so rather than succeed again.
  auto twice = resolve_pack_conflict(module_, "crm");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), kNoConflict);
}

// The merged tree is never written through a link at system/packs.
TEST_F(PackUpdate, ALinkedPacksFolderIsRefusedBeforeTheMerge) {
  // This change appends a line to an unedited file and would merge cleanly, so the refusal below
  // can come from the link alone.
  commit_on_remote(bare_, "main", {{"README.md", "one\ntwo\nthree\nfour\n"}});
  const auto outside = root() / "outside";
  // The real folder moves outside and a link takes its place, so the pack's old path still
  // resolves. Code that followed the link would find a complete pack and change files outside the
  // module.
  stdfs::rename(module_ / "system/packs", outside);
  stdfs::create_directory_symlink(outside, module_ / "system/packs");
  const auto before = tree_bytes(outside);
  auto refused = update_pack(module_, "crm", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a pack folder cannot be a symlink");
  EXPECT_EQ(tree_bytes(outside), before);
}

// The conflict road replaces the pack folder with the merged tree; a disk
// that fills up part-way through that copy must not take the local edits.
TEST_F(PackUpdate, AConflictWhoseCopyFailsPartWayPutsTheFolderBack) {
  // Three kinds of file are in play: one edited on both sides, one that exists only locally, and
  // one that exists only on the remote. The local-only file has no copy in git, so losing it would
  // be final.
  write_file(folder() / "README.md", "one\nlocal\nthree\n");
  write_file(folder() / "notes.md", "only here\n");
  commit_on_remote(bare_, "main", {{"README.md", "one\nremote\nthree\n"}, {"CHANGELOG.md", "new\n"}});
  const auto before = state();
  // The remote's new file is copied twice: into the merge, then into the
  // pack folder; the second copy runs out of space.
  int copies = 0;
  fs::set_fault_hook([&](fs::Op op, std::string_view name) {
    // The counter moves only when the operation and name match, because the increment comes last
    // in the && chain. The first create of CHANGELOG.md gets 0 and goes through; the second gets
    // ENOSPC.
    return op == fs::Op::kCreateFile && name == "CHANGELOG.md" && ++copies == 2 ? ENOSPC : 0;
  });
  auto outcome = update_pack(module_, "crm", std::nullopt);
  // The hook holds a reference to the local counter, so it must be cleared before this function
  // can return.
  fs::set_fault_hook({});
  ASSERT_FALSE(outcome);
  // Shows that the call failed at the planned second copy and not at some earlier step, which
  // would make the comparison below prove little.
  EXPECT_EQ(copies, 2);
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(exists_nofollow(pack_rollback_dir(module_, "crm") / "present"));

  // Without the fault the same update waits as a conflict, and holds no
  // snapshot nothing would ever apply.
  auto waiting = update_pack(module_, "crm", std::nullopt);
  ASSERT_TRUE(waiting) << waiting.error();
  EXPECT_EQ(waiting->conflicts, std::vector<std::string>{"README.md"});
  EXPECT_EQ(read_file(folder() / "notes.md"), "only here\n");
  EXPECT_FALSE(exists_nofollow(pack_rollback_dir(module_, "crm") / "present"));
}

TEST_F(PackUpdate, PushDescendsFromTheInstalledCommitApplyKeepsItRewrittenIsRefused) {
  // Three spaces count as no message, and 4097 characters is one past the limit; the save below
  // passes with exactly 4096.
  for (const std::string& message : {std::string("   "), std::string(4097, 'm')}) {
    auto refused = save_pack(module_, "crm", message, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kSaveNeedsMessage);
  }
  write_file(folder() / "notes.md", "applied\n");
  auto applied = save_pack(module_, "crm", std::string(4096, 'a'), false);
  ASSERT_TRUE(applied) << applied.error();
  // Without sending, the local edit is recorded in the pack's git directory but the record keeps
  // the installed commit, since the remote has nothing newer.
  EXPECT_EQ(applied->commit, installed_);
  EXPECT_TRUE(stdfs::is_directory(pack_git_dir(module_, "crm")));

  write_file(folder() / "notes.md", "pushed\n");
  auto pushed = save_pack(module_, "crm", "  Push the notes.  ", true);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_NE(pushed->commit, installed_);
  // The remote branch, the returned record, the lock and the pack book must all name the pushed
  // commit.
  EXPECT_EQ(scratch_git(bare_, {"rev-parse", "main"}), pushed->commit);
  // git answers this question through its exit status and prints nothing, so there is no output to
  // compare: a non-zero status means the push did not build on the installed commit.
  scratch_git(bare_, {"merge-base", "--is-ancestor", installed_, "main"});
  // The file holds "pushed" and a newline; the helper's output comes without the final newline.
  EXPECT_EQ(scratch_git(bare_, {"show", "main:notes.md"}), "pushed");
  EXPECT_EQ(pinned_commit(module_ / "system/pack-lock.json"), pushed->commit);
  EXPECT_EQ(book(), *pushed);

  auto record = book();
  // Sets the flag directly in the pack book. From then on a save is refused whether or not it
  // would push, and so is an update.
  record.rewritten = true;
  ASSERT_TRUE(write_install_record(module_, record));
  for (bool send : {false, true}) {
    auto refused = save_pack(module_, "crm", "again", send);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kRewrittenNoSave);
  }
  auto update = update_pack(module_, "crm", std::nullopt);
  ASSERT_FALSE(update);
  EXPECT_EQ(update.error(), kRewrittenNoUpdate);
}

TEST_F(PackUpdate, HoldThenRestoreGivesBackEveryByteIncludingARootLock) {
  // Saving creates the pack's git directory, giving the snapshot some history to cover.
  ASSERT_TRUE(save_pack(module_, "crm", "Start history.", false));
  stdfs::rename(module_ / "system/pack-lock.json", module_ / "pack-lock.json");
  const auto before = state();
  // Without these two checks, a missing git directory or root lock would compare equal before and
  // after, and the test would pass without covering them.
  ASSERT_FALSE(before.at("git").empty());
  ASSERT_FALSE(before.at("root-lock").empty());

  ASSERT_TRUE(hold_pack_rollback(module_, book()));
  write_file(folder() / "README.md", "changed\n");
  // A file that was not in the snapshot must be gone afterwards, so a restore has to replace the
  // folder; copying the old files over it would leave this one behind.
  write_file(folder() / "extra.md", "new\n");
  stdfs::remove_all(extension());
  write_file(pack_book_path(module_, "crm"), "{}");
  write_file(pack_git_dir(module_, "crm") / "HEAD", "garbage\n");
  write_file(module_ / "pack-lock.json", "{\"packs\":[]}\n");
  ASSERT_TRUE(restore_pack_rollback(module_, "crm"));
  EXPECT_EQ(state(), before);
  // The lock must return to the place it was held from. A second lock under system/ would not show
  // up in state(), hence the separate check.
  EXPECT_FALSE(exists_nofollow(module_ / "system/pack-lock.json"));

  // A restore uses up the snapshot, so it cannot be applied twice.
  auto twice = restore_pack_rollback(module_, "crm");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error(), kRollbackMissing);
}

TEST_F(PackUpdate, TheGitHistoryIsNotCountedButLinksStopARestore) {
  ASSERT_TRUE(save_pack(module_, "crm", "Start history.", false));
  {
    // Far fewer files than the history holds, enough for the pack itself.
    ScopedArchiveLimits limits(ArchiveLimits{8, 1 << 20});
    ASSERT_TRUE(hold_pack_rollback(module_, book())) << "the git directory was counted";
  }
  const auto outside = root() / "outside";
  write_file(outside / "keep.surql", "keep\n");
  // The real folder has to go first, because a symlink cannot be created over an existing path. A
  // restore that followed the link would clear or overwrite keep.surql outside the module.
  stdfs::remove_all(extension());
  stdfs::create_directory_symlink(outside, extension());
  auto restore = restore_pack_rollback(module_, "crm");
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), kRollbackSymlink);
  EXPECT_EQ(read_file(outside / "keep.surql"), "keep\n");
}

TEST_F(PackUpdate, AnActivationFailureDuringAnUpdateRestoresEverything) {
  ASSERT_TRUE(save_pack(module_, "crm", "Start history.", false));
  // Drops any rollback the save may have left, so the final check on the marker speaks for the
  // update alone.
  ASSERT_TRUE(discard_pack_rollback(module_, "crm"));
  stdfs::rename(module_ / "system/pack-lock.json", module_ / "pack-lock.json");
  const auto before = state();
  commit_on_remote(bare_, "main", {{"database/schema/tables.surql", kSchemaV2}, {"more.md", "more\n"}});
  fs::set_fault_hook([](fs::Op op, std::string_view name) {
    // Matches by name prefix with no counter, so each such create fails, a repeated attempt
    // included. The hook is still set while the update undoes its work, so putting the state back
    // must not depend on creating one of these files.
    return op == fs::Op::kCreateFile && name.starts_with(".kavro-place-") ? EIO : 0;
  });
  auto failed = update_pack(module_, "crm", std::nullopt);
  fs::set_fault_hook({});
  ASSERT_FALSE(failed);
  // The comparison includes the git directory and the root lock, so fetched history and a moved
  // pin have to be undone along with the files.
  EXPECT_EQ(state(), before);
  EXPECT_FALSE(exists_nofollow(pack_rollback_dir(module_, "crm") / "present"));
}

TEST_F(PackUpdate, ARetiredScreenHistorySurvivesHoldAndDiscard) {
  const auto rollback = pack_rollback_dir(module_, "crm");
  // These two folders are put into the rollback directory before any hold. Holding and discarding
  // a pack snapshot must both leave them alone, although they share the directory.
  write_file(rollback / "frontend/index.tsx", "screen\n");
  write_file(rollback / "frontend-git/HEAD", "ref\n");
  ASSERT_TRUE(hold_pack_rollback(module_, book()));
  EXPECT_EQ(read_file(rollback / "frontend/index.tsx"), "screen\n");
  // No temporary folder of this name may stay beside the rollback directory once the hold is done.
  EXPECT_FALSE(exists_nofollow(rollback.parent_path() / ".crm.frontend.hold"));
  ASSERT_TRUE(discard_pack_rollback(module_, "crm"));
  EXPECT_EQ(read_file(rollback / "frontend-git/HEAD"), "ref\n");
  EXPECT_FALSE(exists_nofollow(rollback / "present"));
  // The directory still exists because of the kept folders, yet without its "present" marker it
  // does not count as a rollback.
  auto restore = restore_pack_rollback(module_, "crm");
  ASSERT_FALSE(restore);
  EXPECT_EQ(restore.error(), kRollbackMissing);
}

TEST_F(PackUpdate, ConnectAndForkKeepRecordAndOriginInStep) {
  auto none = connect_pack_repository(module_, "crm", std::string("  "));
  // A blank address may either succeed or report the missing git directory, as nothing has been
  // saved yet. The streamed error is evaluated only when the assertion fails, which is when there
  // is an error to read.
  ASSERT_TRUE(none.has_value() || none.error() == kDevGitMissing) << none.error();
  ASSERT_TRUE(save_pack(module_, "crm", "Start history.", false));
  // The address matches once the surrounding spaces are trimmed, so connecting again to the same
  // repository succeeds.
  auto same = connect_pack_repository(module_, "crm", "  " + url_ + " ");
  ASSERT_TRUE(same) << same.error();
  EXPECT_EQ(same->repository, url_);
  // Connecting to a different repository is refused once one is set; forking to that same address
  // is what succeeds below.
  auto elsewhere = connect_pack_repository(module_, "crm", other_->url("crm.git"));
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), kAlreadyConnected);
  auto forked = fork_pack(module_, "crm", other_->url("crm.git"));
  ASSERT_TRUE(forked) << forked.error();
  EXPECT_EQ(book().repository, other_->url("crm.git"));
  // Asks git for the origin address, because the record and the git configuration are stored
  // separately and could drift apart.
  EXPECT_EQ(scratch_git(pack_git_dir(module_, "crm"),
                        {"--git-dir", pack_git_dir(module_, "crm").string(), "remote", "get-url", "origin"}),
            other_->url("crm.git"));
}

TEST_F(PackUpdate, NewestVersionsReportEachPinSortedWithTheRefusedOneCarryingItsError) {
  // The 5 is the length of "1.0.0", so only the version changes and the manifest otherwise stays
  // as installed.
  const auto next = commit_on_remote(
      bare_, "main", {{"pack.json", std::string(kManifest).replace(std::string(kManifest).find("1.0.0"), 5, "1.1.0")}});
  // The pins are given as crm, then abc, and expected back as abc, then crm. The abc pin uses
  // plain http and must carry its own error without failing the whole report.
  LockFile lock{{PackPin{"crm", url_, installed_, "crm"},
                 PackPin{"abc", "http://packs.example.test/abc.git", installed_, "abc"}}};
  write_file(module_ / "system/pack-lock.json", render_lock_file(lock));
  auto report = check_newest_pack_versions(module_);
  ASSERT_TRUE(report) << report.error();
  EXPECT_EQ(report->note, "This changes nothing. update moves the lock.");
  ASSERT_EQ(report->packs.size(), 2u);
  EXPECT_EQ(report->packs[0].name, "abc");
  EXPECT_TRUE(report->packs[0].error);
  // With an error there is no newest commit to compare, so the pin is not reported as behind.
  EXPECT_FALSE(report->packs[0].behind);
  EXPECT_TRUE(report->packs[0].newest_commit.empty());
  const auto& crm = report->packs[1];
  // Reading the empty optional here does no harm on success, because the streamed part runs only
  // when the expectation fails.
  EXPECT_FALSE(crm.error) << *crm.error;
  EXPECT_EQ(crm.locked_commit, installed_);
  EXPECT_EQ(crm.locked_version, "1.0.0");
  EXPECT_EQ(crm.newest_commit, next);
  EXPECT_EQ(crm.newest_version, "1.1.0");
  EXPECT_TRUE(crm.behind);
}

TEST(PackTask, LimitsAndCredentialLastExactlyAsLongAsTheTaskEvenWhenItThrows) {
  const ArchiveLimits previous = archive_limits_slot();
  // Unusual values, so the checks after the task can tell a true restore of the caller's limits
  // from a reset to some default.
  archive_limits_slot() = ArchiveLimits{7, 9000};
  pack_git_credential_slot().reset();
  // Limits of 0 and 0 are raised to 1 and 1 inside the task. The throw then leaves the task early,
  // and both the limits and the credential must still be put back.
  EXPECT_THROW(run_pack_task(ArchiveLimits{0, 0}, std::optional<std::string>("tok"),
                             std::optional<std::string>("https://packs.example.test/a.git"),
                             [] {
                               EXPECT_EQ(archive_limits_slot(), (ArchiveLimits{1, 1}));
                               EXPECT_TRUE(pack_git_credential_slot());
                               throw std::runtime_error("boom");
                             }),
               std::runtime_error);
  EXPECT_FALSE(pack_git_credential_slot());
  EXPECT_EQ(archive_limits_slot(), (ArchiveLimits{7, 9000}));
  // Values above the ceiling are lowered: 100000 becomes 4096 and 1ULL << 40 becomes 33554432. An
  // empty token with no address sets no credential.
  auto capped = run_pack_task(ArchiveLimits{100000, 1ULL << 40}, std::optional<std::string>(""), std::nullopt, [] {
    EXPECT_FALSE(pack_git_credential_slot());
    return archive_limits_slot();
  });
  EXPECT_EQ(capped, (ArchiveLimits{4096, 33554432}));
  archive_limits_slot() = previous;
}

TEST_F(PackUpdate, CreateWritesTheFixedFilesAndAFailedCreateLeavesNothing) {
  auto created = create_pack(module_, "shop", "shop", "", "0.1.0");
  ASSERT_TRUE(created) << created.error();
  const auto shop = module_ / "system/packs/shop";
  EXPECT_TRUE(created->repository.empty());
  EXPECT_EQ(created->source_ref, "main");
  // The recorded commit must be the head of the new pack's own main branch, so creating a pack
  // also makes its first commit.
  EXPECT_EQ(created->commit, scratch_git(pack_git_dir(module_, "shop"),
                                         {"--git-dir", pack_git_dir(module_, "shop").string(), "rev-parse", "main"}));
  EXPECT_TRUE(read_file(shop / "README.md").ends_with("\n\nNo remote is connected.\n"));
  // These are exact byte counts of the generated texts, so rewording one of those files means
  // changing its number here as well.
  EXPECT_EQ(read_file(shop / "tools/README.md").size(), 98u);
  EXPECT_EQ(read_file(shop / "heartbeats/README.md").size(), 116u);
  EXPECT_EQ(read_file(shop / "bots/README.md").size(), 99u);
  EXPECT_TRUE(read_file(shop / "cortex/README.md").starts_with("---\ncortex: 1\n"));
  EXPECT_TRUE(stdfs::is_directory(shop / "database/schema"));
  // Creating a second pack must leave the first one's book as it was.
  EXPECT_EQ(book().name, "crm");

  // The two refusals are told apart: here the name is taken while "shop2" is free; in the next
  // call the name is free while "crm" is already in use.
  auto again = create_pack(module_, "shop", "shop2", "", "0.1.0");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kPackNameInstalled);
  auto taken = create_pack(module_, "other", "crm", "", "0.1.0");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error(), kPackIdOrPrefixUsed);

  // A pack book that cannot be written fails the last step; nothing stays.
  fs::set_fault_hook([](fs::Op op, std::string_view name) {
    return op == fs::Op::kCreateFile && name.starts_with(".pack-book-") ? EIO : 0;
  });
  // This call passes a repository address, so the cleanup is tested for a pack that has a remote
  // as well.
  auto failed = create_pack(module_, "desk", "desk", url_, "1.0.0");
  fs::set_fault_hook({});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(exists_nofollow(pack_git_dir(module_, "desk")));
  EXPECT_FALSE(exists_nofollow(module_ / "system/packs/desk"));
  EXPECT_FALSE(exists_nofollow(pack_book_path(module_, "desk")));
  EXPECT_FALSE(exists_nofollow(module_ / "system/database/schema/900_extension/desk"));
}

TEST_F(PackUpdate, AdoptMovesContentCutsTheViewAndPutsEverythingBackOnFailure) {
  const std::string fork_ts =
      "import { registerView } from './views';\n"
      "registerView({ id: 'deals', label: 'Deals' });\n"
      "registerView({ id: \"other\", label: 'Other' });\n";
  const std::string tool = "---\ndescription: Find a lead.\n---\n# lead\n";
  const std::string heartbeat = "---\nschedule: daily\n---\n# ping\n";
  const auto seed = [&] {
    write_file(module_ / "system/tools/lead.md", tool);
    write_file(module_ / "system/heartbeats/ping-daily.md", heartbeat);
    write_file(module_ / "system/web-app/src/screens/deals/index.tsx", "export default 1;\n");
    write_file(module_ / "system/web-app/src/fork.ts", fork_ts);
  };
  seed();
  // Tools and heartbeats are named without folder or extension: "lead" stands for
  // system/tools/lead.md and "ping-daily" for system/heartbeats/ping-daily.md.
  AdoptRequest request{"sales",
                       "sales",
                       "1.0.0",
                       "",
                       {"lead"},
                       {"ping-daily"},
                       std::string("system/web-app/src/screens/deals"),
                       {WebView{"deals", "Deals"}}};

  fs::set_fault_hook([](fs::Op op, std::string_view name) {
    // Failing the pack book makes the adoption stop after content may already have moved, so the
    // originals have to be put back, including the uncut fork.ts.
    return op == fs::Op::kCreateFile && name.starts_with(".pack-book-") ? EIO : 0;
  });
  auto failed = adopt_into_pack(module_, request);
  fs::set_fault_hook({});
  ASSERT_FALSE(failed);
  EXPECT_FALSE(exists_nofollow(pack_git_dir(module_, "sales")));
  EXPECT_EQ(read_file(module_ / "system/tools/lead.md"), tool);
  EXPECT_EQ(read_file(module_ / "system/heartbeats/ping-daily.md"), heartbeat);
  EXPECT_EQ(read_file(module_ / "system/web-app/src/fork.ts"), fork_ts);
  EXPECT_FALSE(exists_nofollow(module_ / "system/packs/sales"));
  EXPECT_FALSE(exists_nofollow(pack_book_path(module_, "sales")));

  // Repeats the same request, which also shows that the failed attempt left nothing that blocks
  // the name.
  auto adopted = adopt_into_pack(module_, request);
  ASSERT_TRUE(adopted) << adopted.error();
  const auto sales = module_ / "system/packs/sales";
  EXPECT_EQ(read_file(sales / "tools/lead.md"), tool);
  EXPECT_EQ(read_file(sales / "heartbeats/ping-daily.md"), heartbeat);
  EXPECT_FALSE(exists_nofollow(module_ / "system/tools/lead.md"));
  EXPECT_FALSE(exists_nofollow(module_ / "system/heartbeats/ping-daily.md"));
  EXPECT_TRUE(exists_nofollow(sales / "web/index.tsx"));
  EXPECT_TRUE(exists_nofollow(sales / "cortex/README.md"));
  // The cut takes the "deals" call with its semicolon but not the line break, so an empty line
  // stays where it stood. The "other" registration is untouched.
  EXPECT_EQ(read_file(module_ / "system/web-app/src/fork.ts"),
            "import { registerView } from './views';\n\nregisterView({ id: \"other\", label: 'Other' });\n");
  ASSERT_TRUE(adopted->web);
  EXPECT_EQ(adopted->web->screens, "web");
  EXPECT_TRUE(adopted->repository.empty());

  auto nothing = adopt_into_pack(module_, AdoptRequest{"empty", "empty", "1.0.0", "", {}, {}, std::nullopt, {}});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), kAdoptNeedsContent);
  // Views without a screens folder get their own error, though this request names no tools or
  // heartbeats either.
  auto views = adopt_into_pack(module_, AdoptRequest{"v", "v", "1.0.0", "", {}, {}, std::nullopt, {WebView{"x", ""}}});
  ASSERT_FALSE(views);
  EXPECT_EQ(views.error(), kViewsNeedScreens);
}

TEST(ViewScan, RegistrationsAreFoundOutsideStringsAndComments) {
  // Five lines give three registrations. The commented call, the one with a space before its
  // parenthesis and the one that is never closed are skipped; a call after "app." counts, and the
  // third line holds two.
  const std::string text =
      "// registerView({ id: 'c' })\n"
      "app.registerView({ id: 'a', label: ')' }) \n"
      "registerView({ userid: 'u', id: \"b\" }); registerView({ 'id': 'q' });\n"
      "registerView ({ id: 'no' });\n"
      "registerView({ id: 'open'";
  const auto found = scan_view_registrations(text);
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found[0].id, "a");
  // The range starts after "app.", passes over the parenthesis inside the label string, and takes
  // the trailing blank but not the line break.
  EXPECT_EQ(text.substr(found[0].start, found[0].end - found[0].start), "registerView({ id: 'a', label: ')' }) ");
  EXPECT_EQ(found[1].id, "b");
  // When a semicolon follows the call, the range ends right after it, so the blank before the next
  // call stays in the text.
  EXPECT_EQ(text.substr(found[1].end, 1), " ");
  // A quoted 'id' key is not read as the view's id. The call is still found, but it adds nothing
  // to the list of ids below.
  EXPECT_FALSE(found[2].id);
  EXPECT_EQ(registered_view_ids(text), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace kavro::pack::update_test
