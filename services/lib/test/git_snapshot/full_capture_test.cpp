// The full capture: the tree of a module's files as plain git writes it,
// whatever else lies in the module, within the capture limits, and the
// changes against the tree acknowledged before.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "capture_fixture.hpp"
#include "crypto/sha256.hpp"
#include "git_snapshot/blob_pack.hpp"
#include "git_snapshot/capture_walk.hpp"
#include "git_snapshot/git_capture.hpp"
#include "git_snapshot/git_command_root.hpp"
#include "log/logger.hpp"

namespace kavro::git_snapshot::testing {
namespace {

// Tests whole captures over a module directory: which entries reach the tree, how the limits stop
// the walk, what happens when a file changes under the reader, and which changes are reported
// against an earlier tree. Files written to both the module and the reference work tree must give
// the same tree id; entries put only in the module must leave that id unchanged. Tests that need a
// second capture pass the first one's tree back in, which works only while the module's store is
// still there.
void make_socket(const stdfs::path& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address holds the path in a small fixed array. Requiring the path to be strictly shorter
  // leaves room for the closing NUL, which the zeroed struct supplies.
  ASSERT_LT(path.string().size(), sizeof(address.sun_path));
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  // Binding creates the socket's name in the directory. The name stays after the descriptor is
  // closed, so the walk meets a socket nobody listens on.
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);
}

// Only write_both adds to the reference work tree, so each entry made in the module alone must be
// left out for the ids to agree.
TEST_F(CaptureTest, TheTreeIsWhatPlainGitWritesForTheSameFilesAsRegularFiles) {
  write_both("README.md", "# Module\n");
  write_both("docs/guide/intro.md", "intro\n");
  write_both("docs/guide/deeper/notes.txt", "notes\n");
  write_both("docs/name with spaces.md", "spaces\n");
  write_both("docs/ünïcödé.md", "unicode\n");
  write_both("system/declaration.json", "{}\n");
  write_both("run.sh", "#!/bin/sh\n");
  write_both("empty", "");
  // Git trees do not record empty directories, so this folder must leave no trace in the tree.
  stdfs::create_directories(module() / "docs/empty-folder");
  // An executable file enters the tree as a plain regular file.
  stdfs::permissions(module() / "run.sh", stdfs::perms::owner_exec, stdfs::perm_options::add);

  // What only the module holds, none of which belongs to the tree.
  write_file(module() / "node_modules/dep/index.js", "x");
  write_file(module() / "web/dist/app.js", "x");
  write_file(module() / ".git/config", "[core]\n");
  write_file(module() / ".env", "SECRET=1\n");
  write_file(module() / "notes.md~", "backup\n");
  write_file(module() / "modules/child/a.md", "child\n");
  write_file(scratch() / "outside.md", "outside\n");
  stdfs::create_symlink(scratch() / "outside.md", module() / "link-out.md");
  stdfs::create_symlink("README.md", module() / "link-in.md");
  stdfs::create_directory_symlink(module() / "docs", module() / "docs-link");
  ASSERT_EQ(::mkfifo((module() / "pipe").c_str(), 0600), 0);
  make_socket(module() / "sock");
  // A second socket inside a folder checks that such entries are passed over below the top level
  // too.
  make_socket(module() / "docs/sock");

  auto capture = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(capture) << capture.error().text();
  EXPECT_EQ(capture->tree, reference_tree());
  // Without an acknowledged tree there is nothing to compare with, so the list is empty and does
  // not hold eight additions.
  EXPECT_TRUE(capture->changes.empty());
  // The order is by bytes: the capital "R" comes before the small letters, and the name starting
  // with "ü" comes after "docs/name with spaces.md" because its first byte is above ASCII.
  const std::vector<std::string> expected = {"README.md",
                                             "docs/guide/deeper/notes.txt",
                                             "docs/guide/intro.md",
                                             "docs/name with spaces.md",
                                             "docs/ünïcödé.md",
                                             "empty",
                                             "run.sh",
                                             "system/declaration.json"};
  EXPECT_EQ(paths_of(capture->files), expected);
  // Links are never followed, but each is reported: the bucket would follow them.
  EXPECT_EQ(capture->links, (std::vector<std::string>{"docs-link", "link-in.md", "link-out.md"}));
  EXPECT_FALSE(capture->link_roots);
  EXPECT_EQ(capture->files[0].sha256, crypto::sha256_hex("# Module\n"));
  // Eight visible or blank characters and the newline make nine bytes, and as all are ASCII the
  // character count is nine as well.
  EXPECT_EQ(capture->files[0].byte_size, 9u);
  EXPECT_EQ(capture->files[0].text_chars, 9u);

  // Capturing again against its own tree changes nothing.
  auto again = capture_git_snapshot(capture_root(), capture->tree);
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->tree, capture->tree);
  EXPECT_TRUE(again->changes.empty());
}

TEST_F(CaptureTest, NamesThatCannotBeProjectedAreLoggedAndLeftOut) {
  log::InstallOptions options;
  options.filter = "warn";
  options.colour = false;
  (void)log::install(options);  // once per program
  write_both("kept.md", "kept\n");
  write_file(module() / "trailing.md ", "x");
  // Twenty-one folders of 199 bytes make a path over 4,096 bytes.
  std::string deep;
  {
    // Made one folder at a time: the whole path is longer than the system
    // lets a single call name.
    auto dir = fs::open_directory(module());
    ASSERT_TRUE(dir);
    for (int i = 0; i < 21; ++i) {
      // Each name is 198 letters and one digit, short enough for a single directory entry. With
      // its slash a folder adds 200 bytes, so twenty make 4,000 and only the twenty-first takes
      // the path past the limit.
      const std::string name = std::string(198, 'd') + std::to_string(i % 10);
      deep += name + "/";
      auto made = fs::make_directory_at(*dir, name, 0700);
      ASSERT_TRUE(made);
      // The new folder's handle becomes the base for the next call, so no call has to name more
      // than one level.
      dir = std::move(made);
    }
    ASSERT_TRUE(fs::write_new_file_at(*dir, "f.md", "deep\n"));
  }

  ::testing::internal::CaptureStderr();
  auto capture = capture_git_snapshot(capture_root(), std::nullopt);
  // Collected before the assertions, so that standard error is restored even when one of them ends
  // the test.
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(capture) << capture.error().text();
  EXPECT_EQ(capture->tree, reference_tree());
  EXPECT_NE(err.find("kavro_lib::repo_commit::snapshot: MODULE_REPO_ENTRY_SKIPPED path=\"trailing.md \" "
                     "error=\"invalid file name: path segment has leading or trailing whitespace\""),
            std::string::npos)
      << err;
  // Only the first 100 bytes of the path are compared, which leaves open how the log shows the
  // rest.
  EXPECT_NE(err.find("MODULE_REPO_ENTRY_SKIPPED: path too long path=" + deep.substr(0, 100)), std::string::npos)
      << err.substr(0, 300);
}

// Tests each limit at its exact value and one beyond, with the other two set high enough not to
// interfere.
TEST_F(CaptureTest, LimitsBoundTheWalk) {
  struct Case {
    const char* label;
    std::vector<std::string> files;
    conversion::CaptureLimits limits;
    std::string refusal;  // empty: captured
  };
  // The struct is filled by position, so the order here must stay depth, files, entries.
  const auto limits = [](std::uint64_t depth, std::uint64_t files, std::uint64_t entries) {
    return conversion::CaptureLimits{depth, files, entries};
  };
  const std::string entries_6 =
      "invalid relative directory: repository capture allows 6 directory entries (Settings → Files → Capture).";
  // In the depth rows "1/2/3/f" lies three folders down and passes a limit of 3, while "1/2/3/4/f"
  // needs a fourth. The file count runs over the whole walk: "a", "d/b" and "d/c" together use up
  // a limit of 3.
  const Case cases[] = {
      // ".", "..", the store's own ".kavro" and three names use the whole
      // budget; the end of the directory costs nothing.
      {"entries exactly spent", {"a", "b", "c"}, limits(8, 100, 6), ""},
      {"one entry over", {"a", "b", "c", "d"}, limits(8, 100, 6), entries_6},
      // A pipe and a link are skipped, but they were read: one name over.
      {"skipped entries are charged", {"a", "b", "@pipe", "@link"}, limits(8, 100, 6), entries_6},
      {"a folder at the deepest level", {"1/2/3/f"}, limits(3, 100, 100), ""},
      {"one level deeper",
       {"1/2/3/4/f"},
       limits(3, 100, 100),
       "invalid relative directory: this path is 4 folders deep. Repository capture allows 3 folder levels "
       "(Settings → Files → Capture)."},
      {"exactly the files allowed", {"a", "d/b", "d/c"}, limits(8, 3, 100), ""},
      {"one file more",
       {"a", "d/b", "d/c", "e"},
       limits(8, 3, 100),
       "invalid relative directory: repository capture allows 3 files (Settings → Files → Capture)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Removing the whole module also removes the store inside it, so no entry from the previous
    // round is charged to this one.
    stdfs::remove_all(module());
    stdfs::create_directories(module());
    std::size_t regular = 0;
    for (const auto& f : c.files) {
      // Names starting with "@" are not files but ask for a special entry. They are not counted in
      // the number of captured files expected below.
      if (f == "@pipe") {
        ASSERT_EQ(::mkfifo((module() / "pipe").c_str(), 0600), 0);
      } else if (f == "@link") {
        stdfs::create_symlink("a", module() / "link");
      } else {
        write_file(module() / f, f);
        ++regular;
      }
    }
    // The root is opened anew in each round, because the directory opened in the previous one has
    // been deleted.
    auto capture = capture_git_snapshot(capture_root(c.limits), std::nullopt);
    if (c.refusal.empty()) {
      ASSERT_TRUE(capture) << capture.error().text();
      EXPECT_EQ(capture->files.size(), regular);
    } else {
      ASSERT_FALSE(capture);
      EXPECT_EQ(capture.error().text(), c.refusal);
    }
  }
}

// A file that moved since its status was taken is read again, and the
// record (and the blob) are of the bytes it settled at.
TEST_F(CaptureTest, AFileThatChangesWhileItIsReadIsReadAgain) {
  auto module_root = fs::open_directory(module());
  ASSERT_TRUE(module_root);
  auto root = create_git_command_root(*module_root);
  ASSERT_TRUE(root);
  struct Case {
    const char* label;
    void (*change)(const stdfs::path&);
    std::uint64_t size;
  };
  // The file starts with 8 bytes. Appending "more" gives 12 and cutting it gives 1; the last two
  // rows keep all 8 bytes and change only the file's status.
  const Case cases[] = {
      {"unchanged", [](const stdfs::path&) {}, 8},
      {"grown", [](const stdfs::path& p) { std::ofstream(p, std::ios::app) << "more"; }, 12},
      {"shrunk", [](const stdfs::path& p) { stdfs::resize_file(p, 1); }, 1},
      {"touched",
       [](const stdfs::path& p) {
         // The access time is left alone and the modification time is set to a fixed past value,
         // so the status differs although the bytes do not.
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 5}};
         ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
       },
       8},
      {"mode changed (status change time)", [](const stdfs::path& p) { ::chmod(p.c_str(), 0640); }, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto path = module() / "f.md";
    write_file(path, "content\n");
    ::chmod(path.c_str(), 0600);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat before {};
    // The status is taken before the change and handed over afterwards, so in the changed rows it
    // is already out of date when the capture starts.
    ASSERT_EQ(::fstat(fd, &before), 0);
    c.change(path);
    std::ifstream in(path, std::ios::binary);
    // Read after the change, these are the settled bytes that the digest and the blob must both
    // match.
    const std::string now{std::istreambuf_iterator<char>(in), {}};
    // Each round has its own pack, because finishing one uses it up and the same path is captured
    // again.
    BlobPack pack(*root);
    auto record = capture_repo_file(fs::FileFd(fd), before, "f.md", pack, "recheck module repo entry");
    ASSERT_TRUE(record) << record.error().text();
    EXPECT_EQ(record->byte_size, c.size);
    EXPECT_EQ(record->sha256, crypto::sha256_hex(now));
    auto blobs = finish_blob_pack(std::move(pack));
    ASSERT_TRUE(blobs) << blobs.error().text();
    // Git prints the blob's raw bytes with nothing added, so the comparison can be exact.
    auto stored = run_private_git(*root, {"cat-file", "blob", blobs->at("f.md")});
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, now);
  }

  // A file that moves under every read fails the capture after the last one.
  write_file(module() / "g.md", "moving\n");
  const int fd = ::open((module() / "g.md").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  fs::FileFd source(fd);
  BlobPack pack(*root);
  int reads = 0;
  // Returning a size asks for another read. This callback always does so, which means that only
  // the limit on attempts can end the loop.
  const BlobSettled moving =
      [&reads](const CapturedFile& record) -> std::expected<std::optional<std::uint64_t>, repo::RepoCommitError> {
    ++reads;
    return record.byte_size;
  };
  // The 7 is the size of "moving" with its newline, so the first read starts from a correct size.
  auto record = capture_blob(pack, "g.md", source, 7, moving);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error().text(), "invalid relative directory: repo file changed during snapshot");
  EXPECT_EQ(reads, kBlobReadAttempts);
  // The refused file must leave no path behind, since marks are matched to paths by position.
  EXPECT_TRUE(pack.marked_paths().empty());
}

TEST_F(CaptureTest, TheAcknowledgedTreeMustBeATreeInTheStore) {
  write_file(module() / "a.md", "a\n");
  auto first = capture_git_snapshot(capture_root(), std::nullopt);
  ASSERT_TRUE(first);
  // The blob of a.md is in the store, but it is no tree.
  const std::string blob = "78981922613b2afb6025042ff6bd878ac1994e85";
  struct Case {
    std::string id;
    std::string refusal;
  };
  // The first id names an object of the wrong type and the second is well formed but absent.
  // "HEAD" is a name git itself might resolve, yet it is refused by its form. The last is 40
  // characters long, so its final letter is at fault and not its length.
  const Case cases[] = {
      {blob, "invalid relative directory: acknowledged Git object is not a tree"},
      {std::string(40, '1'), "invalid relative directory: private Git command failed; projection not acknowledged"},
      {"HEAD", "invalid relative directory: invalid Git object ID"},
      {first->tree.substr(0, 39) + "X", "invalid relative directory: invalid Git object ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto capture = capture_git_snapshot(capture_root(), c.id);
    ASSERT_FALSE(capture);
    EXPECT_EQ(capture.error().text(), c.refusal);
  }
}

// A move is split in two only when both ends lie in packs and the packs differ. Moving within pack
// a, or from docs into a pack, stays a rename.
TEST_F(CaptureTest, MovesBetweenPacksAreADeletionAndAnAddition) {
  struct Case {
    std::string from;
    std::string to;
    std::vector<std::string> changes;
  };
  // The body is identical before and after the move, so git can pair the two files in every row.
  // The split rows therefore depend on the paths and not on the content.
  const std::string body = "pack file content long enough to be paired as a rename\n";
  const Case cases[] = {
      {"system/packs/a/x.md", "system/packs/b/x.md", {"D system/packs/a/x.md", "A system/packs/b/x.md"}},
      {"system/packs/a/x.md", "system/packs/a/y/x.md", {"R system/packs/a/x.md system/packs/a/y/x.md"}},
      {"docs/x.md", "packs/a/x.md", {"R docs/x.md packs/a/x.md"}},
      {"packs/a/x.md", "system/packs/b/x.md", {"D packs/a/x.md", "A system/packs/b/x.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " -> " + c.to);
    // This deletes the store as well, so each round captures its own first tree before the move
    // and compares with that one.
    stdfs::remove_all(module());
    write_file(module() / c.from, body);
    auto before = capture_git_snapshot(capture_root(), std::nullopt);
    ASSERT_TRUE(before) << before.error().text();
    stdfs::create_directories((module() / c.to).parent_path());
    stdfs::rename(module() / c.from, module() / c.to);
    auto after = capture_git_snapshot(capture_root(), before->tree);
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(change_lines(after->changes), c.changes);
  }
}

}  // namespace
}  // namespace kavro::git_snapshot::testing
