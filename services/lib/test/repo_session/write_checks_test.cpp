// The checks before a repository write, asked through a signed-in request
// session of the real kernel schema: the write grant, the folder depth limit
// of Settings → Files and the module's canonical storage cap.

#include "repo/write_checks.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "deep_tree.hpp"
#include "file_world.hpp"
#include "fs/fault_injection.hpp"
#include "json/writer.hpp"
#include "repo/repo_access.hpp"
#include "run_awaitable.hpp"
#include "temp_dir.hpp"

namespace kavro::repo {
namespace {

namespace stdfs = std::filesystem;
using test::run;

// Folding a result into one string lets a single comparison check both that a call passed and the
// exact refusal text. The error kind is lost here, so tests that care about it keep the result
// itself.
std::string outcome(const std::expected<void, RepoCommitError>& r) { return r ? "ok" : r.error().text(); }

std::string write_grant(const request::RequestSession& s, std::string path) {
  return outcome(run(check_write_grant(s, std::move(path))));
}

std::string depth(const request::RequestSession& s, std::uint64_t d) { return outcome(run(check_path_depth(s, d))); }

// The temporary file of a write of `bytes` to `path` (one folder deep), as
// a bound write holds it when the cap is checked.
AdjacentTempFile pending_write(const request::RequestSession& s, const std::string& folder, const std::string& name,
                               std::string_view bytes) {
  // Setup failures throw instead of being returned as text. That ends the test with an error, so a
  // broken fixture can't be mistaken for a refusal by the check under test.
  auto root = open_repo_path(s.repo_target());
  if (!root) throw std::runtime_error(root.error().text());
  auto temp = create_adjacent_temp(*root, folder + "/" + name, {folder}, name, 1 << 20);
  if (!temp) throw std::runtime_error(temp.error().text());
  if (auto w = write_adjacent_temp(*temp, bytes); !w) throw std::runtime_error(w.error().text());
  // The file handle sits inside the expected, and `*temp` is an lvalue, so without the explicit
  // move this return would ask for a copy.
  return std::move(*temp);
}

// Runs the cap check against a fresh temporary file that lives until the check has finished.
// Nothing here moves that file onto its target, so the stored total is the same for the next call:
// docs/ten.md still counts 10 bytes after a checked replacement of 5.
std::string cap(const request::RequestSession& s, const std::string& folder, const std::string& name,
                std::string_view bytes, bool replaces) {
  auto temp = pending_write(s, folder, name, bytes);
  return outcome(run(check_storage_cap(s, temp, replaces)));
}

// The world is shared, so the grants made here pile up and the order of the steps matters: each
// refusal has to be asked before the grant that would lift it. Alice's session is opened before
// any of them, so the changed answers also show that grants are looked up at the time of the
// check.
TEST(WriteGrant, OnlyAWriteGrantOrAdministratorPasses) {
  const auto& world = test::shared_file_world();
  const auto boss = world.session_as("boss");
  const auto alice = world.session_as("alice");
  EXPECT_EQ(write_grant(boss, "write/a.md"), "ok");
  EXPECT_EQ(write_grant(alice, "write/a.md"), "target record is not authorized to write: write/a.md");
  // A grant of another kind on the same prefix must not open writing, so the answer stays the
  // refusal seen before it.
  world.grant("write/", "file");
  EXPECT_EQ(write_grant(alice, "write/a.md"), "target record is not authorized to write: write/a.md");
  world.grant("write/", "write");
  EXPECT_EQ(write_grant(alice, "write/a.md"), "ok");
  // The granted prefix ends in a slash and reaches below its direct children.
  EXPECT_EQ(write_grant(alice, "write/deeper/b.md"), "ok");
  // An exact grant covers only its own path.
  world.grant("write-one.md", "write");
  EXPECT_EQ(write_grant(alice, "write-one.md"), "ok");
  EXPECT_EQ(write_grant(alice, "write-one.md.bak"), "target record is not authorized to write: write-one.md.bak");

  // The path was granted just above, so this refusal can come only from the state of the session.
  // The flag is not cleared again, which is why this step stands last. The kind tells a check that
  // could not be made from a grant that is missing.
  alice.uncertain->store(true);
  const auto refused = run(check_write_grant(alice, "write/a.md"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepoCommitError::Kind::kAuthorizationCheckFailed);
  EXPECT_EQ(refused.error().text(),
            "target authorization check failed: target module operation "
            "failed: request session has an uncertain "
            "prior operation");
}

// Uses a world of its own because it lowers a setting and then replaces a schema function, which
// would spoil other tests in a shared one. The limit is inclusive: with the starting value 2048,
// depth 2048 passes and 2049 is refused.
TEST(WriteChecks, DepthLimitFollowsSettingsFilesAtEveryCall) {
  test::FileWorld world;
  const auto alice = world.session_as("alice");
  EXPECT_EQ(depth(alice, 0), "ok");
  EXPECT_EQ(depth(alice, 2048), "ok");
  EXPECT_EQ(depth(alice, 2049),
            "invalid relative directory: this path is 2049 folders deep. "
            "Repository capture allows 2048 folder levels "
            "(Settings → Files → Capture).");

  // A lowered limit applies to the same session's next write.
  world.sql("RETURN fn::files_settings_set({ snapshot_depth_max: 3 });");
  EXPECT_EQ(depth(alice, 3), "ok");
  // The raw result is kept here because the kind has to be checked as well as the text.
  const auto refused = run(check_path_depth(alice, 4));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepoCommitError::Kind::kInvalidDirectory);
  EXPECT_EQ(refused.error().text(),
            "invalid relative directory: this path is 4 folders deep. "
            "Repository capture allows 3 folder levels "
            "(Settings → Files → Capture).");

  // Settings that cannot be read refuse the write with their own text.
  world.sql(
      "DEFINE FUNCTION OVERWRITE fn::files_settings_get() { RETURN [{}, "
      "{}]; } PERMISSIONS FULL;");
  // Depth 0 passed at the start of this test, so the refusal shows that the settings must be
  // readable even for a path with no folders.
  EXPECT_EQ(depth(alice, 0), "invalid relative directory: could not read Settings → Files");
}

// Holds a module whose canonical files add up to exactly 100 bytes, surrounded by decoys.
// GoogleTest builds a new fixture object for each test, so caps and replaced functions in one test
// do not reach the next.
class StorageCap : public ::testing::Test {
 protected:
  void SetUp() override {
    // 100 canonical bytes; everything else must not count.
    world_.put_file("docs/ten.md", std::string(10, 't'));
    world_.put_file("docs/ninety.md", std::string(90, 'n'));
    // From here on each decoy holds at least 500 bytes, so counting even one shows in the refusal
    // text. With this one included, a one-byte write would be reported as 1101 bytes instead of
    // 101.
    world_.put_file(".git/objects/pack", std::string(1000, 'g'));
    world_.put_file("web-app/node_modules/p/index.js", std::string(1000, 'b'));
    world_.put_file("web-app/dist/app.js", std::string(1000, 'b'));
    world_.put_file("modules/child/system/declaration.json", std::string(1000, 'c'));
    world_.put_file("system/modules/other/readme.md", std::string(500, 'c'));
    // The unnamed stream closes at the end of this statement, so the 5000 bytes are on disk before
    // the link is made. They lie outside the module, and a walk that followed the link would add
    // them.
    std::ofstream(outside_.path() / "huge.bin") << std::string(5000, 'h');
    stdfs::create_symlink(outside_.path() / "huge.bin", world_.module_dir() / "docs" / "huge-link.bin");
  }
  // The hook outlives a test that stops early on a failed ASSERT or an exception, and one of the
  // hooks refers to a local counter. Clearing it here keeps later file operations from calling
  // into a dead stack frame.
  void TearDown() override { fs::set_fault_hook({}); }

  // The value is pasted in as query text, so "NONE" arrives as the keyword that clears the cap and
  // not as a string.
  void set_cap(std::string_view value) { world_.sql("RETURN fn::module_storage_cap_set(" + std::string(value) + ");"); }
  // Replacing the getter lets a test choose the stored answer, or its failure, without going
  // through the setter.
  void define_cap_function(std::string_view body, std::string_view permissions = "FULL") {
    world_.sql("DEFINE FUNCTION OVERWRITE fn::module_storage_cap_get() { " + std::string(body) + " } PERMISSIONS " +
               std::string(permissions) + ";");
  }

  test::FileWorld world_;
  test::TempDir outside_;
};

// 101 is the 100 bytes already stored plus the single byte of the pending write.
constexpr std::string_view kRefusal100 =
    "this write would put canonical file bytes at 101, above the module cap of "
    "100. Existing files stay. An "
    "administrator can clear the cap or set a different one.";

TEST_F(StorageCap, CountsCanonicalBytesAndRefusesGrowthAboveTheCap) {
  const auto alice = world_.session_as("alice");
  // No cap: nothing is walked.
  int opened = 0;
  // Returning 0 lets the operation go ahead, so this hook just counts directory opens.
  fs::set_fault_hook([&](fs::Op op, std::string_view) {
    if (op == fs::Op::kOpenDirectory) ++opened;
    return 0;
  });
  auto temp = pending_write(alice, "docs", "new.md", "x");
  // Preparing the temporary file may open directories itself, so the count restarts here and
  // covers the check alone.
  opened = 0;
  EXPECT_EQ(outcome(run(check_storage_cap(alice, temp, false))), "ok");
  EXPECT_EQ(opened, 0);
  fs::set_fault_hook({});

  set_cap("100");
  EXPECT_EQ(cap(alice, "docs", "new.md", "x", false), kRefusal100);
  // Nothing at the target: replacement accounting subtracts nothing.
  EXPECT_EQ(cap(alice, "docs", "new.md", "x", true), kRefusal100);
  // An empty write leaves the total at 100, equal to the cap, and passes: the cap itself is still
  // allowed.
  EXPECT_EQ(cap(alice, "docs", "new.md", "", false), "ok");
  set_cap("101");
  EXPECT_EQ(cap(alice, "docs", "new.md", "x", false), "ok");

  // total 100, cap 50: a smaller replacement passes, one of the same size not.
  set_cap("50");
  // The accounting gives 100 - 10 + 5 = 95, which is still above 50. It passes because the total
  // shrinks, so a module over its cap can be brought down step by step.
  EXPECT_EQ(cap(alice, "docs", "ten.md", "12345", true), "ok");
  // Built by hand instead of through `cap`, because the kind is needed too. Here 100 - 10 + 10 =
  // 100, so the total does not shrink and the write is refused.
  const auto refused = [&] {
    auto t = pending_write(alice, "docs", "ten.md", "1234567890");
    return run(check_storage_cap(alice, t, true));
  }();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), RepoCommitError::Kind::kStorageCap);
  EXPECT_EQ(refused.error().text(),
            "this write would put canonical file bytes at 100, above the "
            "module cap of 50. Existing files stay. An "
            "administrator can clear the cap or set a different one.");
  // Without replacement accounting the old file's bytes stay counted.
  EXPECT_EQ(cap(alice, "docs", "ten.md", "12345", false),
            "this write would put canonical file bytes at 105, above the "
            "module cap of 50. Existing files stay. An "
            "administrator can clear the cap or set a different one.");

  set_cap("NONE");
  EXPECT_EQ(cap(alice, "docs", "new.md", std::string(500, 'x'), false), "ok");
}

// The cap is far above the stored bytes, so the refusals below come from a walk that gave no total
// and not from the size.
TEST_F(StorageCap, AWalkThatCannotFinishRefuses) {
  const auto alice = world_.session_as("alice");
  set_cap("1000000");
  // The temporary file has to exist before the hook is set, or opening its folder could fail first
  // and the check would never be reached.
  auto temp = pending_write(alice, "docs", "new.md", "x");
  fs::set_fault_hook([](fs::Op op, std::string_view) { return op == fs::Op::kOpenDirectory ? EIO : 0; });
  const auto failed = run(check_storage_cap(alice, temp, false));
  // Cleared before the assertions, so a failed one does not leave directory opens broken.
  fs::set_fault_hook({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), RepoCommitError::Kind::kIo);
  EXPECT_EQ(failed.error().text(), "account canonical module files: read " + world_.module_dir().string() +
                                       ": Input/output error (os error 5)");

  // A tree deeper than the walk goes cannot be accounted.
  test::make_deep_tree(world_.module_dir(), 1024, "deep");
  EXPECT_EQ(cap(alice, "docs", "new.md", "x", false),
            "check the canonical storage cap: the canonical file walk stopped "
            "at the directory depth bound, so this "
            "write cannot be checked against the module storage cap. Existing "
            "files stay.");
}

// A missing function means there is no cap to enforce, while other failures leave the cap unknown
// and must refuse. The cases therefore imitate the missing-function error as closely as they can.
TEST_F(StorageCap, OnlyTheEnginesMissingFunctionErrorSkipsTheCheck) {
  const std::string unreadable =
      "check the canonical storage cap: the canonical storage cap could not be "
      "read, so this write cannot be "
      "checked. Existing files stay.";
  // The engine's own wording, thrown below from inside an existing function, so a check that
  // merely compared this text would wrongly skip the cap.
  const auto engine_text = std::string(
      "Function 'fn::module_storage_cap_get' not found: The function "
      "'fn::module_storage_cap_get' does not exist");
  {
    // Failures that merely read like a missing function refuse the write;
    // the database answered them, so the session stays usable.
    struct Case {
      std::string body;
      std::string permissions;
    };
    const Case cases[] = {
        {"THROW \"" + engine_text + "\";", "FULL"},
        {"THROW 'no such table: advanced_settings';", "FULL"},
        {"RETURN 5;", "NONE"},  // the caller may not run it
    };
    for (const auto& c : cases) {
      define_cap_function(c.body, c.permissions);
      const auto alice = world_.session_as("alice");
      EXPECT_EQ(cap(alice, "docs", "new.md", "x", false), unreadable) << c.body;
      EXPECT_FALSE(alice.is_uncertain()) << c.body;
    }
  }
  {
    // The schema has no cap function at all: the write goes on unchecked
    // and the session stays usable.
    world_.sql("REMOVE FUNCTION fn::module_storage_cap_get;");
    const auto alice = world_.session_as("alice");
    // Runs the statement directly first, so the classifier is tried on the error the engine really
    // produces and not on a copy written in the test.
    auto prepared = request::prepare_request_query(alice, "RETURN fn::module_storage_cap_get();");
    ASSERT_TRUE(prepared);
    auto raw = run(request::execute_request_statement(std::move(*prepared)));
    ASSERT_FALSE(raw);
    EXPECT_TRUE(is_missing_cap_function_error(raw.error())) << raw.error().text();
    // The direct call may have marked the session uncertain, and such a session is refused before
    // the cap is looked at. Resetting the flag lets the next check start from a usable session.
    alice.uncertain->store(false);

    EXPECT_EQ(cap(alice, "docs", "new.md", std::string(100000, 'x'), false), "ok");
    EXPECT_FALSE(alice.is_uncertain());
    // A real query goes further than the flag: it shows that the session still runs statements,
    // and as the same user.
    auto later = run(request::request_query(alice, "RETURN $auth.id;"));
    ASSERT_TRUE(later) << later.error().text();
    EXPECT_EQ(json::write_compact(*later), "\"user:alice\"");
  }
}

TEST_F(StorageCap, StoredCapMustBeAByteCount) {
  struct Case {
    std::string_view answer;
    std::string_view expected;
  };
  const std::string not_a_count =
      "check the canonical storage cap: the stored canonical storage cap is "
      "not a byte count, so this write cannot "
      "be checked. Existing files stay.";
  // Strings of digits count as byte counts, with or without a leading plus: '100' refuses the
  // total of 101 and '101' admits it. NULL means no cap. An unusable answer refuses the write
  // instead of being taken as no cap.
  const Case cases[] = {
      {"'100'", kRefusal100}, {"'+100'", kRefusal100}, {"'101'", "ok"},      {"[100]", not_a_count},
      {"'-5'", not_a_count},  {"'1.5'", not_a_count},  {"''", not_a_count},  {"50.5", not_a_count},
      {"-1", not_a_count},    {"true", not_a_count},   {"'+'", not_a_count}, {"NULL", "ok"},
  };
  for (const auto& c : cases) {
    define_cap_function("RETURN " + std::string(c.answer) + ";");
    const auto alice = world_.session_as("alice");
    EXPECT_EQ(cap(alice, "docs", "new.md", "x", false), c.expected) << c.answer;
  }
}

}  // namespace
}  // namespace kavro::repo
