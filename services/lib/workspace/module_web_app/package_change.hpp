#pragma once
// Changing a Web App's packages: the named packages leave the dependency
// sections, the requested ones are added, and pnpm resolves the whole set
// into a new lock in lock-file-only mode inside the network sandbox, so
// nothing is installed and no package script runs. The two new files are
// returned, never written here; both are held to the package rules before
// and after the resolution.

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "module_web_app/toolchain.hpp"
#include "module_web_app/web_app_files.hpp"
#include "repo/repo_commit_error.hpp"

namespace kavro::module_web_app {

struct PackageChange {
  std::string package_json;
  std::string lock;
};

// Drops dependency names that are no package names and stores the manifest,
// indented by two blanks, as the map's package.json.
void sanitize_package_json(WebAppFiles& files, const nlohmann::json& manifest);

[[nodiscard]] std::string resolver_script(bool adds_packages);
[[nodiscard]] std::string removal_script(const std::vector<std::string>& names);
[[nodiscard]] std::string emit_script();

[[nodiscard]] std::expected<std::string, std::string> decode_resolver_file(const nlohmann::json& output,
                                                                           std::string_view member,
                                                                           std::uint64_t size_limit);
[[nodiscard]] std::expected<PackageChange, std::string> decode_resolver_output(std::string_view bytes,
                                                                               std::uint64_t size_limit);

[[nodiscard]] std::string packages_source_unavailable_error(const repo::RepoCommitError& error);
[[nodiscard]] std::expected<nlohmann::json, std::string> packages_package_json_error(std::string_view bytes);

[[nodiscard]] boost::asio::awaitable<std::expected<PackageChange, std::string>> resolve_package_change(
    BuildToolchain toolchain, WebAppFiles package_files, nlohmann::json manifest, std::vector<std::string> add,
    std::vector<std::string> remove, std::uint64_t size_limit);

}  // namespace kavro::module_web_app
