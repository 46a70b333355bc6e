#pragma once
// Builds the root release's Web App from the exact commit the release was
// made from: the commit's Web App folder is exported into a fresh workspace,
// the trusted toolchain is prepared, and the isolated offline build runs on a
// `web-app-compiler` thread of its own; its files become outputs below dist/.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "deployment/module_manifest.hpp"
#include "deployment/release_descriptor.hpp"
#include "error/context_error.hpp"
#include "module_web_app/toolchain.hpp"
#include "module_web_app/web_app_files.hpp"

namespace kavro::web_app_toolchain {

struct WebAppBuildRequest {
  std::filesystem::path repository_root;  // the engine source checkout
  std::filesystem::path web_app_source;   // a folder below repository_root
  std::string expected_identity;
};

// The isolated build's output frame limits the source materializer passes.
inline constexpr std::uint64_t kRootWebAppMaxFiles = 4096;
inline constexpr std::uint64_t kRootWebAppMaxBytes = 67108864;

// The outputs of the build of `manifest`'s source, "dist/..." paths in path
// order, one of them "dist/index.html". `toolchain_root` is a private folder
// of this user (the placement's build-toolchain); the toolchain root setting
// names another. Blocks the calling thread for the whole build.
[[nodiscard]] std::expected<std::vector<deployment::PayloadFile>, error::ContextError> build_root_web_app(
    const WebAppBuildRequest& request, const deployment::ModuleManifest& manifest, std::uint64_t max_files,
    std::uint64_t max_bytes, const std::filesystem::path& toolchain_root);

// The isolated build on a new `web-app-compiler` thread with a private
// single-threaded runtime; the caller blocks until it ends.
[[nodiscard]] std::expected<module_web_app::WebAppFiles, error::ContextError> run_web_app_compiler(
    const std::filesystem::path& workspace, std::string generation, const module_web_app::BuildToolchain& toolchain,
    std::uint64_t max_files, std::uint64_t max_bytes);

// Every path below dist/ (not prefixed twice); "web app build missing
// dist/index.html" without one.
[[nodiscard]] std::expected<std::vector<deployment::PayloadFile>, error::ContextError> collect_web_app_outputs(
    module_web_app::WebAppFiles files);

// Nanoseconds since the Unix epoch on the realtime clock, "0" before it.
[[nodiscard]] std::string generation_stamp();

}  // namespace kavro::web_app_toolchain
