#pragma once
// An engine source checkout for the Web App toolchain tests: a real git
// repository with an origin whose repo/modules/core/system/web-app commits
// the fixture Web App with its lock file, pinned to pnpm 10.34.6, and a
// private toolchain root beside it. Also the host's real tools.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "deployment/source_binding.hpp"
#include "env_guard.hpp"
#include "fs/temp_tree.hpp"
#include "git_fixture.hpp"
#include "proc/process_runner.hpp"
#include "source_dir.hpp"
#include "web_app_toolchain/toolchain_preparation.hpp"

namespace kavro::place::testing {

namespace stdfs = std::filesystem;

inline constexpr std::string_view kEngineOrigin = "https://example.invalid/kavro-engine.git";
inline constexpr std::string_view kWebAppDir = "repo/modules/core/system/web-app";

inline stdfs::path fixture_web_app_source() {
  return test::source_dir() / "services" / "lib" / "test" / "module_web_app" / "fixture" / "web-app";
}
inline stdfs::path pinned_pnpm_package() {
  return test::source_dir() / "tools" / "web-app-toolchain" / "node_modules" / "pnpm";
}
inline stdfs::path shared_store() { return test::source_dir() / "tools" / "web-app-toolchain" / "store"; }

inline std::string read_file(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The fixture's package.json with the pinned package manager added.
inline std::string pinned_package_json() {
  std::string text = read_file(fixture_web_app_source() / "package.json");
  const auto brace = text.find('{');
  text.insert(brace + 1, "\n  \"packageManager\": \"pnpm@10.34.6\",");
  return text;
}

// A temporary folder removed with everything in it at the end of the test.
inline fs::TempTree scratch_tree(const std::string& label) {
  auto tree = fs::TempTree::create((stdfs::path(fs::temp_base_dir()) / ("kavro-" + label + "-XXXXXX")).native());
  if (!tree) throw std::runtime_error("mkdtemp failed");
  return std::move(*tree);
}

struct EngineSource {
  fs::TempTree tree;
  stdfs::path checkout;
  std::string commit;

  [[nodiscard]] stdfs::path web_app() const { return checkout / kWebAppDir; }
  [[nodiscard]] stdfs::path private_root() const { return tree.path() / "toolchain"; }

  // Writes one file of the Web App and commits it.
  void commit_web_app_file(const std::string& name, const std::string& bytes) {
    deployment::testing::write(web_app() / name, bytes);
    commit = deployment::testing::commit_all(checkout, "web app " + name);
  }
};

inline EngineSource make_engine_source() {
  EngineSource e{scratch_tree("engine"), {}, {}};
  e.checkout = e.tree.path() / "engine";
  deployment::testing::init_repo(e.checkout, std::string(kEngineOrigin));
  deployment::testing::git(e.checkout, {"config", "user.email", "t@example.invalid"});
  deployment::testing::git(e.checkout, {"config", "user.name", "t"});
  for (const auto& entry : stdfs::recursive_directory_iterator(fixture_web_app_source())) {
    if (!entry.is_regular_file()) continue;
    const auto relative = stdfs::relative(entry.path(), fixture_web_app_source());
    deployment::testing::write(e.web_app() / relative, read_file(entry.path()));
  }
  deployment::testing::write(e.web_app() / "package.json", pinned_package_json());
  deployment::testing::write(e.web_app() / "pnpm-workspace.yaml", "packages:\n  - \".\"\n");
  e.commit = deployment::testing::commit_all(e.checkout, "engine");
  return e;
}

// The committed dependency inputs of the engine's commit.
inline std::vector<web_app_toolchain::CommittedInput> engine_inputs(const EngineSource& e) {
  auto binding = deployment::exact_source_binding(
      e.checkout,
      deployment::ModuleSource{std::string(kEngineOrigin), e.commit, std::string(web_app_toolchain::kWebAppSourceDir)});
  EXPECT_TRUE(binding.has_value());
  if (!binding) return {};
  auto inputs = web_app_toolchain::read_committed_inputs(*binding);
  EXPECT_TRUE(inputs.has_value()) << inputs.error().message();
  return inputs.value_or(std::vector<web_app_toolchain::CommittedInput>{});
}

// The fingerprint of the engine's toolchain with this host's node and the
// pinned pnpm package (the one PATH names in these tests).
inline std::string engine_fingerprint(const EngineSource& e) {
  auto fp =
      web_app_toolchain::toolchain_fingerprint(engine_inputs(e), stdfs::canonical("/usr/bin/node"),
                                               stdfs::canonical(pinned_pnpm_package() / "bin" / "pnpm.cjs"), "pnpm");
  EXPECT_TRUE(fp.has_value());
  return fp.value_or(std::string());
}

// The engine's toolchain published in its private root as the preparation
// publishes it, over the store and pnpm scripts/setup.sh filled from the
// same lock, so tests that only reuse it never fetch. Its directory.
inline stdfs::path prepublish_toolchain(const EngineSource& e) {
  const stdfs::path root = e.private_root();
  ::mkdir(root.c_str(), 0700);
  const std::string fp = engine_fingerprint(e);
  const stdfs::path dir = root / fp;
  EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
  deployment::testing::write(dir / "ready", fp);
  stdfs::create_directory_symlink(shared_store(), dir / "store");
  stdfs::create_directory_symlink(pinned_pnpm_package(), dir / "pnpm");
  return dir;
}

// "0.8.0" from "bubblewrap 0.8.0"; the version floor set to it, as the local
// stack does on hosts whose launcher carries backported fixes.
inline void accept_installed_bwrap() {
  proc::Command c;
  c.program = "/usr/bin/bwrap";
  c.args = {"--version"};
  auto out = proc::run(c);
  ASSERT_TRUE(out && out->exit_code == 0) << "/usr/bin/bwrap --version failed";
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  ::setenv("KAVRO_BWRAP_MIN_VERSION", text.substr(text.find(' ') + 1).c_str(), 1);
}

// PATH with the pinned pnpm first, so the toolchain copies it (no Corepack
// download), then the host's tools.
inline std::string path_with_pinned_pnpm() {
  return (test::source_dir() / "tools" / "web-app-toolchain" / "node_modules" / ".bin").native() + ":/usr/bin:/bin";
}

inline ::mode_t mode_of(const stdfs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

}  // namespace kavro::place::testing
