/*
 * Checks the preparation of the Web App toolchain from an engine commit: what it reuses, what it
 * refuses, and what it leaves on disk afterwards. Each test gets its own git checkout and a
 * toolchain root beside it, and either publishes a finished toolchain there first or lets the
 * preparation start from nothing. Toolchains lie in folders named by a fingerprint of the
 * committed inputs, node and pnpm, so a change counts only once it is committed. Most refusals are
 * followed by a look at the disk, since what is already there must stay as it was. The fetch test
 * alone points the registry at a server that answers.
 */
#include "web_app_toolchain/toolchain_preparation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "engine_fixture.hpp"
#include "http_client/fake_http_server.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"

namespace kavro::place {
namespace {

namespace stdfs = std::filesystem;
using testing::EngineSource;

// One text for every way in which a published toolchain can be unfit; the caller is not told which
// check failed.
constexpr std::string_view kIncomplete = "existing Web App toolchain is incomplete; preserved without replacement";

class ToolchainPreparation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Runs the host's /usr/bin/bwrap, so these tests need bubblewrap installed. The minimum
    // version becomes the installed one, and the version check cannot decide a test.
    testing::accept_installed_bwrap();
    // A sandbox started by mistake fails at once against this registry.
    env_.set("KAVRO_NPM_REGISTRY", "http://127.0.0.1:9/");
    env_.set("PATH", testing::path_with_pinned_pnpm());
    // Without a named launcher the preparation uses /usr/bin/bwrap, the path expected in the
    // config below.
    env_.unset("BWRAP_BINARY");
  }

  // Read from the commit recorded in `engine_`, so files changed without a commit do not show up
  // here or in the fingerprint.
  [[nodiscard]] std::vector<web_app_toolchain::CommittedInput> committed_inputs() const {
    return testing::engine_inputs(engine_);
  }
  [[nodiscard]] std::string fingerprint() const { return testing::engine_fingerprint(engine_); }
  // Names the folder by the fingerprint at the time of the call, so commit first. It expects to
  // create that folder, so a second call needs the root cleared.
  stdfs::path prepublish() { return testing::prepublish_toolchain(engine_); }

  // Gives the path of the written config.json, or the error of the first check that failed.
  [[nodiscard]] std::expected<stdfs::path, error::ContextError> prepare() const {
    return web_app_toolchain::prepare_web_app_toolchain(engine_.checkout, engine_.private_root());
  }

  EngineSource engine_ = testing::make_engine_source();
  test::EnvGuard env_;
};

TEST_F(ToolchainPreparation, ReusesAPublishedToolchainAndRewritesTheSameConfig) {
  const stdfs::path dir = prepublish();
  // The working copy does not count: only the commit does.
  deployment::testing::write(engine_.web_app() / "package.json", "[]");
  // Had the "[]" just written been read, this would fail for want of the pnpm pin, as the test of
  // refused inputs shows.
  auto config = prepare();
  ASSERT_TRUE(config.has_value()) << web_app_toolchain::full_error_text(config.error());
  EXPECT_EQ(*config, engine_.private_root() / "config.json");
  const std::string first = testing::read_file(*config);
  // Compared byte for byte: fixed key order, two spaces of indent and no line feed at the end.
  // Store and pnpm are named by their place in the published folder, not by what the links there
  // point to.
  EXPECT_EQ(first,
            "{\n  \"format\": \"kavro.web-app-toolchain/v1\",\n  \"bwrap\": \"/usr/bin/bwrap\",\n  \"node\": \"" +
                stdfs::canonical("/usr/bin/node").native() + "\",\n  \"pnpm_dir\": \"" + (dir / "pnpm").native() +
                "\",\n  \"store\": \"" + (dir / "store").native() + "\"\n}");
  auto again = prepare();
  ASSERT_TRUE(again.has_value()) << web_app_toolchain::full_error_text(again.error());
  EXPECT_EQ(testing::read_file(*again), first);
  // The root must hold the toolchain folder and the config and nothing else, so neither run left a
  // temporary file behind.
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(engine_.private_root())) names.push_back(e.path().filename());
  std::ranges::sort(names);
  // The fingerprint's first digit orders it before or after config.json.
  std::vector<std::string> want{fingerprint(), "config.json"};
  std::ranges::sort(want);
  EXPECT_EQ(names, want);
}

TEST_F(ToolchainPreparation, RefusesAToolchainThatIsNotPrivateOrNotExactlyReady) {
  struct Case {
    std::string name;
    std::function<void(const stdfs::path&)> spoil;
  };
  // Each case breaks one thing in an otherwise complete toolchain. Giving the folder to another
  // owner takes root's rights, so that case fails at its ASSERT for an ordinary user.
  const Case cases[] = {
      {"ready ends in a line feed",
       [&](const stdfs::path& d) { deployment::testing::write(d / "ready", fingerprint() + "\n"); }},
      {"ready missing", [](const stdfs::path& d) { stdfs::remove(d / "ready"); }},
      {"mode 0777", [](const stdfs::path& d) { ::chmod(d.c_str(), 0777); }},
      {"owned by nobody", [](const stdfs::path& d) { ASSERT_EQ(::chown(d.c_str(), 65534, 65534), 0); }},
      {"a link to a complete toolchain",
       [](const stdfs::path& d) {
         // The content stays complete behind the link; the entry itself being a link is what gets
         // it refused.
         stdfs::rename(d, d.parent_path() / "elsewhere");
         stdfs::create_directory_symlink(d.parent_path() / "elsewhere", d);
       }},
      {"no store", [](const stdfs::path& d) { stdfs::remove(d / "store"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case, as publishing expects to create the folder anew. remove_all
    // deletes links without following them, so the shared store and the pnpm package they point to
    // are kept.
    stdfs::remove_all(engine_.private_root());
    const stdfs::path dir = prepublish();
    c.spoil(dir);
    // lstat looks at the entry itself, so in the link case it is the link that must be unchanged.
    struct stat before {};
    ASSERT_EQ(::lstat(dir.c_str(), &before), 0);
    // A missing file reads as an empty string, so for "ready missing" the later comparison checks
    // that no content was put there.
    const std::string ready_before = testing::read_file(dir / "ready");
    auto config = prepare();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(web_app_toolchain::full_error_text(config.error()), kIncomplete);
    struct stat after {};
    ASSERT_EQ(::lstat(dir.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(testing::read_file(dir / "ready"), ready_before);
    // The config is written only after the toolchain has passed, so a refusal must not leave one
    // that points to it.
    EXPECT_FALSE(stdfs::exists(engine_.private_root() / "config.json"));
  }
}

TEST_F(ToolchainPreparation, RefusesARootThatIsALinkOrShared) {
  const stdfs::path target = engine_.tree.path() / "target";
  // The target has the right owner and mode, so nothing but the link can cause the refusal.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  stdfs::create_directory_symlink(target, engine_.private_root());
  auto linked = prepare();
  ASSERT_FALSE(linked.has_value());
  EXPECT_EQ(web_app_toolchain::full_error_text(linked.error()), "Web App toolchain directory must not be a symlink");
  EXPECT_TRUE(stdfs::is_empty(target));

  // A link further up the way is refused the same.
  auto below_link = web_app_toolchain::prepare_web_app_toolchain(engine_.checkout, engine_.private_root() / "inner");
  ASSERT_FALSE(below_link.has_value());
  EXPECT_EQ(web_app_toolchain::full_error_text(below_link.error()),
            "Web App toolchain directory must not be a symlink");
  EXPECT_TRUE(stdfs::is_empty(target));

  // Removes the link and not its target, which frees the name for a real folder.
  stdfs::remove(engine_.private_root());
  // The mode is set again by chmod because mkdir's is cut by the umask: under 077 the folder would
  // come out as 0700 and be accepted.
  ASSERT_EQ(::mkdir(engine_.private_root().c_str(), 0755), 0);
  ::chmod(engine_.private_root().c_str(), 0755);
  auto shared = prepare();
  ASSERT_FALSE(shared.has_value());
  EXPECT_EQ(web_app_toolchain::full_error_text(shared.error()), "Web App toolchain directory " +
                                                                    engine_.private_root().native() +
                                                                    " must be a directory of this user with mode 0700");
  // A root with the wrong mode is reported and left alone, not tightened.
  EXPECT_EQ(testing::mode_of(engine_.private_root()), 0755u);
  EXPECT_TRUE(stdfs::is_empty(engine_.private_root()));
}

TEST_F(ToolchainPreparation, CreatesAMissingRootPrivateAndCleansUpAFailedFetch) {
  // A registry that knows no package: pnpm's fetch fails at once.
  test::FakeHttpServer registry([](const test::FakeHttpServer::Request&) {
    return test::FakeHttpServer::Reply{.status = 404, .body = "{\"error\":\"Not found\"}"};
  });
  // Replaces the closed port from SetUp, since here the sandbox is meant to start and reach a
  // registry.
  env_.set("KAVRO_NPM_REGISTRY", "http://127.0.0.1:" + std::to_string(registry.port()) + "/");
  // None of the three levels exists yet, so the parents have to be made as well.
  const stdfs::path fresh = engine_.tree.path() / "a" / "b" / "toolchain";
  auto config = web_app_toolchain::prepare_web_app_toolchain(engine_.checkout, fresh);
  ASSERT_FALSE(config.has_value());
  // The root is kept after the failure, already with its private mode; only its content is cleared
  // away.
  EXPECT_EQ(testing::mode_of(fresh), 0700u);
  const std::string& text = config.error().message();
  EXPECT_TRUE(text.starts_with("trusted Web App dependency preparation failed or exceeded 300 seconds: ")) << text;
  // pnpm's report of the refused download is in the output tail.
  EXPECT_NE(text.find("ERR_PNPM_FETCH_404"), std::string::npos) << text;
  // A request for a tarball proves that the fetch got as far as the registry, so the failure is
  // not one of starting the sandbox.
  bool asked_for_a_tarball = false;
  for (const auto& r : registry.requests())
    asked_for_a_tarball = asked_for_a_tarball || r.target.find(".tgz") != std::string::npos;
  EXPECT_TRUE(asked_for_a_tarball);
  // The failed run leaves no staging and no toolchain behind.
  EXPECT_TRUE(stdfs::is_empty(fresh));
}

TEST_F(ToolchainPreparation, ConfigThatIsNoFileIsRefusedAfterTheToolchainCheck) {
  // With a complete toolchain in place that check passes, and the config is the only thing left to
  // refuse.
  prepublish();
  stdfs::create_directories(engine_.private_root() / "config.json");
  auto config = prepare();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(web_app_toolchain::full_error_text(config.error()),
            "existing Web App toolchain config is not a regular file");
  EXPECT_TRUE(stdfs::is_directory(engine_.private_root() / "config.json"));
}

TEST_F(ToolchainPreparation, RefusesCommittedInputsBeforeAnySandbox) {
  const std::string pinned = testing::pinned_package_json();
  std::string old_pin = pinned;
  // The first match is the pin, since it was inserted right after the opening brace. Both versions
  // are seven characters long.
  old_pin.replace(old_pin.find("10.34.6"), 7, "10.34.5");
  std::string no_vite = pinned;
  // The search includes the quotes, so a longer package name that merely contains vite is not hit.
  no_vite.replace(no_vite.find("\"vite\""), 6, "\"vita\"");
  struct Case {
    std::string name;
    std::string package_json;
    std::string want;
  };
  // A package.json that is no object gets the same answer as a wrong pin: no pin can be read from
  // it.
  const Case cases[] = {
      {"pnpm 10.34.5", old_pin, "Web App dependency preparation requires committed pnpm@10.34.6"},
      {"array root", "[]", "Web App dependency preparation requires committed pnpm@10.34.6"},
      {"no vite", no_vite, "Web App dependency preparation requires committed typescript and vite"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case is a commit over the one before, because the preparation reads the commit and not
    // the folder.
    engine_.commit_web_app_file("package.json", c.package_json);
    auto config = prepare();
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(web_app_toolchain::full_error_text(config.error()), c.want);
  }
  // Puts the good package.json back, so the missing workspace file is the only thing wrong in the
  // last part.
  engine_.commit_web_app_file("package.json", pinned);
  stdfs::remove(engine_.web_app() / "pnpm-workspace.yaml");
  engine_.commit = deployment::testing::commit_all(engine_.checkout, "no workspace file");
  auto missing = prepare();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "read committed Web App dependency input pnpm-workspace.yaml");
  // Inputs are checked before the root is made, so after all four refusals it still does not
  // exist.
  EXPECT_FALSE(stdfs::exists(engine_.private_root()));
}

TEST_F(ToolchainPreparation, NamedLauncherMustResolve) {
  // A named launcher that does not exist is an error; there is no falling back to /usr/bin/bwrap.
  env_.set("BWRAP_BINARY", (engine_.tree.path() / "no-bwrap").native());
  auto config = prepare();
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(web_app_toolchain::full_error_text(config.error()),
            "resolve trusted BWRAP_BINARY: No such file or directory (os error 2)");
}

TEST_F(ToolchainPreparation, PatchesJoinTheInputsInPathOrder) {
  const std::string without = fingerprint();
  // Committed in the reverse of the expected order, so the result below can only come from sorting
  // by path: patches/a/x.patch sorts before patches/b.patch. The three fixed files come ahead of
  // the patches.
  engine_.commit_web_app_file("patches/b.patch", "b\n");
  engine_.commit_web_app_file("patches/a/x.patch", "x\n");
  const auto inputs = committed_inputs();
  std::vector<std::string> names;
  for (const auto& i : inputs) names.push_back(i.name);
  EXPECT_EQ(names, (std::vector<std::string>{"package.json", "pnpm-lock.yaml", "pnpm-workspace.yaml",
                                             "patches/a/x.patch", "patches/b.patch"}));
  // Patches count towards the fingerprint, so adding one leads to a new folder and the earlier
  // toolchain is not reused.
  EXPECT_NE(fingerprint(), without);
}

TEST(ToolchainRecord, SerializesPathsThatAreUtf8Only) {
  // The byte 0xff occurs nowhere in valid UTF-8. Such a path is refused, not written with a
  // replacement character that would name another file.
  module_web_app::BuildToolchain t{"kavro.web-app-toolchain/v1", "/b", "/n", "/p", "/s\xff"};
  auto bad = web_app_toolchain::serialize_build_toolchain(t);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
  // A quote is legal in a path and must come out escaped, or it would end the JSON string early.
  t.store = "/s\"";
  EXPECT_EQ(web_app_toolchain::serialize_build_toolchain(t).value(),
            "{\n  \"format\": \"kavro.web-app-toolchain/v1\",\n  \"bwrap\": \"/b\",\n  \"node\": \"/n\",\n"
            "  \"pnpm_dir\": \"/p\",\n  \"store\": \"/s\\\"\"\n}");
}

}  // namespace
}  // namespace kavro::place
