#pragma once
// The database server release `kavro` is written for. The build takes it
// from deploy/surrealdb.version; KAVRO_SURREAL_VERSION (trimmed, when not
// blank) names another where a different server is installed.

#include <string>
#include <string_view>

namespace kavro::surreal {

inline constexpr std::string_view kSurrealVersionSetting = "KAVRO_SURREAL_VERSION";
inline constexpr std::string_view kSurrealVersionFile = "deploy/surrealdb.version";

// The version deploy/surrealdb.version held at build time.
[[nodiscard]] std::string_view built_in_surreal_version();

// The pinned version and where it came from, so a refusal names the place
// the person has to look at: the setting, or the file the build read.
struct SurrealPin {
  std::string version;
  std::string_view source;  // kSurrealVersionSetting or kSurrealVersionFile
};

// The setting when it is set and not blank, else the built-in version.
[[nodiscard]] SurrealPin surreal_pin();
[[nodiscard]] std::string pinned_surreal_version();

}  // namespace kavro::surreal
