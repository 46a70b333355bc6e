#pragma once
// The real toolchain of this machine for sandbox tests: the installed
// bubblewrap and node, the pinned pnpm of tools/web-app-toolchain and the
// offline store scripts/setup.sh fills from the fixture Web App's lock.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "file_helpers.hpp"
#include "module_web_app/toolchain.hpp"
#include "proc/process_runner.hpp"
#include "source_dir.hpp"

namespace kavro::test {

// "0.8.0" from "bubblewrap 0.8.0"; empty when bwrap cannot be run.
inline std::string installed_bwrap_version() {
  proc::Command c;
  c.program = "/usr/bin/bwrap";
  c.args = {"--version"};
  auto out = proc::run(c);
  if (!out || out->exit_code != 0) return {};
  std::string text = out->out;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto blank = text.find(' ');
  return blank == std::string::npos ? std::string{} : text.substr(blank + 1);
}

// Sets the version floor to the installed launcher, as the local stack does.
inline void accept_installed_bwrap() {
  const std::string version = installed_bwrap_version();
  ASSERT_FALSE(version.empty()) << "/usr/bin/bwrap --version failed";
  ::setenv("KAVRO_BWRAP_MIN_VERSION", version.c_str(), 1);
}

inline std::filesystem::path host_node() {
  for (const char* candidate : {"/usr/bin/node", "/usr/local/bin/node"}) {
    if (std::filesystem::exists(candidate)) return candidate;
  }
  return {};
}

inline std::filesystem::path toolchain_dir() { return source_dir() / "tools" / "web-app-toolchain"; }
inline std::filesystem::path fixture_web_app() {
  return source_dir() / "services" / "lib" / "test" / "module_web_app" / "fixture" / "web-app";
}

// The record the placement tool would write for this machine.
inline module_web_app::BuildToolchain real_toolchain() {
  return module_web_app::BuildToolchain{
      .format = std::string(module_web_app::kToolchainFormat),
      .bwrap = "/usr/bin/bwrap",
      .node = host_node().native(),
      .pnpm_dir = (toolchain_dir() / "node_modules" / "pnpm").native(),
      .store = (toolchain_dir() / "store").native(),
  };
}

// Fails the test (never skips it) when the set-up script has not run.
inline void require_real_toolchain() {
  const auto t = real_toolchain();
  ASSERT_FALSE(t.node.empty()) << "node is not installed";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(t.pnpm_dir) / "bin" / "pnpm.cjs"))
      << "run scripts/setup.sh: the pinned pnpm is missing";
  ASSERT_TRUE(std::filesystem::exists(std::filesystem::path(t.store) / ".kavro-lock-stamp"))
      << "run scripts/setup.sh: the offline store is not filled";
}

inline void write_text(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (executable) std::filesystem::permissions(path, std::filesystem::perms(0755));
}

// The real toolchain's record, written under `dir` as
// toolchain/web-app-toolchain.json: the toolchain seen through a generation
// whose seed lock is the fixture Web App's, so builds of the fixture install
// from the filled offline store and fetch nothing. Its path.
inline std::filesystem::path write_fixture_toolchain_record(const std::filesystem::path& dir) {
  const auto generation = dir / "generation";
  write_text(generation / "inputs" / "pnpm-lock.yaml", read_file(fixture_web_app() / "pnpm-lock.yaml"));
  std::filesystem::create_directory_symlink(real_toolchain().store, generation / "store");
  auto toolchain = real_toolchain();
  toolchain.store = (generation / "store").native();
  const auto record = dir / "toolchain" / "web-app-toolchain.json";
  write_text(record, module_web_app::write_build_toolchain(toolchain));
  return record;
}

}  // namespace kavro::test
