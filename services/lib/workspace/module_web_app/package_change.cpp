/*
 * Turns a request to add and remove npm packages into a new package.json and pnpm-lock.yaml,
 * handed back to the caller as text. resolve_package_change cleans the manifest, checks and stages
 * the package files, then runs a single shell script in the network sandbox. That script is put
 * together from resolver_script, removal_script and emit_script, and the positional arguments of
 * the command must match the order it reads them in. The two files come back on stdout as base64
 * inside one JSON object, which decode_resolver_output unpacks under the size limit.
 */
#include "module_web_app/package_change.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "codec/base64.hpp"
#include "module_web_app/build_workspace.hpp"
#include "module_web_app/package_checks.hpp"
#include "module_web_app/package_fetch.hpp"
#include "module_web_app/sandbox.hpp"
#include "module_web_app/scratch_folder.hpp"

namespace kavro::module_web_app {
namespace {

namespace stdfs = std::filesystem;

}  // namespace

// A manifest that is no object is stored as it stands, and check_manifest refuses it afterwards.
// peerDependencies are not filtered here.
void sanitize_package_json(WebAppFiles& files, const nlohmann::json& manifest) {
  nlohmann::json clean = manifest;
  if (clean.is_object()) {
    for (const char* section : {"dependencies", "devDependencies", "optionalDependencies"}) {
      const auto found = clean.find(section);
      if (found == clean.end() || !found->is_object()) continue;
      for (auto it = found->begin(); it != found->end();) {
        // erase returns the element after the erased one, so the loop header must not advance the
        // iterator itself.
        it = is_valid_npm_package_spec(it.key(), false) ? std::next(it) : found->erase(it);
      }
    }
  }
  files.insert_or_assign("package.json", clean.dump(2));
}

// Run by sh -c with "web-app-packages" as $0, the removal code as $1, the emit code as $2 and the
// added specs behind them; shift 2 leaves just the specs in "$@". Removal runs before pnpm, so a
// package named in both lists ends up added. pnpm's output goes to stderr because stdout must hold
// nothing but the JSON of emit_script.
std::string resolver_script(bool adds_packages) {
  const std::string resolve =
      adds_packages
          ? "/bin/node /pnpm/bin/pnpm.cjs add --lockfile-only " + package_flags() + " --store-dir /tmp/store \"$@\" >&2"
          : "/bin/node /pnpm/bin/pnpm.cjs install --lockfile-only " + package_flags() + " --store-dir /tmp/store >&2";
  return inputs_copy_command() + " && removal=\"$1\" && emit=\"$2\" && shift 2 && /bin/node -e \"$removal\" && " +
         resolve + " && /bin/node -e \"$emit\"";
}

// For the name left-pad the loop becomes for(const n of ["left-pad"]). An empty list gives [], and
// package.json is then merely written again with two-blank indentation.
std::string removal_script(const std::vector<std::string>& names) {
  // The names travel as one JSON array literal: JSON text is a valid
  // JavaScript expression, so no name can break out of it.
  const std::string list = nlohmann::json(names).dump(-1, ' ', true);
  return "const fs=require('fs');const p=JSON.parse(fs.readFileSync('/work/package.json','utf8'));for(const n of " +
         list +
         "){for(const s of ['dependencies','devDependencies','optionalDependencies']){if(p[s]&&typeof "
         "p[s]==='object')delete p[s][n];}}fs.writeFileSync('/work/package.json',JSON.stringify(p,null,2)+'\\n');";
}

std::string emit_script() {
  return "const fs=require('fs');process.stdout.write(JSON.stringify({package:fs.readFileSync('/work/"
         "package.json').toString('base64'),lock:fs.readFileSync('/work/pnpm-lock.yaml').toString('base64')}));";
}

// The limit counts decoded bytes and is inclusive: with a limit of 1000, a file of 1000 bytes
// passes and one of 1001 is refused. An empty file counts as unusable.
std::expected<std::string, std::string> decode_resolver_file(const nlohmann::json& output, std::string_view member,
                                                             std::uint64_t size_limit) {
  const std::string unusable = fmt::format("resolver returned an unusable {}", member);
  if (!output.is_object()) return std::unexpected(unusable);
  const auto found = output.find(member);
  if (found == output.end() || !found->is_string()) return std::unexpected(unusable);
  auto bytes = codec::base64_decode(found->get_ref<const std::string&>());
  if (!bytes || bytes->empty()) return std::unexpected(unusable);
  if (bytes->size() > size_limit) {
    return std::unexpected(fmt::format(
        "generated {} exceeds Settings → Files → Text edit ({} bytes); raise that setting before retrying. Nothing "
        "was written.",
        member == "package" ? "package.json" : "pnpm-lock.yaml", size_limit));
  }
  return std::move(*bytes);
}

std::expected<PackageChange, std::string> decode_resolver_output(std::string_view bytes, std::uint64_t size_limit) {
  const auto output = nlohmann::json::parse(bytes, nullptr, false);
  if (output.is_discarded()) return std::unexpected(std::string("resolver returned no package list"));
  auto package_json = decode_resolver_file(output, "package", size_limit);
  if (!package_json) return std::unexpected(package_json.error());
  auto lock = decode_resolver_file(output, "lock", size_limit);
  if (!lock) return std::unexpected(lock.error());
  return PackageChange{std::move(*package_json), std::move(*lock)};
}

std::string packages_source_unavailable_error(const repo::RepoCommitError& error) {
  return fmt::format("web_app_packages: source_unavailable: {}", error.text());
}

// On success this returns the parsed document. It accepts JSON of any type; that the manifest is
// an object is checked later, by check_manifest.
std::expected<nlohmann::json, std::string> packages_package_json_error(std::string_view bytes) {
  auto parsed = nlohmann::json::parse(bytes, nullptr, false);
  if (parsed.is_discarded()) {
    return std::unexpected(std::string("web_app_packages: system/web-app/package.json is not valid JSON"));
  }
  return parsed;
}

// The parameters are taken by value so that the coroutine frame owns them across the co_await.
boost::asio::awaitable<std::expected<PackageChange, std::string>> resolve_package_change(
    BuildToolchain toolchain, WebAppFiles package_files, nlohmann::json manifest, std::vector<std::string> add,
    std::vector<std::string> remove, std::uint64_t size_limit) {
  sanitize_package_json(package_files, manifest);
  if (auto checked = check_package_files(package_files); !checked) {
    co_return std::unexpected(checked.error() + " Nothing was fetched.");
  }
  std::error_code ec;
  const auto tmp = stdfs::temp_directory_path(ec);
  auto made = ec ? std::nullopt : ScratchFolder::create(tmp, "kavro-web-app-packages-");
  if (!made) co_return std::unexpected(std::string("cannot create a private workspace"));
  const ScratchFolder workspace(std::move(*made));
  if (auto staged = stage_file_map(workspace.path() / "inputs", package_files); !staged) {
    co_return std::unexpected(staged.error());
  }
  // No store is handed to the sandbox: resolver_script points pnpm at /tmp/store instead.
  auto command = network_sandbox_command(toolchain, workspace.path() / "inputs", std::nullopt);
  if (!command) co_return std::unexpected(command.error());
  command->args.insert(command->args.end(), {"--", "/bin/sh", "-c", resolver_script(!add.empty()), "web-app-packages",
                                             removal_script(remove), emit_script()});
  // Each spec is an argument of its own, so the shell passes it on without parsing its text.
  command->args.insert(command->args.end(), add.begin(), add.end());
  auto resolved = co_await run_package_sandbox(std::move(*command), package_sandbox_timeout());
  if (!resolved) {
    co_return std::unexpected("resolve_failed: npm could not resolve that change; nothing was written.\n" +
                              resolved.error());
  }
  auto change = decode_resolver_output(*resolved, size_limit);
  if (!change) co_return std::unexpected(change.error());
  // Resolution can bring in lock entries the first check never saw, so the new pair has to pass
  // the same rules before it is returned.
  const WebAppFiles result{{"package.json", change->package_json}, {"pnpm-lock.yaml", change->lock}};
  if (auto checked = check_package_files(result); !checked) {
    co_return std::unexpected(checked.error() + " Nothing was written.");
  }
  co_return std::move(*change);
}

}  // namespace kavro::module_web_app
