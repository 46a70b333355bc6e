// The app server's kept files: a kept copy is handed out only while the file
// is the one it was read from. Each case reads a file (keeping it), changes
// the file on disk, and reads again: the second read must see what the
// checked read sees now, never the kept bytes of the file that was there.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "serve/file_cache.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kLimit = 1 << 20;

std::string read_through(WebAppFileCache& cache, const stdfs::path& path) {
  auto bytes = cache.read(path, kLimit);
  return bytes ? **bytes : "error: " + bytes.error();
}

TEST(WebAppFileCache, AChangedFileIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& dir, const stdfs::path& file)> change;
    std::string expected;
  };
  const Case cases[] = {
      {"replaced by rename",
       [](const stdfs::path& dir, const stdfs::path& file) {
         std::ofstream(dir / "next") << "second";
         stdfs::rename(dir / "next", file);
       },
       "second"},
      {"rewritten in place, same size",
       [](const stdfs::path&, const stdfs::path& file) {
         // A later modification time even on a coarse clock.
         std::ofstream(file, std::ios::trunc) << "FIRST!";
         const timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       "FIRST!"},
      {"appended to",
       [](const stdfs::path&, const stdfs::path& file) { std::ofstream(file, std::ios::app) << " and more"; },
       "first! and more"},
      {"replaced by a link to another file",
       [](const stdfs::path& dir, const stdfs::path& file) {
         std::ofstream(dir / "elsewhere") << "linked";
         stdfs::remove(file);
         stdfs::create_symlink(dir / "elsewhere", file);
       },
       "error: build_web_app: linked artifacts are refused"},
      {"given a second name",
       [](const stdfs::path& dir, const stdfs::path& file) { stdfs::create_hard_link(file, dir / "twin"); },
       "error: build_web_app: artifact is not a bounded ordinary file"},
      {"its folder replaced by a link",
       [](const stdfs::path& dir, const stdfs::path& file) {
         stdfs::create_directories(dir / "other");
         std::ofstream(dir / "other" / file.filename()) << "other folder";
         stdfs::rename(file.parent_path(), dir / "moved");
         stdfs::create_directory_symlink(dir / "other", file.parent_path());
       },
       "error: build_web_app: linked artifacts are refused"},
      {"removed",
       [](const stdfs::path&, const stdfs::path& file) { stdfs::remove(file); },
       "error: build_web_app: artifact is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const auto file = tmp.path() / "dist" / "index.html";
    stdfs::create_directories(file.parent_path());
    std::ofstream(file) << "first!";
    WebAppFileCache cache;
    ASSERT_EQ(read_through(cache, file), "first!");
    ASSERT_EQ(read_through(cache, file), "first!");
    c.change(tmp.path(), file);
    EXPECT_EQ(read_through(cache, file), c.expected);
  }
}

TEST(WebAppFileCache, AKeptCopyIsSharedAndALargeFileIsNot) {
  test::TempDir tmp;
  const auto small = tmp.path() / "small.js";
  const auto large = tmp.path() / "large.js";
  std::ofstream(small) << "export {};";
  std::ofstream(large) << std::string(WebAppFileCache::kLargestKept + 1, 'x');
  WebAppFileCache cache;
  const auto a = cache.read(small, kLimit);
  const auto b = cache.read(small, kLimit);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  const auto c = cache.read(large, WebAppFileCache::kLargestKept * 2);
  const auto d = cache.read(large, WebAppFileCache::kLargestKept * 2);
  ASSERT_TRUE(c && d);
  EXPECT_NE(c->get(), d->get());
  EXPECT_EQ(**c, **d);
  // The limit of the read holds for a kept file too.
  EXPECT_EQ(cache.read(small, 3).error(), "build_web_app: artifact is not a bounded ordinary file");
}

}  // namespace
}  // namespace kavro::place
