/*
 * Builds a web app from a scratch engine repository and checks that the result comes from the
 * commit named in the manifest, not from the working tree. The fixture commits a marked index.html
 * and puts a finished toolchain under private_root, so that the tests need no download. On top of
 * that state the tests run a full build, a set of refusals and a move of the toolchain root. The
 * last test needs no repository and checks how output paths are arranged.
 */
#include "web_app_toolchain/web_app_builder.hpp"

#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"
#include "web_app_toolchain/toolchain_preparation.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;

// gtest makes a new fixture object for each test, so edits, commits and renames in one repository
// do not reach the next test.
class RootWebAppBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::accept_installed_bwrap();
    // A local address in place of a real registry: a step that tried to download would fail here
    // instead of reaching the network.
    env_.set("KAVRO_NPM_REGISTRY", "http://127.0.0.1:9/");
    env_.set("PATH", testing::path_with_pinned_pnpm());
    // A root set in the caller's environment would win over private_root, where the toolchain has
    // just been placed.
    env_.unset(std::string(web_app_toolchain::kToolchainRootSetting));
    engine_.commit_web_app_file("index.html", with_mark("committed"));
    testing::prepublish_toolchain(engine_);
  }

  static std::string with_mark(const std::string& mark) {
    std::string html = testing::read_file(testing::fixture_web_app_source() / "index.html");
    // The fixture page must contain <title>; otherwise find returns npos and insert throws
    // std::out_of_range.
    html.insert(html.find("<title>"), "<meta name=\"kavro-mark\" content=\"" + mark + "\" />\n    ");
    return html;
  }

  [[nodiscard]] deployment::ModuleManifest manifest() const {
    deployment::ModuleManifest m;
    m.identity = "core";
    // Reads engine_.commit at the time of the call, so a manifest made after a further commit
    // names whatever engine_ holds by then.
    m.source = deployment::ModuleSource{std::string(testing::kEngineOrigin), engine_.commit, "repo/modules/core"};
    return m;
  }

  [[nodiscard]] web_app_toolchain::WebAppBuildRequest request() const {
    // The identity equals the one in manifest(), so the two pass that check together unless a test
    // changes one of them.
    return {engine_.checkout, engine_.web_app(), "core"};
  }

  testing::EngineSource engine_ = testing::make_engine_source();
  test::EnvGuard env_;
};

TEST_F(RootWebAppBuilder, BuildsTheCommittedTreeIntoDist) {
  // An edit that was never committed changes nothing.
  deployment::testing::write(engine_.web_app() / "index.html", with_mark("uncommitted"));
  deployment::testing::write(engine_.web_app() / "src" / "main.ts", "const broken: number = \"not a number\";\n");
  auto outputs = web_app_toolchain::build_root_web_app(request(), manifest(), web_app_toolchain::kRootWebAppMaxFiles,
                                                       web_app_toolchain::kRootWebAppMaxBytes, engine_.private_root());
  ASSERT_TRUE(outputs.has_value()) << web_app_toolchain::full_error_text(outputs.error());
  // Points into *outputs, which must stay alive and unchanged while index is used.
  const deployment::PayloadFile* index = nullptr;
  for (const auto& f : *outputs) {
    EXPECT_TRUE(f.path.starts_with("dist/")) << f.path;
    if (f.path == "dist/index.html") index = &f;
  }
  ASSERT_NE(index, nullptr);
  // The opening quote matters: without it, committed would also be found inside uncommitted and
  // the check would prove nothing.
  EXPECT_NE(index->bytes.find("content=\"committed\""), std::string::npos) << index->bytes;
  EXPECT_EQ(index->bytes.find("content=\"uncommitted\""), std::string::npos);
  // The build leaves the toolchain's config.json in the root; RefusesBeforeBuilding relies on its
  // absence to show that no build got that far.
  EXPECT_TRUE(stdfs::is_regular_file(engine_.private_root() / "config.json"));
}

TEST_F(RootWebAppBuilder, RefusesBeforeBuilding) {
  web_app_toolchain::WebAppBuildRequest wrong_identity = request();
  wrong_identity.expected_identity = "other";
  web_app_toolchain::WebAppBuildRequest outside = request();
  outside.web_app_source = engine_.tree.path() / "elsewhere";
  web_app_toolchain::WebAppBuildRequest uncommitted = request();
  // The directory exists inside the checkout, so it passes the check for sources outside the
  // repository and fails only when looked up in the commit.
  stdfs::create_directories(engine_.checkout / "repo" / "never-committed");
  deployment::testing::write(engine_.checkout / "repo" / "never-committed" / "package.json", "{}");
  uncommitted.web_app_source = engine_.checkout / "repo" / "never-committed";
  deployment::ModuleManifest unknown_commit = manifest();
  // Forty hex digits have the form of a commit id, so the refusal comes from looking it up and not
  // from its shape.
  unknown_commit.source.commit = std::string(40, 'a');

  struct Case {
    std::string name;
    web_app_toolchain::WebAppBuildRequest request;
    deployment::ModuleManifest manifest;
    std::string want;
  };
  // Each row departs from request() and manifest() in one place, so the message shows which check
  // refused it.
  const Case cases[] = {
      {"identity", wrong_identity, manifest(), "web app builder expected identity other, got core"},
      {"outside", outside, manifest(), "web app source is outside the repository"},
      {"not at the commit", uncommitted, manifest(),
       "web app commit tree: payload is not a regular file in the resolved commit"},
      {"unknown commit", request(), unknown_commit, "web app git source: resolved Git commit is unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = web_app_toolchain::build_root_web_app(c.request, c.manifest, web_app_toolchain::kRootWebAppMaxFiles,
                                                     web_app_toolchain::kRootWebAppMaxBytes, engine_.private_root());
    ASSERT_FALSE(got.has_value());
    // Compares the start only, as the full text may go on with the causes.
    EXPECT_TRUE(web_app_toolchain::full_error_text(got.error()).starts_with(c.want))
        << web_app_toolchain::full_error_text(got.error());
  }
  EXPECT_FALSE(stdfs::exists(engine_.private_root() / "config.json"));
}

TEST_F(RootWebAppBuilder, ToolchainRootSettingTakesPrecedence) {
  const stdfs::path shared = engine_.tree.path() / "shared-toolchain";
  // After the move nothing is left at private_root, so the preparation below can succeed only
  // through the shared root. The final check shows that private_root was not created again.
  stdfs::rename(engine_.private_root(), shared);
  env_.set(std::string(web_app_toolchain::kToolchainRootSetting), shared.native());
  EXPECT_EQ(web_app_toolchain::web_app_toolchain_root(engine_.private_root()), shared);
  auto config = web_app_toolchain::prepare_web_app_toolchain(
      engine_.checkout, web_app_toolchain::web_app_toolchain_root(engine_.private_root()));
  ASSERT_TRUE(config.has_value()) << web_app_toolchain::full_error_text(config.error());
  EXPECT_EQ(*config, shared / "config.json");
  EXPECT_FALSE(stdfs::exists(engine_.private_root()));
}

TEST(WebAppOutputs, GoBelowDistOnceAndNeedAnIndex) {
  // A path already below dist/ gets no second prefix, the others get one. The result is sorted by
  // path: index.html is given last but comes out before x.css.
  auto outputs =
      web_app_toolchain::collect_web_app_outputs({{"assets/a.js", "a"}, {"dist/x.css", "x"}, {"index.html", "i"}});
  ASSERT_TRUE(outputs.has_value());
  std::vector<std::string> paths;
  for (const auto& o : *outputs) paths.push_back(o.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"dist/assets/a.js", "dist/index.html", "dist/x.css"}));
  // An index.html deeper in the tree does not count; it has to sit directly in dist.
  auto no_index = web_app_toolchain::collect_web_app_outputs({{"dist/assets/index.html", "a"}});
  ASSERT_FALSE(no_index.has_value());
  EXPECT_EQ(no_index.error().message(), "web app build missing dist/index.html");
  EXPECT_TRUE(web_app_toolchain::generation_stamp().find_first_not_of("0123456789") == std::string::npos);
}

}  // namespace
}  // namespace kavro::place
