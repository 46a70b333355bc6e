// The app server's kept files: a kept file is handed out only while the path
// shows the file it was opened from. Each case opens a file (keeping it),
// changes the file on disk, and opens again: the second answer must carry
// what the checked read sees now, never the kept file that was there.

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "serve/file_cache.hpp"
#include "temp_dir.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

constexpr std::uint64_t kLimit = 1 << 20;

// What an answer of the handed-out file carries: the kept bytes, or the
// bytes of the open file as sendfile sends them.
std::string read_through(serve::WebAppFileCache& cache, const stdfs::path& path) {
  auto opened = cache.open(path, kLimit);
  if (!opened) return "error: " + opened.error();
  if (opened->bytes) return *opened->bytes;
  std::string out(opened->file->size, '\0');
  const auto n = ::pread(opened->file->file.get(), out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// Each change for a file held in memory and for one kept open.
TEST(WebAppFileCache, AChangedFileIsReadAgain) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path& dir, const stdfs::path& file, const std::string& tail)> change;
    std::function<std::string(const std::string& tail)> expected;
  };
  const Case cases[] = {
      {"replaced by rename",
       [](const stdfs::path& dir, const stdfs::path& file, const std::string& tail) {
         std::ofstream(dir / "next") << "second" << tail;
         stdfs::rename(dir / "next", file);
       },
       [](const std::string& tail) { return "second" + tail; }},
      {"rewritten in place, same size",
       [](const stdfs::path&, const stdfs::path& file, const std::string& tail) {
         // A later modification time even on a coarse clock.
         std::ofstream(file, std::ios::trunc) << "FIRST!" << tail;
         const timespec times[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       },
       [](const std::string& tail) { return "FIRST!" + tail; }},
      {"appended to",
       [](const stdfs::path&, const stdfs::path& file, const std::string&) {
         std::ofstream(file, std::ios::app) << " and more";
       },
       [](const std::string& tail) { return "first!" + tail + " and more"; }},
      {"replaced by a link to another file",
       [](const stdfs::path& dir, const stdfs::path& file, const std::string&) {
         std::ofstream(dir / "elsewhere") << "linked";
         stdfs::remove(file);
         stdfs::create_symlink(dir / "elsewhere", file);
       },
       [](const std::string&) { return "error: build_web_app: linked artifacts are refused"; }},
      {"given a second name",
       [](const stdfs::path& dir, const stdfs::path& file, const std::string&) {
         stdfs::create_hard_link(file, dir / "twin");
       },
       [](const std::string&) { return "error: build_web_app: artifact is not a bounded ordinary file"; }},
      {"its folder replaced by a link",
       [](const stdfs::path& dir, const stdfs::path& file, const std::string&) {
         stdfs::create_directories(dir / "other");
         std::ofstream(dir / "other" / file.filename()) << "other folder";
         stdfs::rename(file.parent_path(), dir / "moved");
         stdfs::create_directory_symlink(dir / "other", file.parent_path());
       },
       [](const std::string&) { return "error: build_web_app: linked artifacts are refused"; }},
      {"removed", [](const stdfs::path&, const stdfs::path& file, const std::string&) { stdfs::remove(file); },
       [](const std::string&) { return "error: build_web_app: artifact is unavailable"; }},
  };
  const std::string tails[] = {"", std::string(serve::WebAppFileCache::kLargestInMemory, 't')};
  for (const auto& tail : tails) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} ({} bytes)", c.name, 6 + tail.size()));
      test::TempDir tmp;
      const auto file = tmp.path() / "dist" / "index.html";
      stdfs::create_directories(file.parent_path());
      std::ofstream(file) << "first!" << tail;
      serve::WebAppFileCache cache;
      ASSERT_EQ(read_through(cache, file), "first!" + tail);
      ASSERT_EQ(read_through(cache, file), "first!" + tail);
      c.change(tmp.path(), file, tail);
      EXPECT_EQ(read_through(cache, file), c.expected(tail));
    }
  }
}

TEST(WebAppFileCache, AKeptCopyIsSharedAndALargeFileIsNot) {
  test::TempDir tmp;
  const auto small = tmp.path() / "small.js";
  const auto bundle = tmp.path() / "bundle.js";
  const auto large = tmp.path() / "large.js";
  std::ofstream(small) << "export {};";
  std::ofstream(bundle) << std::string(serve::WebAppFileCache::kLargestInMemory + 1, 'b');
  std::ofstream(large) << std::string(serve::WebAppFileCache::kLargestKept + 1, 'x');
  serve::WebAppFileCache cache;
  const auto a = cache.open(small, kLimit);
  const auto b = cache.open(small, kLimit);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->bytes && !a->file);
  EXPECT_EQ(a->bytes.get(), b->bytes.get());
  // Past the in-memory size: the open file is kept, with no copy of it.
  const auto kept = cache.open(bundle, kLimit);
  const auto again = cache.open(bundle, kLimit);
  ASSERT_TRUE(kept && again);
  ASSERT_TRUE(kept->file && !kept->bytes);
  EXPECT_EQ(kept->file.get(), again->file.get());
  EXPECT_EQ(kept->size(), serve::WebAppFileCache::kLargestInMemory + 1);
  const auto c = cache.open(large, serve::WebAppFileCache::kLargestKept * 2);
  const auto d = cache.open(large, serve::WebAppFileCache::kLargestKept * 2);
  ASSERT_TRUE(c && d && c->file && d->file);
  EXPECT_NE(c->file.get(), d->file.get());
  EXPECT_EQ(c->size(), serve::WebAppFileCache::kLargestKept + 1);
  // The limit of the open holds for a kept file too.
  EXPECT_EQ(cache.open(small, 3).error(), "build_web_app: artifact is not a bounded ordinary file");
  EXPECT_EQ(cache.open(bundle, 3).error(), "build_web_app: artifact is not a bounded ordinary file");
}

}  // namespace
}  // namespace kavro::place
