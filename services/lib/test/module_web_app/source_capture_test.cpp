/*
 * Runs capture_web_app_source against a module folder built afresh for each test and checks either
 * the returned map of relative paths to contents or the exact error text. The fixture lays down
 * the smallest tree that is accepted, and a test then adds, removes or replaces entries before
 * capturing. Between them the tests cover what is left out, what is refused, the limits on depth,
 * file count and bytes, and a file that changes during the read. Most failures are read through
 * one helper that turns a result into text, so the wording of the errors is part of what is
 * pinned.
 */
#include "module_web_app/source_capture.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "fs/fault_injection.hpp"
#include "temp_dir.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

class SourceCaptureTest : public ::testing::Test {
 protected:
  // The files hold only their own names in angle brackets, so a capture succeeds without valid
  // JSON or YAML in them. The table test also calls this by hand to put back files that a case
  // removed.
  void SetUp() override {
    test::write_file(root() / "system" / "declaration.json", "{}");
    for (const char* name : {"package.json", "pnpm-lock.yaml", "tsconfig.json", "index.html"}) {
      test::write_file(web() / name, std::string("<") + name + ">");
    }
  }
  // A hook may hold references to local variables of the test that set it, so it must be gone
  // before another test runs.
  void TearDown() override { fs::set_fault_hook({}); }

  // The module sits one level below the temporary folder, which leaves room beside it for things
  // that must lie outside the module.
  [[nodiscard]] stdfs::path root() const { return dir_.path() / "module"; }
  [[nodiscard]] stdfs::path web() const { return root() / "system" / "web-app"; }
  [[nodiscard]] module::RepoTarget target() const { return {"tenant", "user:owner", {}, root()}; }

  // The capture's error text, or "ok".
  [[nodiscard]] std::string outcome() const {
    auto got = capture_web_app_source(target());
    return got ? std::string("ok") : got.error().text();
  }

  test::TempDir dir_;
};

TEST_F(SourceCaptureTest, CapturesFilesLeavingOutSecretsAndBuildOutput) {
  test::write_file(web() / "src" / "main.tsx", "main");
  test::write_file(web() / "src" / "empty.ts", "");
  // Only this name must survive among those starting with .env: a plain prefix match would wrongly
  // drop it along with .env.production.
  test::write_file(web() / ".envrc", "kept");
  for (const char* skipped : {".env", ".env.production", ".npmrc", ".pnpmfile.cjs", "src/.env.local"}) {
    test::write_file(web() / skipped, "secret");
  }
  // The exclusion covers folders as well as files, so nothing below .env.d may appear.
  stdfs::create_directories(web() / ".env.d");
  test::write_file(web() / ".env.d" / "x", "secret");
  test::write_file(web() / "node_modules" / "pkg" / "index.js", "x");
  test::write_file(web() / "dist" / "index.html", "x");
  test::write_file(web() / "notes.tmp", "x");
  // The result holds files only, so an empty folder leaves no trace in it.
  stdfs::create_directories(web() / "empty");
  // A link inside an excluded folder is never looked at.
  stdfs::create_symlink("/etc/passwd", web() / "node_modules" / "link");

  auto got = capture_web_app_source(target());
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> keys;
  for (const auto& [k, v] : *got) keys.push_back(k);
  // The whole key list is compared in sorted order, so anything captured by mistake fails the test
  // as surely as a missing file.
  EXPECT_EQ(keys, (std::vector<std::string>{".envrc", "index.html", "package.json", "pnpm-lock.yaml", "src/empty.ts",
                                            "src/main.tsx", "tsconfig.json"}));
  EXPECT_EQ(got->at("src/main.tsx"), "main");
  EXPECT_EQ(got->at("src/empty.ts"), "");
}

TEST_F(SourceCaptureTest, FixtureWebAppIsCapturedWhole) {
  // The placeholder files have to go first, or those the fixture does not overwrite would turn up
  // as extra entries.
  stdfs::remove_all(web());
  stdfs::copy(test::fixture_web_app(), web(), stdfs::copy_options::recursive);
  auto got = capture_web_app_source(target());
  ASSERT_TRUE(got) << got.error().text();
  WebAppFiles expected;
  for (const auto& entry : stdfs::recursive_directory_iterator(test::fixture_web_app())) {
    if (!entry.is_regular_file()) continue;
    // Keys are relative to the web app folder and use forward slashes. No exclusions are applied
    // here, so the fixture must not contain names that the capture leaves out.
    expected.emplace(stdfs::relative(entry.path(), test::fixture_web_app()).generic_string(),
                     test::read_file(entry.path()));
  }
  EXPECT_EQ(*got, expected);
  // Guards against an empty fixture folder, where two empty maps would compare equal and prove
  // nothing.
  EXPECT_TRUE(got->contains("src/main.ts"));
}

TEST_F(SourceCaptureTest, RefusesWhatIsNotAnOrdinaryFileOrFolder) {
  // The make step changes the prepared tree, and text is the start of the expected error. Lambdas
  // without captures convert to the plain function pointer, and their void return is what lets
  // them use ASSERT macros.
  struct Case {
    const char* what;
    void (*make)(const stdfs::path& web);
    const char* text;
  };
  const std::vector<Case> cases = {
      {"link to a file", [](const stdfs::path& w) { stdfs::create_symlink("package.json", w / "src" / "a"); },
       "open Web App source without following links"},
      {"dangling link", [](const stdfs::path& w) { stdfs::create_symlink("nowhere", w / "src" / "a"); },
       "open Web App source without following links"},
      {"link to a folder", [](const stdfs::path& w) { stdfs::create_symlink("/tmp", w / "src" / "a"); },
       "open Web App source without following links"},
      {"named pipe", [](const stdfs::path& w) { ASSERT_EQ(::mkfifo((w / "src" / "p").c_str(), 0600), 0); },
       "invalid relative directory: Web App source must contain only ordinary files and directories"},
      {"socket",
       [](const stdfs::path& w) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         const auto p = (w / "src" / "s").string();
         // The strict comparison leaves at least one byte of the zeroed sun_path untouched, which
         // ends the copied path.
         ASSERT_LT(p.size(), sizeof(addr.sun_path));
         p.copy(addr.sun_path, p.size());
         // Binding creates the socket entry in the folder, and that entry stays after the
         // descriptor is closed.
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(s);
       },
       "invalid relative directory: Web App source must contain only ordinary files and directories"},
      {"trailing blank", [](const stdfs::path& w) { test::write_file(w / "src" / "a ", ""); },
       "invalid file name: path segment has leading or trailing whitespace"},
      {"backslash", [](const stdfs::path& w) { test::write_file(w / "src" / "a\\b", ""); },
       "invalid file name: path segment contains a forbidden character"},
      {"201-byte name", [](const stdfs::path& w) { test::write_file(w / "src" / std::string(201, 'n'), ""); },
       "invalid file name: path segment is too long"},
      {"name not UTF-8", [](const stdfs::path& w) { test::write_file(w / "src" / "\xff", ""); },
       "invalid relative directory: Web App source filename is not UTF-8"},
      {"no tsconfig or index",
       [](const stdfs::path& w) {
         // With both files gone the error names tsconfig.json, which fixes the order in which
         // required files are reported.
         stdfs::remove(w / "tsconfig.json");
         stdfs::remove(w / "index.html");
       },
       "invalid relative directory: web-app/tsconfig.json is required"},
      {"package.json only in a subfolder",
       [](const stdfs::path& w) { stdfs::rename(w / "package.json", w / "src" / "package.json"); },
       "invalid relative directory: web-app/package.json is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Every case starts from an empty src and a full set of required files. Without the SetUp
    // call, the last case would find tsconfig.json still missing from the one before it.
    stdfs::remove_all(web() / "src");
    stdfs::create_directories(web() / "src");
    SetUp();
    c.make(web());
    EXPECT_TRUE(outcome().starts_with(c.text)) << outcome();
  }
}

TEST_F(SourceCaptureTest, LinkedWebAppOrSystemFolderIsRefusedAtTheFolderOpen) {
  // The link leads to a complete, valid web app, so the refusal can only come from the link
  // itself.
  stdfs::rename(web(), dir_.path() / "elsewhere");
  stdfs::create_symlink(dir_.path() / "elsewhere", web());
  EXPECT_TRUE(outcome().starts_with("open module web-app source: ")) << outcome();
  // This removes the link and not the folder it points to. A missing web app folder is then
  // reported with the same opening words as a linked one.
  stdfs::remove(web());
  EXPECT_TRUE(outcome().starts_with("open module web-app source: ")) << outcome();
}

TEST_F(SourceCaptureTest, DepthLimitCountsFoldersBelowTheWebAppFolder) {
  stdfs::path deep = web();
  // 32 nested folders are still accepted. The file added further down sits in a 33rd and tips the
  // same tree over the limit.
  for (int i = 0; i < 32; ++i) deep /= "d";
  test::write_file(deep / "f", "x");
  auto got = capture_web_app_source(target());
  ASSERT_TRUE(got) << got.error().text();
  std::string key;
  for (int i = 0; i < 32; ++i) key += "d/";
  EXPECT_TRUE(got->contains(key + "f"));
  test::write_file(deep / "d" / "f", "x");
  EXPECT_EQ(outcome(), "invalid relative directory: Web App source is too deeply nested");
}

TEST_F(SourceCaptureTest, FileCountAndByteBudgetsAreSharedByTheWholeWalk) {
  // Four required files plus 4092 more fill the file budget exactly.
  for (int i = 0; i < 4092; ++i) test::write_file(web() / ("d" + std::to_string(i % 3)) / std::to_string(i), "");
  EXPECT_EQ(outcome(), "ok");
  test::write_file(web() / "one-more", "");
  EXPECT_EQ(outcome(), "upload exceeded maximum size of 33554432 bytes");
}

TEST_F(SourceCaptureTest, ByteBudgetTakesExactlyThirtyTwoMebibytes) {
  std::size_t used = 0;
  for (const char* name : {"package.json", "pnpm-lock.yaml", "tsconfig.json", "index.html"}) {
    used += stdfs::file_size(web() / name);
  }
  // The placeholders take 14 + 16 + 15 + 12 = 57 bytes, so this file fills the rest of the budget
  // exactly and the single byte added later is refused. declaration.json lies outside the web app
  // folder and is not counted.
  test::write_file(web() / "big", std::string(kMaxSourceBytes - used, 'b'));
  EXPECT_EQ(outcome(), "ok");
  test::write_file(web() / "one", "1");
  EXPECT_EQ(outcome(), "upload exceeded maximum size of 33554432 bytes");
}

TEST_F(SourceCaptureTest, FileChangedWhileReadIsRefused) {
  const auto victim = web() / "tsconfig.json";
  bool opened = false;
  // Remembers whether the file opened last is the victim and rewrites it at its first read,
  // between the open and the end of the capture. The flag is cleared before writing so that this
  // happens once. Returning 0 makes no call fail: the hook serves only to time the change.
  fs::set_fault_hook([&](fs::Op op, std::string_view name) {
    if (op == fs::Op::kOpenFile) opened = name == "tsconfig.json";
    if (op == fs::Op::kRead && opened) {
      opened = false;
      // The new text is 20 bytes against the original 15, so the size changes along with the
      // content.
      test::write_file(victim, "rewritten while read");
    }
    return 0;
  });
  EXPECT_EQ(outcome(),
            "invalid relative directory: Web App source changed while being captured; build was not started");
}

TEST_F(SourceCaptureTest, IncompleteLayoutIsRefusedBeforeTheWalk) {
  // The web app folder stays complete, so only the absent declaration can explain the error.
  stdfs::remove(root() / "system" / "declaration.json");
  EXPECT_EQ(outcome(), "invalid relative directory: module layout is incomplete: no declaration.json");
}

}  // namespace
}  // namespace kavro::module_web_app
