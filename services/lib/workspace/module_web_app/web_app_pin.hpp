#pragma once
// A Web App pin: the module's hidden .kavro/web-app-pin.json names a git
// repository that needs no credentials and an exact commit, and the build
// uses that commit's files instead of the module's Web App folder. The pinned
// commit is cloned into a private temporary folder by a locked-down git (no
// hooks, no links, no configuration, no prompts) and read into memory under
// bounds.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "module_web_app/web_app_files.hpp"

namespace kavro::module_web_app {

struct PinFile {
  std::string repository;  // as written in the file
  std::string commit;      // 40 lower-case hex digits
};

inline constexpr std::uint64_t kMaxPinFileBytes = 65536;

// No pin when the file does not exist.
[[nodiscard]] std::expected<std::optional<PinFile>, std::string> read_web_app_pin(
    const std::filesystem::path& module_root);

// git with `args` in `cwd`, from the cleared environment of the hardened
// git (a private HOME, no system or user configuration, no prompt) plus the
// trust store settings; its standard output. Killed after 120 seconds.
[[nodiscard]] std::expected<std::string, std::string> run_pin_git(const std::filesystem::path& cwd,
                                                                  const std::vector<std::string>& args);

[[nodiscard]] std::expected<WebAppFiles, std::string> read_pinned_tree(const std::filesystem::path& checkout);

// The pinned commit's files. Blocks for as long as git runs.
[[nodiscard]] std::expected<WebAppFiles, std::string> fetch_pinned_web_app(const PinFile& pin);

}  // namespace kavro::module_web_app
