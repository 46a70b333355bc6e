// Pack install, removal and restore over real git: HTTPS remotes served by
// git http-backend, a module that is a git repository of its own, and the
// pack lock, `.gitignore` block and index kept in step.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "../pack_git/pack_git_fixture.hpp"
#include "fs/fault_injection.hpp"
#include "pack/install_record.hpp"
#include "pack/lock_file.hpp"
#include "pack/pack_activation.hpp"
#include "pack/pack_install.hpp"
#include "pack/pack_lock_upkeep.hpp"
#include "pack/pack_paths.hpp"
#include "pack/pack_removal.hpp"
#include "pack/pack_restore.hpp"

namespace kavro::pack::install_test {
namespace {

namespace stdfs = std::filesystem;
using testing::read_file;
using testing::scratch_git;
using testing::write_file;

// One table, one field and one function. The preview text and the removal statements expected
// below are derived from these definitions and the param in sub/more.surql, so a change here has
// to be carried over to them.
constexpr const char* kSchema =
    "DEFINE TABLE crm__deal SCHEMAFULL COMMENT 'deals';\n"
    "DEFINE FIELD crm__status ON crm__deal TYPE string COMMENT 'status';\n"
    "DEFINE FUNCTION fn::crm__score($n: number) { RETURN $n * 2; } COMMENT 'score';\n";

// The name serves as id, name and prefix at once. The depends argument is pasted in as raw JSON,
// so it must be the text of an array; nothing is escaped.
std::string manifest(const std::string& name, const std::string& depends = "[]") {
  return "{\"id\":\"" + name + "\",\"name\":\"" + name + "\",\"version\":\"1.0.0\",\"prefix\":\"" + name +
         "\",\"kavro\":\"*\",\"depends\":" + depends + "}\n";
}

// Looks at the path itself and not at what a link points to, so a dangling link counts as present.
// Plain stdfs::exists would follow the link and report it as missing.
bool exists_nofollow(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

// Gives each test a git server with one pack repository, crm, and a module that is a git
// repository with one commit. Tests install from crm_ at crm_commit_ into module_ and then compare
// files, lock, .gitignore and index with that starting state.
class PackInstall : public testing::PackGitRemotes {
 protected:
  void SetUp() override {
    // The base has to be set up first: the server, the remotes and the module below all use its
    // root() and certs_.
    PackGitRemotes::SetUp();
    // Packs served without an account: restore clones several repositories
    // in one call, and a pack action's token is bound to one.
    std::filesystem::create_directories(open_root());
    open_ = std::make_unique<module_git::testing::GitHttpServer>(
        open_root(), std::vector<module_git::testing::GitHttpServer::Account>{},
        module_git::testing::GitHttpServer::Tls{certs_ / "cert.pem", certs_ / "key.pem", testing::kPackHost});
    // The schema has a file in a subfolder as well as one at the top, so tests can see whether
    // nested files are read, copied and removed too. README.md stands for pack content that is not
    // schema.
    crm_commit_ =
        make_remote(open_root(), "crm",
                    {{"pack.json", manifest("crm")},
                     {"database/schema/tables.surql", kSchema},
                     {"database/schema/sub/more.surql", "DEFINE PARAM $crm__limit VALUE 10 COMMENT 'limit';\n"},
                     {"README.md", "crm\n"}});
    crm_ = open_->url("crm.git");
    module_ = root() / "module";
    stdfs::create_directories(module_);
    write_file(module_ / "system/database/schema/010_kernel/tables.surql",
               "DEFINE TABLE user SCHEMAFULL COMMENT 'people';\n");
    // Tests compare .gitignore with exactly this line after a pack is gone, so its text and final
    // newline matter.
    write_file(module_ / ".gitignore", "node_modules/\n");
    scratch_git(module_, {"init", "-q", "-b", "main", "."});
    scratch_git(module_, {"add", "-A"});
    scratch_git(module_, {"commit", "-q", "-m", "module"});
  }

  // Accepts the commit the server really has, so the install goes straight through without a
  // preview. It uses EXPECT because the ASSERT macros cannot be used in a function that returns a
  // value; on failure the caller gets an empty record.
  InstallRecord install_crm() {
    auto done = install_pack(module_, InstallRequest{crm_, std::nullopt, crm_commit_, std::nullopt});
    EXPECT_TRUE(done) << done.error();
    if (!done || !std::holds_alternative<InstallRecord>(*done)) return {};
    return std::get<InstallRecord>(*done);
  }

  // The paths git tracks in the module, which can differ from the files on disk.
  [[nodiscard]] std::string index() const { return scratch_git(module_, {"ls-files"}); }

  [[nodiscard]] std::filesystem::path open_root() const { return root() / "open-srv"; }

  std::unique_ptr<module_git::testing::GitHttpServer> open_;
  std::string crm_commit_;
  std::string crm_;
  stdfs::path module_;
};

TEST_F(PackInstall, PreviewNeedsTheFetchedCommitThenInstallPlacesBooksAndPins) {
  // Once no commit is accepted, and once a well-formed one that is not the commit fetched. Both
  // give a preview instead of an install or an error, so consent holds for one exact commit only.
  for (const std::optional<std::string>& accepted :
       {std::optional<std::string>(), std::optional<std::string>(std::string(40, '0'))}) {
    auto preview = install_pack(module_, InstallRequest{crm_, std::nullopt, accepted, std::nullopt});
    ASSERT_TRUE(preview) << preview.error();
    ASSERT_TRUE(std::holds_alternative<InstallPreview>(*preview));
    const auto& p = std::get<InstallPreview>(*preview);
    EXPECT_EQ(p.commit, crm_commit_);
    EXPECT_EQ(p.source_ref, "HEAD");
    EXPECT_NE(p.warning.find("Repository " + crm_ + " at commit " + crm_commit_ + "."), std::string::npos);
    // Every kind is listed, with "none" where the pack has nothing, and a field is named with its
    // table. $crm__limit is defined only in sub/more.surql, so its presence shows that subfolders
    // are read.
    EXPECT_NE(p.warning.find("Touches: tables crm__deal; fields crm__deal.crm__status; functions fn::crm__score; "
                             "tools none; heartbeats none; bots none; hosts none; secrets none; pages none; npm none; "
                             "apis none; events none; indexes none; params $crm__limit; analyzers none; "
                             "sequences none; buckets none."),
              std::string::npos)
        << p.warning;
  }
  // Two previews have run by now, and neither may leave even the parent folder behind.
  EXPECT_FALSE(exists_nofollow(module_ / "system/packs"));

  const auto record = install_crm();
  EXPECT_EQ(record.commit, crm_commit_);
  EXPECT_EQ(record.source_ref, "HEAD");
  EXPECT_EQ(read_file(module_ / "system/packs/crm/README.md"), "crm\n");
  // The schema files exist twice after an install: inside the pack folder and here, in a folder
  // named after the prefix.
  const auto ext = module_ / "system/database/schema/900_extension/crm";
  EXPECT_EQ(read_file(ext / "tables.surql"), kSchema);
  for (const auto* file : {"tables.surql", "sub/more.surql"}) {
    struct stat st {};
    ASSERT_EQ(::stat((ext / file).c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits along with setuid, setgid and
    // sticky, so the mode must be exactly 0644.
    EXPECT_EQ(st.st_mode & 07777, 0644u) << file;
  }
  // The staging folder is named after the process id. The install runs in this same process, so
  // getpid() gives the name to look for.
  EXPECT_FALSE(exists_nofollow(module_ / ".kavro" / (".schema-stage-" + std::to_string(::getpid()))));
  // The install is written down in three places that have to agree: the book of the pack, its pin
  // in the lock, and the block in .gitignore.
  auto book = parse_install_record(read_file(pack_book_path(module_, "crm")));
  ASSERT_TRUE(book) << book.error();
  EXPECT_EQ(book->commit, crm_commit_);
  auto lock = parse_lock_file(read_file(module_ / "system/pack-lock.json"));
  ASSERT_TRUE(lock);
  ASSERT_EQ(lock->packs.size(), 1u);
  EXPECT_EQ(lock->packs[0], (PackPin{"crm", crm_, crm_commit_, "crm"}));
  EXPECT_EQ(read_file(module_ / ".gitignore"),
            "node_modules/\n\n"
            "# pack-lock: installed packs are restored from pack-lock.json\n"
            "/system/database/schema/900_extension/crm/\n"
            "/system/packs/crm/\n"
            "# pack-lock end\n");

  // Ignored for a plain add, and dropped from the index when forced in.
  scratch_git(module_, {"add", "-A"});
  EXPECT_EQ(index().find("system/packs/crm"), std::string::npos);
  // The -f flag overrides the ignore rules. The ASSERT after it proves the files really got into
  // the index; otherwise the checks that they were dropped again would pass without testing
  // anything.
  scratch_git(module_, {"add", "-f", "system/packs/crm", "system/database/schema/900_extension/crm"});
  ASSERT_NE(index().find("system/packs/crm/README.md"), std::string::npos);
  // Recording the same pack again takes both of its folders out of the index but leaves the files
  // on disk, much like git rm --cached.
  ASSERT_TRUE(record_pack_in_lock(module_, record));
  EXPECT_EQ(index().find("system/packs/crm"), std::string::npos) << index();
  EXPECT_EQ(index().find("900_extension/crm"), std::string::npos) << index();
  EXPECT_TRUE(exists_nofollow(module_ / "system/packs/crm/README.md"));

  // A second install of the same pack is refused by its book.
  auto again = install_pack(module_, InstallRequest{crm_, std::nullopt, crm_commit_, std::nullopt});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kPackAlreadyInstalled);
}

TEST_F(PackInstall, ReactivationExchangesTheExtensionFolder) {
  install_crm();
  const auto ext = module_ / "system/database/schema/900_extension/crm";
  auto checked = check_pack_at_prefix(module_, module_ / "system/packs/crm", "crm");
  ASSERT_TRUE(checked) << checked.error();
  struct stat before {};
  ASSERT_EQ(::stat(ext.c_str(), &before), 0);
  // Replaces the schema list in memory only. Activation writes from this list, so the extension
  // folder ends up with only.surql although the pack folder still has the earlier files.
  checked->schema_files = {{"only.surql", "DEFINE TABLE crm__only SCHEMAFULL COMMENT 'o';\n"}};
  ASSERT_TRUE(activate_pack(module_, *checked));
  struct stat after {};
  ASSERT_EQ(::stat(ext.c_str(), &after), 0);
  // A new directory took the old one's place in one step; nothing of the
  // old one is left.
  EXPECT_NE(before.st_ino, after.st_ino);
  EXPECT_TRUE(exists_nofollow(ext / "only.surql"));
  EXPECT_FALSE(exists_nofollow(ext / "tables.surql"));
  EXPECT_FALSE(exists_nofollow(ext / "sub"));
  EXPECT_FALSE(exists_nofollow(module_ / ".kavro" / (".schema-stage-" + std::to_string(::getpid()))));

  // From the folder crm this path would land one level up, in 900_extension. The activation is
  // refused and the folder from the previous activation stays in use.
  checked->schema_files = {{"../x.surql", "x"}};
  auto escaped = activate_pack(module_, *checked);
  ASSERT_FALSE(escaped);
  EXPECT_EQ(escaped.error(), kSchemaPathEscaped);
  EXPECT_TRUE(exists_nofollow(ext / "only.surql"));
}

// Runs the swap alone, on the same root the other tests use, so trouble with the file system shows
// here and not only inside an install.
TEST_F(PackInstall, RenameExchangeWorksOnTheTestFileSystem) {
  const auto target = root() / "target";
  const auto stage = root() / "stage";
  write_file(target / "old.txt", "old");
  write_file(stage / "new.txt", "new");
  ASSERT_TRUE(swap_into_place(target, stage));
  EXPECT_EQ(read_file(target / "new.txt"), "new");
  EXPECT_FALSE(exists_nofollow(target / "old.txt"));
  // After an exchange the old content sits under the stage name, so the call also has to delete
  // the stage.
  EXPECT_FALSE(exists_nofollow(stage));
}

TEST_F(PackInstall, AFaultAfterTheCopyLeavesNothingBehind) {
  struct Case {
    const char* name;
    const char* temp_prefix;
  };
  // The prefixes pick the step that fails by the name of the temporary file it creates. The steps
  // before it have already written files, and those must be undone.
  for (const auto& c : {Case{"activation", ".kavro-place-"}, Case{"book", ".pack-book-"}}) {
    SCOPED_TRACE(c.name);
    // The hook's return value is the error to raise: EIO for creating a matching file, 0 to let
    // any other operation go ahead.
    fs::set_fault_hook([&](fs::Op op, std::string_view name) {
      return op == fs::Op::kCreateFile && name.starts_with(c.temp_prefix) ? EIO : 0;
    });
    auto failed = install_pack(module_, InstallRequest{crm_, std::nullopt, crm_commit_, std::nullopt});
    // Cleared before the first check, because a failing ASSERT leaves the test at once. The hook
    // would then stay set for later tests while holding references to locals that are gone.
    fs::set_fault_hook({});
    ASSERT_FALSE(failed);
    EXPECT_FALSE(exists_nofollow(module_ / "system/packs/crm"));
    EXPECT_FALSE(exists_nofollow(module_ / "system/database/schema/900_extension/crm"));
    EXPECT_FALSE(exists_nofollow(pack_book_path(module_, "crm")));
    EXPECT_FALSE(exists_nofollow(module_ / "system/pack-lock.json"));
  }
  install_crm();  // a retry is not stopped by leftovers
}

// A link at system or system/packs leads the copy out of the module: the
// install is refused before anything is written through it.
TEST_F(PackInstall, ALinkOnTheWayToThePackFolderIsNeverFollowed) {
  // Checks a link at the direct parent of the pack folder and one a level higher, since looking at
  // the parent alone would miss the second.
  for (const char* linked : {"system/packs", "system"}) {
    SCOPED_TRACE(linked);
    const auto outside = root() / "outside" / stdfs::path(linked).filename();
    stdfs::create_directories(module_ / "system/packs");
    stdfs::create_directories(outside.parent_path());
    // The real folder moves outside and the link takes its place. Following the link would
    // therefore find a usable folder, and only the check for links can stop the install.
    stdfs::rename(module_ / linked, outside);
    stdfs::create_directory_symlink(outside, module_ / linked);
    auto refused = install_pack(module_, InstallRequest{crm_, std::nullopt, crm_commit_, std::nullopt});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "a pack folder cannot be a symlink");
    // Where the copy would have landed: outside/packs/crm in the first round,
    // outside/system/packs/crm in the second.
    EXPECT_FALSE(exists_nofollow(root() / "outside/packs/crm"));
    EXPECT_FALSE(exists_nofollow(root() / "outside/system/packs/crm"));
    // Removes just the link, not what it points to. Moving the folder back is needed for the next
    // round, which moves system with packs inside it.
    stdfs::remove(module_ / linked);
    stdfs::rename(outside, module_ / linked);
  }
  // The same install now works, so the links alone were the cause of the refusals.
  install_crm();
}

TEST_F(PackInstall, ALockWithAnUnsafePinIsRefusedBeforeAnythingChanges) {
  const auto record = install_crm();
  const std::string gitignore = read_file(module_ / ".gitignore");
  for (const std::string& bad_name : std::vector<std::string>{"..", "a\nb", "../.."}) {
    SCOPED_TRACE(bad_name);
    LockFile lock{{PackPin{bad_name, crm_, crm_commit_, "crm"}}};
    // Overwrites the good lock from the install. The pack, its book and the .gitignore block are
    // still in place, so the unsafe name is the only thing wrong.
    write_file(module_ / "system/pack-lock.json", render_lock_file(lock));
    // Staged so that the comparison with the index further down would notice an entry being added
    // or dropped.
    scratch_git(module_, {"add", "-f", "system/pack-lock.json"});
    const std::string staged = index();

    // Purge, restore and pinning each read the lock, and each has to refuse it with the same error
    // before touching files, index or .gitignore.
    auto purge = detach_or_purge_pack(module_, "crm", PackRemovalMode::kPurge);
    ASSERT_FALSE(purge);
    EXPECT_EQ(purge.error(), kPinNameInvalid);
    EXPECT_TRUE(exists_nofollow(module_ / "system/packs/crm/README.md"));

    auto restore = restore_packs_from_lock(module_);
    ASSERT_FALSE(restore);
    EXPECT_EQ(restore.error(), kPinNameInvalid);

    auto pinned = record_pack_in_lock(module_, record);
    ASSERT_FALSE(pinned);
    EXPECT_EQ(pinned.error(), kPinNameInvalid);
    EXPECT_EQ(index(), staged);
    EXPECT_EQ(read_file(module_ / ".gitignore"), gitignore);
  }
  // And an install into that module stops before placing anything.
  ASSERT_TRUE(detach_or_purge_pack(module_, "crm", PackRemovalMode::kDryRun));
  // The folder and the book are removed by hand; otherwise the install could be refused as already
  // installed and never get as far as the lock, which still holds the pin from the last round.
  stdfs::remove_all(module_ / "system/packs/crm");
  stdfs::remove(pack_book_path(module_, "crm"));
  auto install = install_pack(module_, InstallRequest{crm_, std::nullopt, crm_commit_, std::nullopt});
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error(), kPinNameInvalid);
  EXPECT_FALSE(exists_nofollow(module_ / "system/packs/crm"));
}

TEST_F(PackInstall, DryRunDetachAndPurge) {
  install_crm();
  auto dry = detach_or_purge_pack(module_, "crm", PackRemovalMode::kDryRun);
  ASSERT_TRUE(dry) << dry.error();
  EXPECT_EQ(dry->mode, PackRemovalMode::kDryRun);
  EXPECT_FALSE(dry->applied);
  // Paths are relative to the pack folder, in sorted order and with subfolders included.
  EXPECT_EQ(dry->files, (std::vector<std::string>{"README.md", "database/schema/sub/more.surql",
                                                  "database/schema/tables.surql", "pack.json"}));
  EXPECT_EQ(dry->schema_dir, "system/database/schema/900_extension/crm");
  // The dry run already lists the full purge statements: the field and its stored values first,
  // the table last.
  EXPECT_EQ(dry->statements, (std::vector<std::string>{
                                 "REMOVE FIELD IF EXISTS crm__status ON crm__deal;",
                                 "UPDATE crm__deal UNSET crm__status WHERE crm__status != NONE RETURN NONE;",
                                 "REMOVE FUNCTION IF EXISTS fn::crm__score;",
                                 "REMOVE PARAM IF EXISTS $crm__limit;",
                                 "REMOVE TABLE IF EXISTS crm__deal;",
                             }));

  stdfs::create_directories(module_ / ".kavro/pack-git/crm");
  // The trailing slashes are deliberate: the row must still be recognised as this pack's folder
  // and be removed. The second row names another pack and has to survive.
  write_file(module_ / ".kavro/unit-install/u1.json", "{\"path\":\"system/packs/crm//\"}");
  write_file(module_ / ".kavro/unit-install/u2.json", "{\"path\":\"system/packs/other\"}");
  auto detached = detach_or_purge_pack(module_, "crm", PackRemovalMode::kDetach);
  ASSERT_TRUE(detached) << detached.error();
  EXPECT_TRUE(detached->applied);
  // A detach forgets the pack but keeps its files and schema, so there is nothing to remove from
  // the database. What goes is the book, the pack's git folder, its unit row and its pin.
  EXPECT_TRUE(detached->statements.empty());
  EXPECT_TRUE(exists_nofollow(module_ / "system/packs/crm/README.md"));
  EXPECT_TRUE(exists_nofollow(module_ / "system/database/schema/900_extension/crm/tables.surql"));
  EXPECT_FALSE(exists_nofollow(pack_book_path(module_, "crm")));
  EXPECT_FALSE(exists_nofollow(module_ / ".kavro/pack-git/crm"));
  EXPECT_FALSE(exists_nofollow(module_ / ".kavro/unit-install/u1.json"));
  EXPECT_TRUE(exists_nofollow(module_ / ".kavro/unit-install/u2.json"));
  EXPECT_FALSE(exists_nofollow(module_ / "system/pack-lock.json")) << "the last pin took the lock with it";

  // Purge, after the detached files are taken away by hand and installed anew.
  stdfs::remove_all(module_ / "system/packs/crm");
  stdfs::remove_all(module_ / "system/database/schema/900_extension/crm");
  install_crm();
  // The path has to be free before a link can be made there. The link leads to root(), so a purge
  // that followed it would delete outside the module.
  stdfs::remove_all(module_ / ".kavro/pack-git");
  stdfs::create_directory_symlink(root(), module_ / ".kavro/pack-git");
  auto linked = detach_or_purge_pack(module_, "crm", PackRemovalMode::kPurge);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), kPurgeSymlink);
  // The refusal comes before any deletion, so the pack is still whole and the same purge can
  // succeed once the link is gone.
  EXPECT_TRUE(exists_nofollow(module_ / "system/packs/crm/README.md"));
  stdfs::remove(module_ / ".kavro/pack-git");
  auto purged = detach_or_purge_pack(module_, "crm", PackRemovalMode::kPurge);
  ASSERT_TRUE(purged) << purged.error();
  EXPECT_FALSE(exists_nofollow(module_ / "system/packs/crm"));
  EXPECT_FALSE(exists_nofollow(module_ / "system/database/schema/900_extension/crm"));
  EXPECT_FALSE(exists_nofollow(pack_book_path(module_, "crm")));
  // The module is as it was before its first pack: no lock, no block, no
  // empty folders of packs.
  EXPECT_FALSE(exists_nofollow(module_ / "system/pack-lock.json"));
  // The blank line added in front of the block has to go with it, so that the file matches the one
  // from SetUp byte for byte.
  EXPECT_EQ(read_file(module_ / ".gitignore"), "node_modules/\n");
  for (const char* folder : {"system/packs", "system/database/schema/900_extension", ".kavro/packs", ".kavro/pack-git",
                             ".kavro/pack-rollback"}) {
    EXPECT_FALSE(exists_nofollow(module_ / folder)) << folder;
  }
}

TEST_F(PackInstall, ForgetTakesANewPackOutById) {
  install_crm();
  // An install need not leave a rollback folder, so one is made by hand to let the test see it
  // removed.
  stdfs::create_directories(module_ / ".kavro/pack-rollback/crm");
  ASSERT_TRUE(forget_pack(module_, "crm"));
  EXPECT_FALSE(exists_nofollow(module_ / "system/packs/crm"));
  EXPECT_FALSE(exists_nofollow(module_ / "system/database/schema/900_extension/crm"));
  EXPECT_FALSE(exists_nofollow(pack_book_path(module_, "crm")));
  EXPECT_FALSE(exists_nofollow(module_ / ".kavro/pack-rollback/crm"));
  // The module had no lock, no block in .gitignore and no pack folders
  // before the pack: it has none after.
  EXPECT_FALSE(exists_nofollow(module_ / "system/pack-lock.json"));
  EXPECT_EQ(read_file(module_ / ".gitignore"), "node_modules/\n");
  for (const char* folder : {"system/packs", "system/database/schema/900_extension", ".kavro/packs", ".kavro/pack-git",
                             ".kavro/pack-rollback"}) {
    EXPECT_FALSE(exists_nofollow(module_ / folder)) << folder;
  }
  // As a path below system/packs, this id would mean the system folder itself, so it has to be
  // refused.
  ASSERT_FALSE(forget_pack(module_, ".."));
}

TEST_F(PackInstall, PutBackWithNothingSavedRemovesOnlyWhatTheChangeMade) {
  install_crm();
  // An empty saved value means that the module had no lock before the change, so putting back
  // means removing the lock and the .gitignore block.
  ASSERT_TRUE(put_back_pack_lock(module_, std::nullopt));
  EXPECT_FALSE(exists_nofollow(module_ / "system/pack-lock.json"));
  EXPECT_EQ(read_file(module_ / ".gitignore"), "node_modules/\n");
  // A link at the lock path is no lock this change wrote: it stays.
  stdfs::create_symlink(root() / "elsewhere.json", module_ / "system/pack-lock.json");
  ASSERT_TRUE(put_back_pack_lock(module_, std::nullopt));
  EXPECT_TRUE(exists_nofollow(module_ / "system/pack-lock.json"));
}

// Writes a lock for three packs into the module without installing them, commits it and clones the
// module. The clone then has the lock and no pack folders, and restore has to bring the packs in
// from the server.
class PackRestore : public PackInstall {
 protected:
  void SetUp() override {
    PackInstall::SetUp();
    // c depends on a, b on c: the order is a, c, b whatever the lock says.
    a_ = make_remote(open_root(), "a", {{"pack.json", manifest("a")}});
    b_ = make_remote(open_root(), "b", {{"pack.json", manifest("b", R"([{"id":"c","version":"*"}])")}});
    c_ = make_remote(open_root(), "c",
                     {{"pack.json", manifest("c", R"([{"id":"a","version":"*"}])")},
                      {"database/schema/c.surql", "DEFINE TABLE c__thing SCHEMAFULL COMMENT 'thing';\n"}});
    // Listed as b, c, a, which differs from the order the depends entries require, so an install
    // order taken from the lock would show up in the test.
    LockFile lock{{PackPin{"b", open_->url("b.git"), b_, "b"}, PackPin{"c", open_->url("c.git"), c_, "c"},
                   PackPin{"a", open_->url("a.git"), a_, "a"}}};
    write_file(module_ / "system/pack-lock.json", render_lock_file(lock));
    // A clone carries committed files only; without this commit the lock would be missing from it.
    scratch_git(module_, {"add", "-A"});
    scratch_git(module_, {"commit", "-q", "-m", "lock"});
    clone_ = root() / "clone";
    scratch_git(root(), {"clone", "-q", module_.string(), clone_.string()});
  }

  std::string a_, b_, c_;
  stdfs::path clone_;
};

TEST_F(PackRestore, AFreshCloneGetsItsLockedPacksInDependencyOrder) {
  const std::string lock_before = read_file(clone_ / "system/pack-lock.json");
  // A folder of a pinned name that is no readable pack is someone's work.
  write_file(clone_ / "system/packs/b/pack.json", "not a manifest");
  auto unreadable = restore_packs_from_lock(clone_);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error(), "restore would discard unsaved work in packs b; save or detach them first");
  // The unreadable folder is b, which would be restored last. That a is missing as well shows that
  // all folders are checked before the first pack is placed.
  EXPECT_FALSE(exists_nofollow(clone_ / "system/packs/a"));
  stdfs::remove_all(clone_ / "system/packs/b");

  auto restored = restore_packs_from_lock(clone_);
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_EQ(restored->size(), 3u);
  // a depends on nothing, c needs a, and b needs c.
  EXPECT_EQ((*restored)[0].name, "a");
  EXPECT_EQ((*restored)[1].name, "c");
  EXPECT_EQ((*restored)[2].name, "b");
  EXPECT_EQ((*restored)[0].commit, a_);
  EXPECT_EQ((*restored)[1].commit, c_);
  EXPECT_EQ((*restored)[2].commit, b_);
  EXPECT_EQ(read_file(clone_ / "system/database/schema/900_extension/c/c.surql"),
            "DEFINE TABLE c__thing SCHEMAFULL COMMENT 'thing';\n");
  // Restore reads the lock and must not rewrite it, not even to put the pins in another order.
  EXPECT_EQ(read_file(clone_ / "system/pack-lock.json"), lock_before);

  // Restoring again over the same packs is fine; a local edit is not lost.
  const auto again = restore_packs_from_lock(clone_);
  ASSERT_TRUE(again) << again.error();
  // The file is new and in no commit of the pack. An added file counts as unsaved work just as an
  // edited one would, and the refusal has to leave it in place.
  write_file(clone_ / "system/packs/a/notes.md", "mine\n");
  auto refused = restore_packs_from_lock(clone_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "restore would discard unsaved work in packs a; save or detach them first");
  EXPECT_EQ(read_file(clone_ / "system/packs/a/notes.md"), "mine\n");
}

TEST_F(PackRestore, CommitsBeyondThePinInThePackGitDirectoryBlockRestore) {
  const auto first = restore_packs_from_lock(clone_);
  ASSERT_TRUE(first) << first.error();
  const auto git_dir = clone_ / ".kavro/pack-git/a";
  // A bare clone of the remote has the pinned commit as its HEAD, so a git directory alone is no
  // reason to refuse.
  scratch_git(root(), {"clone", "-q", "--bare", (open_root() / "a.git").string(), git_dir.string()});
  const auto again = restore_packs_from_lock(clone_);
  ASSERT_TRUE(again) << again.error();  // HEAD is the pin: nothing beyond it
  // Git does not clone into a folder that has content, so this can only work if the restore before
  // it cleared the pack's git directory.
  scratch_git(root(), {"clone", "-q", "--bare", (open_root() / "a.git").string(), git_dir.string()});
  const auto work = root() / "a-work";
  // The commit is made in a separate clone and pushed back, which puts main in git_dir one commit
  // past the pin. The files in system/packs/a are unchanged, so the refusal can only come from the
  // git directory.
  scratch_git(root(), {"clone", "-q", git_dir.string(), work.string()});
  write_file(work / "more.md", "more\n");
  scratch_git(work, {"add", "-A"});
  scratch_git(work, {"commit", "-q", "-m", "local"});
  scratch_git(work, {"push", "-q", "origin", "HEAD:main"});
  auto refused = restore_packs_from_lock(clone_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "restore would discard unsaved work in packs a; save or detach them first");
}

}  // namespace
}  // namespace kavro::pack::install_test
