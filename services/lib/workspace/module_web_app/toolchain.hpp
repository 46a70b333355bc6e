#pragma once
// The host's Web App toolchain record (node, pnpm, the offline store and the
// trusted bubblewrap launcher) and its failure record unavailable.json. Read
// afresh for every build; whatever is wrong becomes one text that names the
// host, not the module, as the cause.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kavro::module_web_app {

inline constexpr std::string_view kToolchainFormat = "kavro.web-app-toolchain/v1";
inline constexpr std::string_view kToolchainUnavailableFormat = "kavro.web-app-toolchain-unavailable/v1";
inline constexpr std::uint64_t kToolchainRecordLimit = 16384;
inline constexpr std::uint64_t kToolchainUnavailableLimit = 8192;

struct BuildToolchain {
  std::string format;
  std::string bwrap;
  std::string node;
  std::string pnpm_dir;
  std::string store;
};

struct ToolchainUnavailable {
  std::string format;
  std::string reason;
};

// Strict readers of the two records: an object with exactly their members,
// all strings; nothing when anything else.
[[nodiscard]] std::optional<BuildToolchain> parse_build_toolchain(std::string_view bytes);
[[nodiscard]] std::optional<ToolchainUnavailable> parse_toolchain_unavailable(std::string_view bytes);

// The record in the writer's member order, compact.
[[nodiscard]] std::string write_build_toolchain(const BuildToolchain& toolchain);

[[nodiscard]] std::string toolchain_unavailable_error(std::string_view reason, std::string_view web_app_path);

// The file's bytes when neither it nor a directory above it is a link, it
// is a regular file with one hard link, and it holds at most `limit` bytes.
[[nodiscard]] std::optional<std::string> read_bounded_artifact(const std::filesystem::path& path, std::uint64_t limit);

[[nodiscard]] std::expected<BuildToolchain, std::string> load_toolchain_record(const std::filesystem::path& path,
                                                                               std::string_view web_app_path);

// The record named by KAVRO_WEB_APP_TOOLCHAIN, for the tool `tool`.
[[nodiscard]] std::expected<BuildToolchain, std::string> load_web_app_toolchain(std::string_view tool);

}  // namespace kavro::module_web_app
