/*
 * Checks how a module source (repository, commit, root) is bound to a local folder and how payload
 * files are then read through that binding. exact_source_binding comes first and settles whether
 * the bytes come from a git commit or from an exported folder with a stamp; the file and tree
 * readers then follow that choice. One fixture builds a real repository, the other a stamped
 * folder, and both describe the same origin so that the rules can be compared.
 */
#include "deployment/source_binding.hpp"

#include <filesystem>
#include <limits>

#include <gtest/gtest.h>

#include "git_fixture.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;
using testing::commit_all;
using testing::git;
using testing::write;

constexpr std::string_view kModulesOrigin = "https://git.example.org/kavro/modules.git";

std::string kind_text(const SourcePayloadError& e) { return std::string(source_payload_error_text(e)); }

class SourceBindingGit : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.path() / "repo";
    testing::init_repo(repo, std::string(kModulesOrigin));
    write(repo / "modules/notes/README.md", "# Notes\n");
    write(repo / "modules/notes/system/declaration.json", "{}");
    write(repo / "modules/notes/exactly-ten", "0123456789");
    // Non-ASCII bytes and a space in one name: git quotes such a name in its line output, so a
    // listing has to be read in the NUL-separated form to get it right.
    write(repo / "modules/notes/\xc3\xa9t\xc3\xa9 one.txt", "summer");
    write(repo / "top.txt", "top");
    // A sibling whose name continues the root's must stay outside the tree.
    write(repo / "modules/notes-extra/z", "z");
    // Taken after the writes above, so the commit holds six files, four of them below
    // modules/notes.
    commit = commit_all(repo);
  }

  // Uses the current value of commit. A test that commits again must assign the new id before it
  // calls this or bind().
  ModuleSource source(std::string root = "modules/notes") const {
    return ModuleSource{std::string(kModulesOrigin), commit, std::move(root)};
  }

  // For roots that must bind. Tests of refusals call exact_source_binding themselves, since the
  // value is taken here without a way to return the error.
  SourceBinding bind(std::string root = "modules/notes") {
    auto b = exact_source_binding(repo, source(std::move(root)));
    EXPECT_TRUE(b.has_value());
    return *b;
  }

  kavro::test::TempDir tmp;
  stdfs::path repo;
  std::string commit;
};

TEST_F(SourceBindingGit, TreeEqualsLsTreeOfTheCommitNotTheWorkingTree) {
  // Working-tree edits after the commit must not be seen.
  write(repo / "modules/notes/README.md", "changed\n");
  write(repo / "modules/notes/untracked", "x");
  auto b = bind();
  EXPECT_EQ(b.place, SourceBinding::Place::kGit);
  auto files = read_source_payload_tree(b, 100, 1 << 20);
  ASSERT_TRUE(files.has_value()) << kind_text(files.error());

  // With -z the names come raw and end in NUL. They are relative to the repository top, and their
  // order is git's own, so the comparison by index below also checks the order of the payload.
  std::string listing = git(repo, {"ls-tree", "-r", "-z", "--name-only", commit, "--", "modules/notes"});
  std::vector<std::string> want;
  // For "a\0b\0" the names start at 0 and 2, and start = 4 ends the loop. Without a final NUL,
  // find gives npos, the rest becomes the last name and start is set to the size.
  for (std::size_t start = 0; start < listing.size();) {
    std::size_t nul = listing.find('\0', start);
    want.push_back(listing.substr(start, nul - start));
    start = nul == std::string::npos ? listing.size() : nul + 1;
  }
  // Has to stop the test on a mismatch, because the loop below indexes files by the length of
  // want.
  ASSERT_EQ(files->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    // Payload paths are relative to the bound root, so the root is put back in front before
    // comparing.
    EXPECT_EQ("modules/notes/" + (*files)[i].path, want[i]);
    // git show reads the blob from the commit, so README.md is expected as "# Notes\n" and not as
    // the edited text on disk.
    EXPECT_EQ((*files)[i].bytes, testing::git_bytes(repo, {"show", commit + ":" + want[i]}));
  }
  auto one = read_source_payload_file(b, "README.md", 100);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(*one, "# Notes\n");
}

TEST_F(SourceBindingGit, LinksSubmodulesAndDirectoriesAreNotRegularFiles) {
  // The target is a regular file in the same folder, yet the entry is judged by its own kind and
  // not by what it points to.
  stdfs::create_symlink("README.md", repo / "modules/notes/link");
  // Mode 160000 is a gitlink, the tree entry of a submodule. Giving it through --cacheinfo puts it
  // in the index without a nested repository.
  git(repo, {"update-index", "--add", "--cacheinfo", "160000," + commit + ",modules/notes/sub"});
  // Replaces the fixture's commit, so that bind() looks at the new tree.
  commit = commit_all(repo);
  auto b = bind();
  for (std::string_view path : {"link", "sub", "system"}) {
    SCOPED_TRACE(path);
    auto r = read_source_payload_file(b, path, 100);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(kind_text(r.error()), "payload is not a regular file in the resolved commit");
  }
  auto tree = read_source_payload_tree(b, 100, 1 << 20);
  ASSERT_FALSE(tree.has_value());
  // An irregular entry refuses the whole tree instead of being left out of the result.
  EXPECT_EQ(tree.error(), SourcePayloadError::kNotRegularFile);
}

TEST_F(SourceBindingGit, BindingRefusals) {
  // The repository text is compared exactly: a trailing slash or a missing .git suffix makes it a
  // different source, even where a server would treat them alike.
  for (std::string repo_text :
       {std::string(kModulesOrigin) + "/", std::string("https://git.example.org/kavro/modules")}) {
    auto other = source();
    other.repository = repo_text;
    auto b = exact_source_binding(repo, other);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(kind_text(b.error()), "local Git repository does not match the resolved source");
  }
  auto missing = source();
  // Well formed but not in the repository, so the refusal comes from looking the commit up.
  missing.commit = std::string(40, 'e');
  auto b = exact_source_binding(repo, missing);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(kind_text(b.error()), "resolved Git commit is unavailable");

  // The parent folder of the repository, which is not a repository itself.
  auto plain = exact_source_binding(tmp.path(), source());
  ASSERT_FALSE(plain.has_value());
  EXPECT_EQ(kind_text(plain.error()), "local Git repository is unavailable");
}

TEST_F(SourceBindingGit, Limits) {
  auto b = bind();
  // The limit is inclusive: ten bytes pass with a limit of 10 and are refused with 9.
  EXPECT_EQ(read_source_payload_file(b, "exactly-ten", 10).value(), "0123456789");
  EXPECT_EQ(read_source_payload_file(b, "exactly-ten", 9).error(), SourcePayloadError::kOverLimit);
  EXPECT_EQ(read_source_payload_file(b, "../top.txt", 100).error(), SourcePayloadError::kUnsafePath);
  // The largest 64-bit value would amount to no limit, so it is refused even though the file has
  // ten bytes.
  auto infinite = read_source_payload_file(b, "exactly-ten", std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(kind_text(infinite.error()), "payload size limit must be finite");

  // Four files, 8 + 2 + 10 + 6 bytes.
  EXPECT_TRUE(read_source_payload_tree(b, 4, 26).has_value());
  // Both budgets are inclusive and tested one step below the exact fit: three files where there
  // are four, then 25 bytes where there are 26.
  EXPECT_EQ(read_source_payload_tree(b, 3, 26).error(), SourcePayloadError::kOverLimit);
  EXPECT_EQ(read_source_payload_tree(b, 4, 25).error(), SourcePayloadError::kOverLimit);
}

TEST_F(SourceBindingGit, RepositoryTopRoot) {
  auto b = bind("");
  auto files = read_source_payload_tree(b, 100, 1 << 20);
  ASSERT_TRUE(files.has_value());
  // The four files of modules/notes plus modules/notes-extra/z and top.txt.
  EXPECT_EQ(files->size(), 6u);
  EXPECT_EQ(read_source_payload_file(b, "top.txt", 10).value(), "top");
}

// An exported copy: SetUp creates no repository, so the commit is known from the stamp alone.
class SourceBindingExported : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = tmp.path() / "export";
    write(dir / "modules/notes/a.txt", std::string(60, 'a'));
    write(dir / "modules/notes/b.txt", std::string(50, 'b'));
    // An ordinary file as far as the export goes. It is listed and counts against the limits like
    // the others.
    write(dir / "modules/notes/.git/HEAD", "ref");
    stamp(R"({"schema":1,"repository":"https://git.example.org/kavro/modules.git","commit":")" + commit +
          R"(","exported_at":"2026-01-01T00:00:00Z"})");
  }
  void stamp(const std::string& bytes) { write(dir / ".kavro-source.json", bytes); }
  ModuleSource source(std::string root = "modules/notes") const {
    return ModuleSource{std::string(kModulesOrigin), commit, std::move(root)};
  }

  kavro::test::TempDir tmp;
  stdfs::path dir;
  // Made up, as no repository has to contain it. Initialised here because SetUp already writes it
  // into the stamp.
  std::string commit = std::string(40, 'c');
};

TEST_F(SourceBindingExported, ReadsFromDiskWithTheStampLeftOut) {
  auto b = exact_source_binding(dir, source());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->place, SourceBinding::Place::kExported);
  auto files = read_source_payload_tree(*b, 10, 1000);
  ASSERT_TRUE(files.has_value());
  std::vector<std::string> paths;
  for (const auto& f : *files) paths.push_back(f.path);
  // Bytewise order, in which the dot of .git comes before the letters.
  EXPECT_EQ(paths, (std::vector<std::string>{".git/HEAD", "a.txt", "b.txt"}));

  // With this root the stamp itself lies inside the tree being read, so it has to be left out
  // explicitly.
  auto top = exact_source_binding(dir, source(""));
  auto all = read_source_payload_tree(*top, 10, 1000);
  ASSERT_TRUE(all.has_value());
  for (const auto& f : *all) EXPECT_NE(f.path, ".kavro-source.json");

  // 60 then 50 bytes against a budget of 100: the second read is refused.
  std::filesystem::remove_all(dir / "modules/notes/.git");
  // The binding from before the removal is used again: reads see the disk as it is now, two files
  // of 110 bytes together. With .git/HEAD still there it would be three files and 113 bytes, and
  // the last check would fail.
  EXPECT_EQ(read_source_payload_tree(*b, 10, 100).error(), SourcePayloadError::kOverLimit);
  EXPECT_EQ(read_source_payload_tree(*b, 1, 1000).error(), SourcePayloadError::kOverLimit);
  EXPECT_TRUE(read_source_payload_tree(*b, 2, 110).has_value());
}

TEST_F(SourceBindingExported, StampWinsAndIsStrict) {
  // The stamp decides even inside a checkout of the right commit.
  testing::init_repo(dir, std::string(kModulesOrigin));
  // Asks for a commit of forty d while the stamp names forty c.
  auto other = source();
  other.commit = std::string(40, 'd');
  EXPECT_EQ(kind_text(exact_source_binding(dir, other).error()), "resolved Git commit is unavailable");
  other = source();
  other.repository += "/";
  EXPECT_EQ(exact_source_binding(dir, other).error(), SourcePayloadError::kRepositoryMismatch);

  const std::string repo = R"("repository":"https://git.example.org/kavro/modules.git")";
  // One departure from a valid stamp at a time, among them an unknown key, another schema number,
  // a commit of 39 characters, a repeated key and text after the closing brace.
  for (std::string bad : {R"({"schema":1,)" + repo + R"(,"commit":")" + commit + R"(","extra":1})",
                          R"({"schema":2,)" + repo + R"(,"commit":")" + commit + R"("})",
                          R"({"schema":1,)" + repo + R"(,"commit":")" + commit.substr(1) + R"("})",
                          R"({"schema":1,)" + repo + R"(,)" + repo + R"(,"commit":")" + commit + R"("})",
                          R"({"schema":1,"repository":"","commit":")" + commit + R"("})",
                          R"({"schema":1,)" + repo + R"(,"commit":")" + commit + R"("} x)"}) {
    SCOPED_TRACE(bad);
    stamp(bad);
    auto b = exact_source_binding(dir, source());
    ASSERT_FALSE(b.has_value());
    // The folder is a git repository by now, but an unreadable stamp is refused and does not lead
    // to a fallback on git.
    EXPECT_EQ(kind_text(b.error()), "local Git repository is unavailable");
  }
  // The array form reads like the object.
  stamp(R"([1,"https://git.example.org/kavro/modules.git",")" + commit + R"("])");
  // The values go by position: schema, repository, commit. The export time may be left out.
  EXPECT_TRUE(exact_source_binding(dir, source()).has_value());
}

TEST_F(SourceBindingExported, LinksAnywhereAreRefused) {
  // Bound before the link exists, so the refusals below come from the reads and not from the
  // binding.
  auto b = exact_source_binding(dir, source());
  ASSERT_TRUE(b.has_value());
  stdfs::create_directories(tmp.path() / "outside");
  write(tmp.path() / "outside/secret", "secret");
  stdfs::create_directory_symlink(tmp.path() / "outside", dir / "modules/notes/linked");
  EXPECT_EQ(read_source_payload_tree(*b, 10, 1000).error(), SourcePayloadError::kNotRegularFile);
  // Not even a single read may pass through a linked directory.
  EXPECT_EQ(read_source_payload_file(*b, "linked/secret", 100).error(), SourcePayloadError::kNotRegularFile);
}

TEST(ContractSource, Validation) {
  KernelContractSource good{"kavro.kernel-contract-source/v1",
                            "knowledge-corpus-s4",
                            "git@host:kavro/kernel.git",
                            std::string(40, 'a'),
                            "",
                            "system/database/kernel-contract.json",
                            std::string(64, 'b')};
  EXPECT_TRUE(validate_contract_source(good).has_value());
  // A copy with one field changed, which ties the refusal to the absolute path.
  auto bad = good;
  bad.path = "/abs";
  auto r = validate_contract_source(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "kernel contract source declaration is invalid");
}

}  // namespace
}  // namespace kavro::deployment
