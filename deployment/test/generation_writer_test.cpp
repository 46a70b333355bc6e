/*
 * Tests that write_release_generation publishes a release directory whole or not at all. The cases
 * prepare a release from the fixture manifest, write it below a temporary directory and compare
 * the tree on disk with the one derived from the prepared outputs. The failure, race and crash
 * cases steer the writer through the fault hook in fs, which is called before an operation and
 * whose non-zero result becomes that operation's error. Staging leftovers are looked for beside
 * the destination.
 */
#include "deployment/generation_writer.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "crypto/sha256.hpp"
#include "deployment/manifest_reader.hpp"
#include "fixtures.hpp"
#include "fs/fault_injection.hpp"
#include "temp_dir.hpp"

namespace kavro::deployment {
namespace {

namespace stdfs = std::filesystem;
using testing::fixture;
using testing::read_file;

// The outputs cover a top-level file, two files below a shared nested directory, and a 100000-byte
// file several levels down. The checks are EXPECT because ASSERT needs a function returning void.
PreparedRelease release() {
  auto v = parse_module_manifest(fixture("manifest_v5.json"));
  EXPECT_TRUE(v.has_value());
  auto r = prepare_release(ProvedSpecification{*v, {}, {}},
                           {{"a.txt", "alpha"},
                            {"system/web-app/dist/assets/app.js", "console.log('hi');\n"},
                            {"system/web-app/dist/index.html", "<!doctype html>\n"},
                            {"z/deep/er/file", std::string(100000, 'z')}},
                           kChildReleaseEnvelope);
  EXPECT_TRUE(r.has_value());
  return *r;
}

// Every entry below `root`: path -> contents ("<dir>" for directories).
std::map<std::string, std::string> tree(const stdfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    auto rel = stdfs::relative(e.path(), root).string();
    out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

std::map<std::string, std::string> expected_tree(const PreparedRelease& r) {
  std::map<std::string, std::string> out{{"descriptor.json", *release_descriptor_bytes(r)}};
  for (const auto& o : r.outputs) {
    out[o.path] = o.bytes;
    // "z/deep/er/file" adds "z/deep/er", "z/deep" and "z", then stops on the empty parent. Output
    // paths must be relative: the parent of "/" is "/" and the loop would not end.
    for (auto p = stdfs::path(o.path).parent_path(); !p.empty(); p = p.parent_path()) out[p.string()] = "<dir>";
  }
  return out;
}

// Entries of `dir` other than `keep` (staging leftovers).
std::vector<std::string> others(const stdfs::path& dir, const std::string& keep) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

class GenerationWriter : public ::testing::Test {
 protected:
  // The hook outlives the test body that set it and may hold references to that body's locals, so
  // it is cleared here even when an assertion returned early.
  void TearDown() override { fs::set_fault_hook({}); }
  kavro::test::TempDir tmp;
};

TEST_F(GenerationWriter, PublishesPrivateModesWhateverTheUmask) {
  // A mask of 0 exposes modes requested too wide, and 077 must give the same result. The mask is
  // printed in decimal, so 077 names the directory gen63.
  for (mode_t mask : {mode_t{0}, mode_t{077}}) {
    SCOPED_TRACE(mask);
    mode_t old = ::umask(mask);
    auto r = release();
    auto dest = tmp.path() / ("gen" + std::to_string(mask));
    auto written = write_release_generation(dest, r);
    ::umask(old);
    // Asserted only after the umask is back, since a failing ASSERT leaves the function and would
    // pass the changed mask on to later tests.
    ASSERT_TRUE(written.has_value()) << written.error().text();
    EXPECT_EQ(tree(dest), expected_tree(r));
    EXPECT_EQ(crypto::sha256_hex(read_file(dest / "descriptor.json")), r.descriptor.release_id);
    for (const auto& e : stdfs::recursive_directory_iterator(dest)) {
      struct stat st {};
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, e.is_directory() ? 0700u : 0600u) << e.path();
    }
    // The recursive iterator does not yield dest itself, so its mode is checked apart.
    struct stat top {};
    ASSERT_EQ(::lstat(dest.c_str(), &top), 0);
    EXPECT_EQ(top.st_mode & 07777, 0700u);
  }
  EXPECT_EQ(others(tmp.path(), "gen0").size(), 1u);  // only gen63
}

TEST_F(GenerationWriter, RefusesBadDestinations) {
  auto r = release();
  for (const char* bad : {"/", "relative/gen", ""}) {
    auto w = write_release_generation(bad, r);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "local S1 target refused: generation destination must be absolute");
  }
  // The link's target does not exist, so a check that follows links would call the place free; the
  // link itself must count as occupying it.
  stdfs::create_symlink(tmp.path() / "missing", tmp.path() / "dangling");
  auto occupied = write_release_generation(tmp.path() / "dangling", r);
  ASSERT_FALSE(occupied.has_value());
  EXPECT_EQ(occupied.error().text(), "local S1 target refused: generation destination is occupied");
  EXPECT_FALSE(occupied.error().cause_text().has_value());
}

TEST_F(GenerationWriter, FailuresLeaveNothingBehind) {
  auto unsafe = release();
  for (std::string bad : {"", "/abs", "a\\b", "a//b", "./a", "a/..", "a/"}) {
    SCOPED_TRACE(bad);
    // Replaced after preparation, so the writer's own path check has to refuse it.
    unsafe.outputs = {{bad, "x"}};
    auto w = write_release_generation(tmp.path() / "gen", unsafe);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().text(), "local S1 target refused: unsafe prepared output path");
    EXPECT_TRUE(stdfs::is_empty(tmp.path()));
  }

  auto no_parent = write_release_generation(tmp.path() / "missing" / "gen", release());
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().kind(), DeploymentError::Kind::kIo);
  EXPECT_TRUE(stdfs::is_empty(tmp.path()));

  // Passes preparation but collides with the descriptor in staging.
  auto v = parse_module_manifest(fixture("manifest_v5.json"));
  auto clash = prepare_release(ProvedSpecification{*v, {}, {}}, {{"descriptor.json", "x"}}, kChildReleaseEnvelope);
  ASSERT_TRUE(clash.has_value());
  auto w = write_release_generation(tmp.path() / "gen", *clash);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().text(), "local S1 target I/O failed: File exists (os error 17)");
  EXPECT_TRUE(stdfs::is_empty(tmp.path()));
}

TEST_F(GenerationWriter, SecondWriterLosesWithIoAndCleansUp) {
  auto dest = tmp.path() / "gen";
  // Another writer publishes between our check and our rename.
  bool raced = false;
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op == fs::Op::kRename && !raced) {
      raced = true;
      stdfs::create_directory(dest);
      // The temporary stream closes at the end of the statement, so the content is in the file
      // before the rename goes on.
      std::ofstream(dest / "descriptor.json") << "winner";
    }
    return 0;
  });
  auto w = write_release_generation(dest, release());
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), DeploymentError::Kind::kIo);
  EXPECT_EQ(w.error().text(), "local S1 target I/O failed: File exists (os error 17)");
  EXPECT_EQ(read_file(dest / "descriptor.json"), "winner");
  EXPECT_TRUE(others(tmp.path(), "gen").empty());
}

TEST_F(GenerationWriter, ConcurrentWritersPublishOneWholeGeneration) {
  auto r = release();
  auto dest = tmp.path() / "gen";
  std::vector<std::expected<void, DeploymentError>> results(4, std::expected<void, DeploymentError>());
  std::vector<std::thread> writers;
  for (auto& result : results) {
    // Each thread assigns only its own element and the vector does not grow, so no lock is needed;
    // the results are read after the joins.
    writers.emplace_back([&] { result = write_release_generation(dest, r); });
  }
  for (auto& w : writers) w.join();
  int won = 0;
  for (const auto& result : results) {
    if (result) {
      ++won;
    } else {
      // Refused when the winner was already in place, Io when it won the rename.
      EXPECT_TRUE(result.error().kind() == DeploymentError::Kind::kRefused ||
                  result.error().kind() == DeploymentError::Kind::kIo)
          << result.error().text();
    }
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(tree(dest), expected_tree(r));
  EXPECT_TRUE(others(tmp.path(), "gen").empty());
}

// Counts the steps of one successful publication.
int count_steps(const stdfs::path& dir) {
  int steps = 0;
  fs::set_fault_hook([&](fs::Op, std::string_view) {
    ++steps;
    return 0;
  });
  EXPECT_TRUE(write_release_generation(dir / "count", release()).has_value());
  // The hook refers to the local steps and must go before this function returns.
  fs::set_fault_hook({});
  return steps;
}

TEST_F(GenerationWriter, AFailureAtAnyStepLeavesNoGenerationOrAWholeOne) {
  const int steps = count_steps(tmp.path());
  // Guards against a hook that is hardly called, which would leave the loop below with almost
  // nothing to test.
  ASSERT_GT(steps, 10);
  auto r = release();
  const auto want = expected_tree(r);
  for (int fail_at = 0; fail_at < steps; ++fail_at) {
    SCOPED_TRACE(fail_at);
    auto dir = tmp.path() / ("run" + std::to_string(fail_at));
    stdfs::create_directory(dir);
    int seen = 0;
    // Fails one step per run: with fail_at 2 the first two calls pass, the third gets EIO, and
    // later ones pass again, so the writer's cleanup can work.
    fs::set_fault_hook([&](fs::Op, std::string_view) { return seen++ == fail_at ? EIO : 0; });
    auto w = write_release_generation(dir / "gen", r);
    fs::set_fault_hook({});
    ASSERT_FALSE(w.has_value());
    if (stdfs::exists(dir / "gen")) {
      // Only the last step (syncing the parent) follows the rename.
      EXPECT_EQ(fail_at, steps - 1);
      EXPECT_EQ(tree(dir / "gen"), want);
      EXPECT_EQ(w.error().kind(), DeploymentError::Kind::kPublicationUnconfirmed);
      EXPECT_EQ(w.error().text(), "generation " + (dir / "gen").string() +
                                      " was published but synchronization is unconfirmed; generation retained: "
                                      "local S1 target I/O failed: Input/output error (os error 5)");
    } else {
      EXPECT_EQ(w.error().text(), "local S1 target I/O failed: Input/output error (os error 5)");
    }
    EXPECT_TRUE(others(dir, "gen").empty());
  }
}

TEST_F(GenerationWriter, ACrashAtAnyStepLeavesNoGenerationOrAWholeOne) {
  const int steps = count_steps(tmp.path());
  auto r = release();
  const auto want = expected_tree(r);
  // One run more than there are steps: at crash_at == steps the hook never ends the child, which
  // publishes and exits with 0.
  for (int crash_at = 0; crash_at <= steps; ++crash_at) {
    SCOPED_TRACE(crash_at);
    auto dir = tmp.path() / ("crash" + std::to_string(crash_at));
    stdfs::create_directory(dir);
    // The child is a copy of this process, so its death leaves the parent running. It leaves
    // through _exit, which skips destructors and exit handlers, so the fixture is not torn down a
    // second time in the child.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int seen = 0;
      fs::set_fault_hook([&](fs::Op, std::string_view) {
        if (seen++ == crash_at) ::_exit(3);  // the process dies here, no cleanup runs
        return 0;
      });
      ::_exit(write_release_generation(dir / "gen", r).has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), crash_at == steps ? 0 : 3);
    if (stdfs::exists(dir / "gen")) {
      EXPECT_EQ(tree(dir / "gen"), want);
    }
    // A crash can leave a hidden staging directory, never a visible partial one.
    for (const auto& name : others(dir, "gen")) {
      EXPECT_TRUE(name.starts_with("." + r.descriptor.release_id + ".") && name.ends_with(".tmp")) << name;
    }
  }
}

TEST(StagingName, HiddenUniqueVersionFourHex) {
  auto a = staging_name("abc");
  auto b = staging_name("abc");
  EXPECT_NE(a, b);
  ASSERT_EQ(a.size(), 1 + 3 + 1 + 32 + 4);
  EXPECT_TRUE(a.starts_with(".abc.") && a.ends_with(".tmp"));
  // Five characters, ".abc.", precede the hex, and its thirteenth digit, at index 12, holds the
  // version in a UUID.
  EXPECT_EQ(a[5 + 12], '4');
}

}  // namespace
}  // namespace kavro::deployment
