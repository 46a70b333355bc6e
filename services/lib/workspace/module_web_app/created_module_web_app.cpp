/*
 * Turns a Web App source folder into a list of dist/ files through a chain of steps, each needing
 * what the one before gave. The package files read from the source go to the package fetch, and
 * the store it returns is written into the toolchain record before the sandboxed build gets that
 * record. One generation name goes to both the build and the admission check, which must agree on
 * it. The first failure ends the coroutine with its text.
 */
#include "module_web_app/created_module_web_app.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "crypto/random_uuid.hpp"
#include "module_web_app/build_workspace.hpp"
#include "module_web_app/package_checks.hpp"
#include "module_web_app/package_fetch.hpp"
#include "module_web_app/sandbox_build.hpp"
#include "module_web_app/toolchain.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

std::string package_step_failed(std::string_view detail) {
  return fmt::format("create_module: selected Web App package step failed: {}. The standard app was not installed",
                     detail);
}
// Used when the fetch or the build reports a kind other than kFailed, so that trouble on the host
// is not blamed on the selected source.
std::string toolchain_unavailable(std::string_view detail) {
  return fmt::format("create_module: Web App toolchain unavailable: {}. The selected source was not installed as Core",
                     detail);
}
std::string build_failed(std::string_view detail) {
  return fmt::format("create_module: selected Web App failed to build: {}. The standard app was not installed", detail);
}

// Errors start with `name` instead of `path`, which keeps the host's folder out of the message.
std::expected<std::string, std::string> read_whole(const stdfs::path& path, std::string_view name) {
  std::ifstream in(path, std::ios::binary);
  if (!in)
    return std::unexpected(fmt::format("{}: {}", name, std::error_code(errno, std::generic_category()).message()));
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    return std::unexpected(fmt::format("{}: {}", name, std::error_code(errno, std::generic_category()).message()));
  }
  return bytes;
}

}  // namespace

std::expected<BuiltFiles, std::string> place_under_dist(const WebAppFiles& output) {
  BuiltFiles out;
  // Serves as a set of the targets already taken; the values stay empty, so no file content is
  // copied for the check.
  WebAppFiles seen;
  for (const auto& [path, bytes] : output) {
    std::string target = path.starts_with("dist/") ? path : fmt::format("dist/{}", path);
    if (!seen.emplace(target, std::string()).second) {
      return std::unexpected(fmt::format("build output names {} twice", target));
    }
    out.emplace_back(std::move(target), bytes);
  }
  return out;
}

std::string new_generation_name() {
  const std::string hex = crypto::random_uuid_v4_hex();
  // Cuts the 32 hex digits at 8, 12, 16 and 20 into groups of 8, 4, 4, 4 and 12; with four hyphens
  // that makes 36 characters.
  return fmt::format("{}-{}-{}-{}-{}", hex.substr(0, 8), hex.substr(8, 4), hex.substr(12, 4), hex.substr(16, 4),
                     hex.substr(20));
}

std::expected<WebAppFiles, std::string> read_source_package_files(const stdfs::path& web_app) {
  WebAppFiles files;
  for (const char* name : {"package.json", "pnpm-lock.yaml", "pnpm-workspace.yaml"}) {
    std::error_code ec;
    const auto st = stdfs::symlink_status(web_app / name, ec);
    // Comes before the test of `ec`, because a missing file may set `ec` as well; in the other
    // order an absent optional file would fail the whole read.
    if (st.type() == stdfs::file_type::not_found) continue;
    if (ec) return std::unexpected(fmt::format("{}: {}", name, ec.message()));
    if (stdfs::is_symlink(st)) return std::unexpected(fmt::format("{} cannot be a symlink", name));
    if (!stdfs::is_regular_file(st)) return std::unexpected(fmt::format("{} is not a file", name));
    auto bytes = read_whole(web_app / name, name);
    if (!bytes) return std::unexpected(bytes.error());
    files.emplace(name, std::move(*bytes));
  }
  std::error_code ec;
  const auto patches = stdfs::symlink_status(web_app / "patches", ec);
  // No patches folder is a normal case: the result is whatever was found above, possibly an empty
  // map.
  if (patches.type() == stdfs::file_type::not_found) return files;
  if (ec) return std::unexpected("patches: " + ec.message());
  if (stdfs::is_symlink(patches)) return std::unexpected(std::string("patches cannot be a symlink"));
  if (!stdfs::is_directory(patches)) return std::unexpected(std::string("patches is not a directory"));
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  if (auto collected = collect_patch_files(web_app, web_app / "patches", files, count, bytes); !collected) {
    return std::unexpected(collected.error());
  }
  return files;
}

boost::asio::awaitable<std::expected<BuiltFiles, std::string>> prepare_created_module_web_app(stdfs::path web_app) {
  const char* toolchain_path = std::getenv("KAVRO_WEB_APP_TOOLCHAIN");
  if (toolchain_path == nullptr) {
    co_return std::unexpected(std::string(
        "create_module: this host has no Web App toolchain; the selected source was not installed as Core"));
  }
  auto toolchain = load_toolchain_record(toolchain_path, "/");
  if (!toolchain) co_return std::unexpected(toolchain.error());
  const char* builds = std::getenv("KAVRO_WEB_APP_BUILDS");
  if (builds == nullptr) {
    co_return std::unexpected(std::string(
        "create_module: this host has no Web App package store; the selected source was not installed as Core"));
  }
  {
    auto package_files = read_source_package_files(web_app);
    if (!package_files) co_return std::unexpected(package_step_failed(package_files.error()));
    const stdfs::path builds_dir(builds);
    auto store = co_await fetch_package_store(builds_dir, *toolchain, std::move(*package_files));
    if (!store) {
      co_return std::unexpected(store.error().kind == PackageFetchError::Kind::kFailed
                                    ? package_step_failed(store.error().text)
                                    : toolchain_unavailable(store.error().text));
    }
    // Has to happen before the build, which gets the store only through the toolchain record.
    toolchain->store = store->native();
  }
  const std::string generation = new_generation_name();
  auto output =
      co_await run_sandboxed_build(web_app, generation, *toolchain, kCreatedBuildMaxFiles, kCreatedBuildMaxBytes);
  if (!output) {
    co_return std::unexpected(output.error().kind == SandboxBuildError::Kind::kFailed
                                  ? build_failed(output.error().text)
                                  : toolchain_unavailable(output.error().text));
  }
  // The same admission as every other build: reserved host paths, the
  // document and the versioned assets.
  if (auto admitted = check_build_output(*output, generation); !admitted) {
    std::string_view detail(admitted.error());
    // The prefix is 15 characters long. It names another operation, and build_failed puts
    // "create_module: " in front, so it is taken off to leave one.
    if (detail.starts_with("build_web_app: ")) detail.remove_prefix(15);
    co_return std::unexpected(build_failed(detail));
  }
  // Runs after the admission check, which has to see the paths as the build wrote them: with
  // "dist/" in front, a path under "__web_app/" would no longer begin with the versioned asset
  // prefix.
  auto files = place_under_dist(*output);
  if (!files) co_return std::unexpected(build_failed(files.error()));
  co_return std::move(*files);
}

}  // namespace kavro::module_web_app
