// The pure pieces of root placement by tables, and the source materializer's
// refusals with real node and git (they end before any build).

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "place/root_generation.hpp"
#include "place/root_placement.hpp"
#include "place/source_materializer.hpp"
#include "root_engine_fixture.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

// Flattens a result into one string, so accepted and refused inputs can share a single equality
// check and a mismatch prints the error text.
std::string outcome(const std::expected<void, error::ContextError>& r) {
  return r ? "ok" : web_app_toolchain::full_error_text(r.error());
}

TEST(RootPlacementInputs, StageAdminIdAndDefaultName) {
  struct StageCase {
    std::string stage;
    bool passes;
  };
  // A stage is refused, not trimmed, when it carries white space. Digits, underscore and hyphen
  // pass after a leading lowercase letter, so `stage_2-b` is good while `2main` is not.
  for (const auto& c : std::vector<StageCase>{{"main", true},
                                              {"stage_2-b", true},
                                              {" main ", false},
                                              {"main\n", false},
                                              {"Main", false},
                                              {"2main", false},
                                              {"", false}}) {
    auto got = checked_stage(c.stage);
    EXPECT_EQ(got.has_value(), c.passes) << "[" << c.stage << "]";
    if (!got) {
      EXPECT_TRUE(got.error().message().starts_with("invalid stage `" + c.stage + "`: ")) << got.error().message();
    }
  }
  for (const auto* id : {"admin", "Root_Admin_2", "_"}) EXPECT_EQ(outcome(check_admin_id(id)), "ok") << id;
  // Stricter than a stage in one way: the hyphen is refused here. The `\xc3\xaf` case is a UTF-8
  // letter, so alphanumeric means ASCII only.
  for (const auto* id : {"", "ad-min", "ad.min", "adm\xc3\xafn", "admin;DELETE user", "a b"}) {
    EXPECT_EQ(outcome(check_admin_id(id)), "root admin id must be a bare alphanumeric/underscore identifier") << id;
  }
  // The name is the part before the at sign. `ADMIN` comes back as `Admin`, but `ada` keeps its
  // lower case, and an empty local part gives an empty name instead of an error.
  EXPECT_EQ(default_admin_name("ADMIN@kavro.invalid"), "Admin");
  EXPECT_EQ(default_admin_name("ada@example.org"), "ada");
  EXPECT_EQ(default_admin_name("no-at-sign"), "no-at-sign");
  EXPECT_EQ(default_admin_name("@example.org"), "");
}

TEST(RootPlacementInputs, MaterializedManifestIsReadStrictly) {
  const std::string manifest = R"({"format":"kavro.module-source-manifest/v5","identity":"root",
    "source":{"repository":"https://example.invalid/e.git","commit":"0123456789012345678901234567890123456789","root":"repo/modules/root"},
    "kernel_contract":{"identity":"knowledge-corpus-s4","format":"kavro.kernel-schema/v1","sha256":"00"},
    "dependencies":[],"readiness":[],"schema":[],"repo":[]})";
  auto read = parse_materialized_manifest("\n  " + manifest + "\n");
  ASSERT_TRUE(read.has_value()) << web_app_toolchain::full_error_text(read.error());
  // The manifest's own readiness list is empty, so both names are supplied by the parser. The
  // vector comparison fixes their order too.
  EXPECT_EQ(read->readiness, (std::vector<std::string>{"public-shell-reachable", "served-artifact-exact"}));

  std::string extra = manifest;
  // The last brace closes the whole manifest, so the unknown key lands at the top level; even an
  // empty list there is refused.
  extra.insert(extra.rfind('}'), R"(,"build":[])");
  auto refused = parse_materialized_manifest(extra);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "parse materialized root source");

  std::string core = manifest;
  // The first quoted `root` is the identity's value, ahead of the `root` key inside `source`; six
  // characters cover the word and its quotes.
  core.replace(core.find("\"root\""), 6, "\"core\"");
  auto other = parse_materialized_manifest(core);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "materialized identity is core, not root");
}

TEST(ToolchainFailureRecord, IsIndentedSanitizedAndCut) {
  // The outer white space and the control byte disappear, while the inner tab survives as a JSON
  // escape.
  EXPECT_EQ(toolchain_failure_record_text("  node \x01missing\tnow\n"),
            "{\n  \"format\": \"kavro.web-app-toolchain-unavailable/v1\",\n  \"reason\": \"node missing\\tnow\"\n}");
  // A reason past 2,048 bytes is cut without splitting a character.
  const std::string long_reason = std::string(2047, 'a') + "\xc3\xa9";
  const auto text = toolchain_failure_record_text(long_reason);
  // The input is 2,049 bytes, and a cut at 2,048 would keep half of the two-byte last character.
  // That character goes whole, leaving 2,047 letters directly before the closing quote.
  EXPECT_NE(text.find("\"reason\": \"" + std::string(2047, 'a') + "\"\n}"), std::string::npos);
}

class SourceMaterializer : public ::testing::Test {
 protected:
  testing::RootEngine engine;
  // Initialised from `engine`, so it must stay declared after it.
  stdfs::path toolchain = engine.engine.private_root();

  // Runs the materializer afresh on the checkout as it stands now, so a test can alter the source
  // between calls.
  std::string refusal() {
    auto got = run_source_materializer(engine.checkout(), toolchain);
    return got ? "ok" : web_app_toolchain::full_error_text(got.error());
  }
};

TEST_F(SourceMaterializer, RefusesADirtySourceAndAMissingOrigin) {
  deployment::testing::write(engine.root_module() / "system" / "notes.md", "not committed\n");
  EXPECT_EQ(refusal(),
            "root materializer failed: refuse(workspace-module): module source is dirty: ?? "
            "repo/modules/root/system/notes.md\n");
  // The tree must be clean again, or the dirty refusal could hide the one about the origin.
  stdfs::remove(engine.root_module() / "system" / "notes.md");

  deployment::testing::git(engine.checkout(), {"remote", "remove", "origin"});
  EXPECT_EQ(refusal(),
            "root materializer failed: refuse(workspace-module): git config --get remote.origin.url failed: \n");
}

TEST_F(SourceMaterializer, RefusesPayloadsThatAreNotComponentDistinctAndUnknownDeclarationKeys) {
  const auto declaration = engine.root_module() / "system" / "declaration.json";
  std::string text = testing::read_file(declaration);
  std::string nested = text;
  // The declaration already lists a file below `system/database`, so this adds its parent
  // directory beside it. Git tracks files, not directories, hence the refusal as untracked.
  nested.replace(nested.find(R"("repo": [)"), 9, R"("repo": ["system/database", )");
  deployment::testing::write(declaration, nested);
  // Each edit is committed, since an uncommitted declaration would itself count as a dirty source.
  deployment::testing::commit_all(engine.checkout(), "nested");
  EXPECT_NE(refusal().find("repo path path is not tracked: system/database"), std::string::npos) << refusal();

  // Starts again from the original text, so the extra key is the only thing wrong.
  std::string tools = text;
  tools.insert(tools.rfind('}'), R"(, "tools": [])");
  deployment::testing::write(declaration, tools);
  deployment::testing::commit_all(engine.checkout(), "tools");
  EXPECT_EQ(refusal(),
            "root materializer failed: refuse(workspace-module): declaration must contain exactly "
            "dependencies, format, identity, kernel_contract, readiness, repo, schema\n");
}

}  // namespace
}  // namespace kavro::place
