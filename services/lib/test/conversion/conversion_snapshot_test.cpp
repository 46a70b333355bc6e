// Captures of a conversion source on a real directory tree: what is
// recorded, what is refused, and every change during the read that must
// fail the capture instead of mixing old and new bytes.

#include "conversion/conversion_snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "fs/fault_injection.hpp"
#include "temp_dir.hpp"

namespace kavro::conversion {
namespace {

namespace stdfs = std::filesystem;

// Sets the modification time of `path` to `seconds` after 1970, so a later
// change is seen even within the file system's timestamp granularity.
void set_mtime(const stdfs::path& path, long seconds) {
  // The first entry is the access time and the second the modification time. utimensat takes both,
  // so both get the same value.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class ConversionCapture : public ::testing::Test {
 protected:
  // The hook outlives the test body, while the changes it may hold refer to locals of that body.
  // It must be gone before anything else reads.
  void TearDown() override { fs::set_fault_hook({}); }

  void put(const std::string& path, std::string_view bytes) {
    const auto p = dir_.path() / path;
    stdfs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  }

  fs::SharedDirFd root() {
    auto opened = fs::open_directory(dir_.path());
    EXPECT_TRUE(opened);
    return std::make_shared<const fs::DirFd>(std::move(*opened));
  }

  // Folds success and failure into one text. The "bytes:" prefix keeps the content of a file apart
  // from an error message, even when the file is empty.
  std::string outcome(std::string_view path, std::uint64_t max_bytes = 1024) {
    auto r = capture_conversion_snapshot(root(), path, max_bytes);
    return r ? "bytes:" + r->bytes : r.error().text();
  }

  // Runs `change` once, just before the capture's first read of the file.
  void on_first_read(std::function<void()> change) {
    // Returning 0 injects no fault, so the real read goes on after the change and the capture has
    // to notice it by itself. done is set before change runs, so a read made by the change could
    // not start it again. The lambda is mutable because done lives inside it.
    fs::set_fault_hook([change = std::move(change), done = false](fs::Op op, std::string_view) mutable {
      if (op == fs::Op::kRead && !done) {
        done = true;
        change();
      }
      return 0;
    });
  }

  test::TempDir dir_;
};

struct stat status_of(const stdfs::path& path) {
  // lstat describes a link itself and not its target, in line with a capture that follows no
  // links.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st;
}

TEST_F(ConversionCapture, RecordsTheFileAndEveryDirectoryOnItsPath) {
  put("docs/scans/report.pdf", "%PDF-1.7 body");
  auto snapshot = capture_conversion_snapshot(root(), "docs/scans/report.pdf", 1024);
  ASSERT_TRUE(snapshot) << snapshot.error().text();

  const auto& source = snapshot->source;
  EXPECT_EQ(source.path, "docs/scans/report.pdf");
  EXPECT_EQ(source.size, 13u);
  EXPECT_EQ(snapshot->bytes, "%PDF-1.7 body");
  EXPECT_EQ(source.sha256, crypto::sha256_hex("%PDF-1.7 body"));
  EXPECT_EQ(source.generation, generation_of(status_of(dir_.path() / "docs/scans/report.pdf")));
  // The list runs from the root down: the root itself, docs, then docs/scans. The file is not
  // among them, as its own generation is held separately.
  ASSERT_EQ(source.ancestors.size(), 3u);
  EXPECT_EQ(source.ancestors[0], generation_of(status_of(dir_.path())));
  EXPECT_EQ(source.ancestors[1], generation_of(status_of(dir_.path() / "docs")));
  EXPECT_EQ(source.ancestors[2], generation_of(status_of(dir_.path() / "docs/scans")));
  EXPECT_EQ(snapshot->directories.size(), 3u);
  EXPECT_TRUE(snapshot->file.valid());

  // Nothing changed: a second capture names the same source.
  auto again = capture_conversion_snapshot(root(), "docs/scans/report.pdf", 1024);
  ASSERT_TRUE(again);
  EXPECT_TRUE(same_conversion_source(source, again->source));
}

TEST_F(ConversionCapture, RootFileAndEmptyFile) {
  put("empty.txt", "");
  // A limit of 0 still admits an empty file, since 0 bytes do not exceed it.
  auto snapshot = capture_conversion_snapshot(root(), "empty.txt", 0);
  ASSERT_TRUE(snapshot) << snapshot.error().text();
  EXPECT_EQ(snapshot->source.size, 0u);
  EXPECT_EQ(snapshot->bytes, "");
  EXPECT_EQ(snapshot->source.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A file directly in the root has the root as its one ancestor.
  EXPECT_EQ(snapshot->source.ancestors.size(), 1u);
}

TEST_F(ConversionCapture, LimitIsInclusive) {
  put("a.txt", "12345");
  EXPECT_EQ(outcome("a.txt", 5), "bytes:12345");
  EXPECT_EQ(outcome("a.txt", 4), "upload exceeded maximum size of 4 bytes");
  // At the largest limit, a sum such as limit + 1 would wrap to 0 and refuse any file with
  // content.
  EXPECT_EQ(outcome("a.txt", UINT64_MAX), "bytes:12345");
}

TEST_F(ConversionCapture, RefusesWhatIsNotAPlainFileReachedWithoutLinks) {
  put("real/a.txt", "a");
  put("b.txt", "b");
  // Both links lead to things that could be read directly, so a refusal can only come from the
  // link.
  stdfs::create_directory_symlink(dir_.path() / "real", dir_.path() / "linked");
  stdfs::create_symlink(dir_.path() / "b.txt", dir_.path() / "link.txt");
  stdfs::create_directory(dir_.path() / "folder.txt");
  // A plain open of a pipe for reading blocks until a writer appears, and none does here. The
  // capture has to open it without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo((dir_.path() / "pipe.txt").c_str(), 0600), 0);

  struct Case {
    std::string_view path, want;
  };
  // A link in the middle of the path fails as "Not a directory" and one at its end as a link loop,
  // with Linux error numbers. No .git directory exists in the tree, yet the answer is not "No such
  // file", so the path's text is judged before anything is opened.
  const Case cases[] = {
      {"linked/a.txt", "open conversion ancestor: Not a directory (os error 20)"},
      {"link.txt", "open conversion source: Too many levels of symbolic links (os error 40)"},
      {"missing.txt", "open conversion source: No such file or directory (os error 2)"},
      {"nowhere/a.txt", "open conversion ancestor: No such file or directory (os error 2)"},
      {"folder.txt", "invalid file name: conversion requires a regular file"},
      {"pipe.txt", "invalid file name: conversion requires a regular file"},
      {"../b.txt", "invalid relative directory: dot path segments are not allowed"},
      {".git/config", "repo path is excluded from canonical projection: .git/config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(outcome(c.path), c.want);
  }
}

TEST_F(ConversionCapture, ChangeDuringTheReadFailsTheCapture) {
  const auto file = dir_.path() / "docs/sub/a.txt";
  struct Case {
    std::string_view name;
    std::function<void()> change;
    std::string_view want;
  };
  // "touch" leaves the bytes alone and only moves the time from 1000 to 2000, so equal content is
  // not enough to pass. Adding or renaming an entry changes the time of the directory that holds
  // it, which is how a new file in the root, two levels above the source, is noticed. The lambdas
  // hold references to file and the fixture, so they may only run within this test.
  const Case cases[] = {
      {"append", [&] { std::ofstream(file, std::ios::app) << "more"; },
       "invalid relative directory: source changed during conversion capture"},
      {"touch", [&] { set_mtime(file, 2000); }, "invalid relative directory: source changed during conversion capture"},
      {"file beside it", [&] { std::ofstream(dir_.path() / "docs/sub/new.txt") << "x"; },
       "invalid relative directory: ancestor changed during conversion capture"},
      {"file in the root", [&] { std::ofstream(dir_.path() / "new.txt") << "x"; },
       "invalid relative directory: ancestor changed during conversion capture"},
      {"parent renamed away", [&] { stdfs::rename(dir_.path() / "docs/sub", dir_.path() / "docs/gone"); },
       "invalid relative directory: ancestor changed during conversion capture"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left behind, such as docs/gone or new.txt. Removing a path that
    // does not exist is no error.
    stdfs::remove_all(dir_.path() / "docs");
    stdfs::remove(dir_.path() / "new.txt");
    put("docs/sub/a.txt", "original");
    // Old times everywhere, so the change below always moves them.
    set_mtime(file, 1000);
    // The times are set after put, because creating an entry moves the time of its directory
    // again.
    set_mtime(dir_.path() / "docs/sub", 1000);
    set_mtime(dir_.path() / "docs", 1000);
    set_mtime(dir_.path(), 1000);
    on_first_read(c.change);
    EXPECT_EQ(outcome("docs/sub/a.txt"), c.want);
    fs::set_fault_hook({});
  }
}

TEST_F(ConversionCapture, ReadFailureIsAnIoError) {
  put("a.txt", "abc");
  // A nonzero result makes the operation fail with that errno. Only reads are hit, so the file
  // still opens and the message names the read step.
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kRead ? EIO : 0; });
  EXPECT_EQ(outcome("a.txt"), "read conversion source: Input/output error (os error 5)");
}

}  // namespace
}  // namespace kavro::conversion
