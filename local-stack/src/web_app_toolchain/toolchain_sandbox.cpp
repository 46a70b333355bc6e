/*
 * Assembles one bubblewrap command and runs it to fill the staging toolchain. The proc::Command is
 * the state handed along: build_preparer_command sets mounts, size bounds and environment,
 * append_preparer_script ends the launcher's options and adds the script, and
 * run_toolchain_preparer adds time and output bounds and turns the outcome into success or an
 * error. Arguments are only appended, so the steps must run in that order.
 */
#include "web_app_toolchain/toolchain_sandbox.hpp"

#include <cstdint>
#include <initializer_list>

#include <fmt/format.h>

#include "module_web_app/sandbox.hpp"
#include "proc/process_runner.hpp"
#include "text/utf8.hpp"
#include "web_app_toolchain/package_manager_selection.hpp"

namespace kavro::web_app_toolchain {
namespace {

// The registry without its trailing slashes: Corepack joins its own.
std::string registry_without_slash() {
  // An address ending in several slashes loses all of them; preparer_script puts a single one back
  // for pnpm's --registry option.
  std::string registry = module_web_app::npm_registry_endpoint();
  while (registry.ends_with('/')) registry.pop_back();
  return registry;
}

}  // namespace

proc::Command build_preparer_command(const std::filesystem::path& launcher, const std::filesystem::path& node,
                                     const std::filesystem::path& package_dir, const std::filesystem::path& staging,
                                     const std::filesystem::path& inputs) {
  proc::Command command;
  command.program = launcher.native();
  command.env.clear();
  module_web_app::push_sandbox_base_args(command, false);
  module_web_app::push_network_trust_mounts(command);
  // In bubblewrap --size applies to the --tmpfs that follows it, so each pair must stay together:
  // 1 GiB for /work, 256 MiB for /tmp and 16 MiB for /build-home.
  module_web_app::push_sandbox_args(
      command, {"--ro-bind",     node.native(), "/bin/node",      "--ro-bind",  package_dir.native(),
                "/bootstrap",    "--bind",      staging.native(), "/toolchain", "--ro-bind",
                inputs.native(), "/inputs",     "--size",         "1073741824", "--tmpfs",
                "/work",         "--size",      "268435456",      "--tmpfs",    "/tmp",
                "--size",        "16777216",    "--tmpfs",        "/build-home"});
  module_web_app::push_host_trust_settings(command, true);
  module_web_app::push_system_mounts(command, {});
  module_web_app::push_sandbox_args(
      command, {"--chdir", "/inputs", "--setenv", "PATH", "/bin:/usr/bin", "--setenv", "CI", "1", "--setenv",
                "COREPACK_HOME", "/toolchain/corepack", "--setenv", "COREPACK_DEFAULT_TO_LATEST", "0", "--setenv",
                "COREPACK_ENABLE_DOWNLOAD_PROMPT", "0", "--setenv", "COREPACK_NPM_REGISTRY"});
  // The value of the --setenv COREPACK_NPM_REGISTRY that ends the list above; an argument pushed
  // in between would be taken as the value instead.
  command.args.push_back(registry_without_slash());
  command.stdin_data = std::string(module_web_app::kSandboxPasswdLine);
  return command;
}

std::string preparer_script() {
  // Each && stops the script at the first failing step, whose status becomes the script's. The
  // inputs are copied because /inputs is mounted read-only, and the last step writes its record
  // below /toolchain because /work is a tmpfs that ends with the sandbox.
  return "/bin/node \"$1\" --version &&\n"
         "/bin/node -e 'const fs=require(\"node:fs\"); fs.cpSync(\"/inputs\",\"/work\",{recursive:true});' &&\n"
         "cd /work &&\n"
         "/bin/node \"$2\" fetch --ignore-scripts --ignore-pnpmfile --config.manage-package-manager-versions=false "
         "--store-dir /toolchain/store --registry=" +
         registry_without_slash() +
         "/ --reporter append-only &&\n"
         "/bin/node -e 'const fs=require(\"node:fs\"); fs.writeFileSync(\"/toolchain/fetch-cwd.json\", "
         "JSON.stringify({node_modules:fs.existsSync(\"/work/node_modules\"), "
         "virtualStore:fs.existsSync(\"/work/node_modules/.pnpm\")}))'";
}

void append_preparer_script(proc::Command& command, std::string_view sandbox_entry, std::string_view store_name) {
  // Launcher options have to be pushed before this "--". The shell takes the first word after the
  // script as $0, so the entry is $1 and the pnpm path $2; a store_name of "pnpm" gives
  // /toolchain/pnpm/bin/pnpm.cjs.
  module_web_app::push_sandbox_args(command, {"--", "/bin/sh", "-c"});
  command.args.push_back(preparer_script());
  command.args.emplace_back("prepare-web-app-toolchain");
  command.args.emplace_back(sandbox_entry);
  command.args.push_back(fmt::format("/toolchain/{}/bin/pnpm.cjs", store_name));
}

std::string preparer_failure_text(std::string err_tail, std::string out_tail) {
  // Each tail is decoded on its own, so a character cut at the start of one
  // does not swallow the line feed between them.
  const std::string kept =
      text::drop_control_characters(std::move(err_tail)) + "\n" + text::drop_control_characters(std::move(out_tail));
  // Two full tails with nothing dropped make 4096 + 1 + 4096 = 8193 bytes, one over the limit, so
  // even plain ASCII output can be cut.
  return std::string(text::cut_at_char_boundary(kept, kPreparerFailureTextBytes));
}

std::expected<void, error::ContextError> run_toolchain_preparer(proc::Command command) {
  command.timeout = kPreparerTimeLimit;
  command.out_limit = proc::StreamLimit{kPreparerTailBytes, proc::Overflow::kKeepTail};
  command.err_limit = proc::StreamLimit{kPreparerTailBytes, proc::Overflow::kKeepTail};
  auto run = proc::run(command);
  if (!run) {
    return std::unexpected(error::ContextError("start trusted Web App dependency preparation", {run.error().detail}));
  }
  if (run->success()) {
    // A launcher that took none of its password file never set the sandbox up.
    if (run->input_error) return std::unexpected(os_error(*run->input_error));
    return {};
  }
  return std::unexpected(error::ContextError(
      fmt::format("trusted Web App dependency preparation failed or exceeded {} seconds: {}",
                  kPreparerTimeLimit.count(), preparer_failure_text(std::move(run->err), std::move(run->out)))));
}

}  // namespace kavro::web_app_toolchain
