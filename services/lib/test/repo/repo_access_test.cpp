/*
 * Exercises opening a module root, reading and sizing files, and creating directories against a
 * real scratch tree. The tests lay out files, links and pipes with plain filesystem calls, then
 * run the repo call and compare its result or exact error text. The module root is the child
 * "root" of the scratch directory, so whatever is placed beside it lies outside the module and
 * could be reached only through a link. Directory creation and lookup work from a root handle that
 * open_repo_path must yield first, while reading and sizing take the target itself. The expected
 * texts carry Linux errno numbers.
 */
#include "repo/repo_access.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "repo_fixture.hpp"

namespace kavro::repo {
namespace {

using testing::error_text;
using testing::read_file;
using testing::write_file;
namespace stdfs = std::filesystem;

class RepoAccess : public testing::RepoFsTest {};

TEST_P(RepoAccess, BindingMustNameTenantAndAttestedPrincipal) {
  struct Case {
    std::string tenant, auth_id;
    bool ok;
  };
  // The refused principals cover an empty id, a prefix other than user or module_service, and a
  // second colon after the id. The tenant " \xC2\xA0" is a space plus a no-break space: not empty
  // by length, yet blank, so a check for ASCII spaces alone would let it through.
  for (const auto& c :
       {Case{"acme", "user:alice", true}, Case{"acme", "module_service:svc1", true}, Case{"acme", "user:", false},
        Case{"acme", "service:abc", false}, Case{"acme", "module_service:", false}, Case{"acme", "user:a:", false},
        Case{" \xC2\xA0", "user:alice", false}, Case{"", "user:alice", false}}) {
    SCOPED_TRACE(c.tenant + "|" + c.auth_id);
    module::RepoTarget t{c.tenant, c.auth_id, {}, module_root()};
    auto opened = open_repo_path(t);
    EXPECT_EQ(error_text(opened),
              c.ok ? "ok" : "module repo binding requires tenant/module identities and an attested record principal");
  }
}

TEST_P(RepoAccess, ALinkAnywhereInTheModuleRootRefusesTheOpen) {
  stdfs::create_directory_symlink(module_root(), scratch() / "linked-root");
  stdfs::create_directories(module_root() / "inner");
  stdfs::create_directory_symlink(module_root() / "inner", module_root() / "inner-link");
  // In linked-root/inner the last component is a real directory and the link sits in the middle,
  // so checking the final component alone would miss it.
  for (const auto& root :
       {scratch() / "linked-root", scratch() / "linked-root" / "inner", module_root() / "inner-link"}) {
    SCOPED_TRACE(root.string());
    module::RepoTarget t{"acme", "user:alice", {}, root};
    // Linux answers ENOTDIR for a link opened as a directory without following.
    EXPECT_EQ(error_text(open_repo_path(t)), "open resolved repo root: Not a directory (os error 20)");
  }
  // root/../root names the very same directory, but the path is refused for its ".." segment
  // before any lookup matters.
  module::RepoTarget dotted{"acme", "user:alice", {}, module_root() / ".." / "root"};
  EXPECT_EQ(error_text(open_repo_path(dotted)), "invalid relative directory: repo root contains parent traversal");
  // Doubled slashes and "." segments cannot lead elsewhere, so they are tolerated in a root,
  // unlike in a repo path.
  module::RepoTarget doubled{"acme", "user:alice", {}, scratch().string() + "//root/./inner"};
  EXPECT_EQ(error_text(open_repo_path(doubled)), "ok");
  module::RepoTarget missing{"acme", "user:alice", {}, scratch() / "nope"};
  EXPECT_EQ(error_text(open_repo_path(missing)), "open resolved repo root: No such file or directory (os error 2)");
}

TEST_P(RepoAccess, RelativeModuleRootOpensFromTheWorkingDirectory) {
  auto previous = stdfs::current_path();
  stdfs::current_path(scratch());
  write_file(module_root() / "a.md", "hello");
  module::RepoTarget t{"acme", "user:alice", {}, "root"};
  auto read = read_repo_file(t, "a.md", 100);
  // The working directory belongs to the whole process. It is restored before the assertions
  // because a failing ASSERT_TRUE returns at once and would leave later tests running inside the
  // scratch directory.
  stdfs::current_path(previous);
  ASSERT_TRUE(read.has_value()) << read.error().text();
  EXPECT_EQ(read->value_or("<none>"), "hello");
}

TEST_P(RepoAccess, ChildModulesAreFoundWithoutFollowingLinks) {
  // modules/a is a link to a real directory: the chain falls back to system/modules/a.
  stdfs::create_directories(scratch() / "elsewhere" / "a");
  stdfs::create_directories(module_root() / "modules");
  stdfs::create_directory_symlink(scratch() / "elsewhere" / "a", module_root() / "modules" / "a");
  stdfs::create_directories(module_root() / "system" / "modules" / "a" / "modules" / "b");
  // The chain has two levels. For a, the link at modules/a is passed over and system/modules/a is
  // taken; b is then looked up below that directory and found in its modules folder.
  module::RepoTarget t{"acme", "user:alice", {{"a", "i1", "a"}, {"b", "i2", "b"}}, module_root()};
  EXPECT_EQ(module::repo_target_disk_path(t), module_root() / "system" / "modules" / "a" / "modules" / "b");
  EXPECT_TRUE(open_repo_path(t).has_value());

  // Here modules/c is a real directory, so it is used without the fallback to system/modules.
  module::RepoTarget direct{"acme", "user:alice", {{"c", "i3", "c"}}, module_root()};
  stdfs::create_directories(module_root() / "modules" / "c");
  EXPECT_EQ(module::repo_target_disk_path(direct), module_root() / "modules" / "c");
}

TEST_P(RepoAccess, ReadsOnlyRegularFilesWithinTheLimit) {
  write_file(module_root() / "docs" / "exact.md", "12345");
  // The target lies outside the module root, so a read that followed either link would return
  // "secret" instead of an error.
  write_file(scratch() / "secret", "secret");
  stdfs::create_symlink(scratch() / "secret", module_root() / "docs" / "link.md");
  stdfs::create_directory_symlink(scratch(), module_root() / "linkdir");
  ASSERT_EQ(::mkfifo((module_root() / "docs" / "pipe.md").c_str(), 0600), 0);

  auto t = target();
  // The limit is inclusive: five bytes pass with a limit of 5 and fail with a limit of 4.
  EXPECT_EQ(read_repo_file(t, "docs/exact.md", 5)->value_or("<none>"), "12345");
  EXPECT_EQ(error_text(read_repo_file(t, "docs/exact.md", 4)), "upload exceeded maximum size of 4 bytes");
  // A link as the final file gives ELOOP (40), whereas a link in a directory position gives
  // ENOTDIR (20), as in the next check.
  EXPECT_EQ(error_text(read_repo_file(t, "docs/link.md", 100)),
            "open repo file without symlink traversal: Too many levels of symbolic links (os error 40)");
  EXPECT_EQ(error_text(read_repo_file(t, "linkdir/secret", 100)),
            "open repo directory without symlink traversal: Not a directory (os error 20)");
  // A named pipe is refused at once, not waited on.
  EXPECT_EQ(error_text(read_repo_file(t, "docs/pipe.md", 100)), "invalid file name: only regular files can be read");
  EXPECT_EQ(error_text(read_repo_file(t, "docs", 100)), "invalid file name: only regular files can be read");
  EXPECT_EQ(error_text(read_repo_file(t, "../x.md", 100)),
            "invalid relative directory: dot path segments are not allowed");

  // A missing directory is no error: the outer result succeeds and the inner optional is empty.
  // The same holds below for a child module that does not exist, so callers have to test both
  // layers.
  auto missing_dir = read_repo_file(t, "nowhere/a.md", 100);
  ASSERT_TRUE(missing_dir.has_value());
  EXPECT_FALSE(missing_dir->has_value());
  module::RepoTarget gone{"acme", "user:alice", {{"x", "i", "x"}}, module_root()};
  auto missing_module = read_repo_file(gone, "a.md", 100);
  ASSERT_TRUE(missing_module.has_value()) << missing_module.error().text();
  EXPECT_FALSE(missing_module->has_value());
}

TEST_P(RepoAccess, ExistingFileSizeIsZeroForAnythingButARegularFile) {
  write_file(module_root() / "a.md", "1234");
  // Nine bytes, so a size taken through the link would show up as 9 instead of 0.
  write_file(scratch() / "outside", "123456789");
  stdfs::create_symlink(scratch() / "outside", module_root() / "l.md");
  stdfs::create_directory(module_root() / "dir.md");
  auto t = target();
  EXPECT_EQ(existing_file_size(t, "a.md"), 4u);
  EXPECT_EQ(existing_file_size(t, "l.md"), 0u);
  EXPECT_EQ(existing_file_size(t, "dir.md"), 0u);
  EXPECT_EQ(existing_file_size(t, "missing.md"), 0u);
  // A path that breaks the path rules also counts as zero; this call has no way to report an
  // error.
  EXPECT_EQ(existing_file_size(t, "/abs.md"), 0u);
}

TEST_P(RepoAccess, CreateDirsMakesPrivateDurableDirectoriesAndRefusesLinksAndFiles) {
  auto root = open_repo_path(target());
  ASSERT_TRUE(root.has_value());
  int syncs = 0;
  // Returning 0 lets the operation go ahead, and a non-zero errno makes it fail, as the EIO hook
  // further down does.
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op == fs::Op::kSyncDirectory) ++syncs;
    return 0;
  });
  // With the mask cleared, the owner-only permissions checked below can come only from the mode
  // the code itself asks for.
  mode_t old_mask = ::umask(0);
  auto made = create_repo_dirs(*root, {"a", "b"});
  ::umask(old_mask);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  // For a/b that is a and the root, then b and a: 2 + 2 = 4.
  EXPECT_EQ(syncs, 4);  // each directory and its parent
  EXPECT_EQ(stdfs::status(module_root() / "a" / "b").permissions(), stdfs::perms::owner_all);
  syncs = 0;
  ASSERT_TRUE(create_repo_dirs(*root, {"a", "b"}).has_value());
  EXPECT_EQ(syncs, 4);  // existing ones are synced too
  fs::set_fault_hook({});

  write_file(module_root() / "file", "x");
  stdfs::create_directory_symlink(scratch(), module_root() / "link");
  EXPECT_EQ(error_text(create_repo_dirs(*root, {"file", "x"})),
            "open repo directory without symlink traversal: Not a directory (os error 20)");
  EXPECT_EQ(error_text(create_repo_dirs(*root, {"link", "x"})),
            "open repo directory without symlink traversal: Not a directory (os error 20)");
  // The refusal has to come before anything is created behind the link.
  EXPECT_FALSE(stdfs::exists(scratch() / "x"));

  // A failed sync must surface as an error even for a directory that could be created, or the
  // caller would take it for durable.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kSyncDirectory ? EIO : 0; });
  EXPECT_EQ(error_text(create_repo_dirs(*root, {"c"})), "sync repo directory: Input/output error (os error 5)");
}

TEST_P(RepoAccess, OpenDirNoFollowGivesNothingForAMissingSegment) {
  stdfs::create_directories(module_root() / "a" / "b");
  auto root = open_repo_path(target());
  ASSERT_TRUE(root.has_value());
  // a exists and x does not, so the lookup ends in an empty optional, not in an error.
  auto none = open_repo_dir_nofollow(*root, {"a", "x", "y"});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto found = open_repo_dir_nofollow(*root, {"a", "b"});
  ASSERT_TRUE(found.has_value() && found->has_value());
  // No segments means the root itself: the same underlying object comes back, not a second handle
  // to the directory.
  auto same = open_repo_dir_nofollow(*root, {});
  ASSERT_TRUE(same.has_value() && same->has_value());
  EXPECT_EQ(same->value().get(), root->get());
}

// GoogleTest reports a parameterised suite that is never instantiated as a failure, so this line
// must stay with the tests.
KAVRO_ON_BOTH_FILE_SYSTEMS(RepoAccess);

}  // namespace
}  // namespace kavro::repo
