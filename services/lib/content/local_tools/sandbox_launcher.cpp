/*
 * Finds the bubblewrap launcher, checks host paths before they are bound, and supplies the
 * arguments and limits that tool sandboxes have in common. A path must be absolute and of the
 * right kind before its links are resolved, and callers should use the returned path instead of
 * the one they passed in. File system errors become an empty result or false, not an exception.
 */
#include "local_tools/sandbox_launcher.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>

#include "config/unicode_env.hpp"
#include "module_web_app/sandbox.hpp"

namespace kavro::local_tools {
namespace {

std::optional<std::filesystem::path> canonical_tool_path(const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return canonical;
}

}  // namespace

bool is_host_file(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The size option applies to the next tmpfs only, so the two must stay together in this order.
void push_tool_scratch(proc::Command& command, std::string_view tmp_bytes) {
  module_web_app::push_sandbox_args(command, {"--size", tmp_bytes, "--tmpfs", "/tmp"});
  module_web_app::push_system_mounts(command, {.passwd = false, .read_only_root = true});
  module_web_app::push_sandbox_args(command,
                                    {"--chdir", "/tmp", "--setenv", "HOME", "/tmp", "--setenv", "LANG", "C.UTF-8"});
}

std::optional<std::filesystem::path> trusted_tool_file(const std::filesystem::path& path) {
  if (path.empty() || !path.native().starts_with('/') || !is_host_file(path)) return std::nullopt;
  return canonical_tool_path(path);
}

// An empty path fails the slash test, so it needs no check of its own.
std::optional<std::filesystem::path> trusted_tool_dir(const std::filesystem::path& path) {
  if (!path.native().starts_with('/') || !module_web_app::is_host_directory(path)) return std::nullopt;
  return canonical_tool_path(path);
}

std::optional<std::filesystem::path> find_bwrap_launcher() {
  // A set variable is final: a bad value yields nothing and PATH is not searched.
  if (auto set = config::unicode_env("BWRAP_BINARY")) return trusted_tool_file(std::filesystem::path(*set));
  const char* path_list = std::getenv("PATH");
  if (path_list == nullptr) return std::nullopt;
  std::string_view rest(path_list);
  while (true) {
    const auto colon = rest.find(':');
    // Without a colon this takes all that is left, so the last entry is still tried before the
    // loop ends. In "bin:/usr/bin" the relative "bin" is passed over, as an empty entry would be,
    // and /usr/bin/bwrap is tested.
    const auto entry = rest.substr(0, colon);
    if (entry.starts_with('/')) {
      const auto candidate = std::filesystem::path(entry) / "bwrap";
      // The first hit decides: a broken one is no reason to look further.
      if (is_host_file(candidate)) return canonical_tool_path(candidate);
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

proc::ChildLimits sandbox_resource_limits() { return proc::ChildLimits{kSandboxAddressSpace, true}; }

}  // namespace kavro::local_tools
