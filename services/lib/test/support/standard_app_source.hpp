#pragma once
// What a placement of the standard app needs on this machine: the release
// source's core package (the child source world's package with the fixture
// Web App) and a build toolchain record over the offline store, so the
// build fetches nothing. Header-only; the including test also adds the
// module_web_app test folder, whose toolchain fixture this builds on.

#include <filesystem>

#include "child_source_world.hpp"
#include "module_web_app/toolchain.hpp"
#include "toolchain_fixture.hpp"

namespace kavro::test {

// Writes the core package below the source repository and the toolchain
// record below `tools`; the record's path (for KAVRO_WEB_APP_TOOLCHAIN).
inline std::filesystem::path provide_standard_app(const ChildSourceWorld& source, const std::filesystem::path& tools) {
  namespace stdfs = std::filesystem;
  const auto core = source.source_repository / "repo/modules/core";
  for (const auto& [path, bytes] : source.package) write_file(core / path, bytes);
  stdfs::copy(fixture_web_app(), core / "system/web-app", stdfs::copy_options::recursive);
  write_text(tools / "generation/inputs/pnpm-lock.yaml", read_file(fixture_web_app() / "pnpm-lock.yaml"));
  stdfs::create_directory_symlink(real_toolchain().store, tools / "generation/store");
  auto toolchain = real_toolchain();
  toolchain.store = (tools / "generation/store").native();
  write_text(tools / "web-app-toolchain.json", module_web_app::write_build_toolchain(toolchain));
  return tools / "web-app-toolchain.json";
}

}  // namespace kavro::test
