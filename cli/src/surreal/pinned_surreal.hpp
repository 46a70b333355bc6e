#pragma once
// Finding the pinned database server executable and proving its version by
// running it. An explicit SURREAL_BIN is honoured when asked, with what its
// version check found; every refusal ends with the command that fetches the
// pinned release.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::surreal {

// The vendor's release download address the fetch hint names.
inline constexpr std::string_view kSurrealDownloadSetting = "KAVRO_SURREAL_DOWNLOAD_BASE";
inline constexpr std::string_view kSurrealDownloadDefault = "https://download.surrealdb.com";

struct PinVerified {};
struct OverrideMismatch {
  std::string version_output;
};
struct OverrideUnverified {
  std::string failure;
};

struct PinnedSurreal {
  std::filesystem::path path;
  std::variant<PinVerified, OverrideMismatch, OverrideUnverified> outcome;
};

// ".kavro/bin/surreal-{pin}".
[[nodiscard]] std::string pinned_surreal_relative_path();
[[nodiscard]] std::string surreal_fetch_hint();

// The standard output of `{path} version`, or the failure text.
[[nodiscard]] std::expected<std::string, std::string> probe_surreal_version(const std::filesystem::path& path);
// The first word, cut before "+", without leading "v"s.
[[nodiscard]] std::string parse_surreal_version(std::string_view output);
// `path` when it reports the pin, else the refusal.
[[nodiscard]] std::expected<std::filesystem::path, std::string> check_surreal_pin(const std::filesystem::path& path);

[[nodiscard]] std::expected<PinnedSurreal, std::string> resolve_pinned_surreal(bool honor_override);

}  // namespace kavro::surreal
