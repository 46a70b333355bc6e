#pragma once
// A pack folder's manifest held to the naming and version rules every other
// pack step relies on, and the version syntax and requirement forms.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pack/pack_manifest.hpp"

namespace kavro::pack {

struct PackVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  friend auto operator<=>(const PackVersion&, const PackVersion&) = default;
};

// "major.minor.patch", no leading zeros, each fitting 64 bits, nothing more.
// Error: "a pack version is major.minor.patch with no prerelease or build".
[[nodiscard]] std::expected<PackVersion, std::string> parse_pack_version(std::string_view text);

// Nothing when `text` is a pack version, else parse_pack_version's error.
[[nodiscard]] std::optional<std::string> validate_pack_version(std::string_view text);

// Whether `version` meets "*", ">=X.Y.Z" or "=X.Y.Z". Errors: the version's
// own, or "a pack dependency version is *, >=X.Y.Z, or =X.Y.Z".
[[nodiscard]] std::expected<bool, std::string> pack_version_satisfies(std::string_view requirement,
                                                                      std::string_view version);

// `<folder>/pack.json` (a link followed) read and checked. Errors: "a pack
// repository needs pack.json at its root"; "pack.json is not a pack
// manifest: <reader text>"; "a pack id, name, and prefix are lowercase words
// starting with a letter"; "this pack loader accepts kavro compatibility *";
// the version's error; "a pack dependency id is a lowercase word starting
// with a letter"; the requirement's error.
[[nodiscard]] std::expected<Manifest, std::string> parse_pack_manifest(const std::filesystem::path& folder);

// Nothing when every dependency of `manifest` is met by the module's
// installed packs (list_installed_packs, legacy books rewritten). A
// dependency on `replaced_id` (the pack being replaced; empty matches none)
// is measured against the manifest's own version. Errors: the listing's
// text, "a pack dependency id is a lowercase word starting with a letter",
// "pack <id> is not installed; this loader does not fetch dependencies",
// "installed pack <id> is version <v>, which does not satisfy <req>", or the
// requirement's error.
[[nodiscard]] std::expected<void, std::string> check_pack_dependencies(const std::filesystem::path& module_root,
                                                                       const Manifest& manifest,
                                                                       std::string_view replaced_id = {});

// Whether `name` is `prefix`, two underscores and a rest of 1 to 64 bytes: a
// letter a-z, then letters, digits or underscores.
[[nodiscard]] bool is_prefixed_schema_name(std::string_view prefix, std::string_view name);

// Whether an API path of 1 to 200 bytes is "/<prefix>" followed by one or more
// segments of 1 to 64 bytes, each a letter a-z then letters, digits, '_' or '-'.
[[nodiscard]] bool is_pack_api_path(std::string_view prefix, std::string_view path);

// The manifest's id when the pack in `folder` keeps its screens in a
// repository of their own (a `web.frontend`), nothing when it does not, or
// parse_pack_manifest's error.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> find_separate_screen_repository(
    const std::filesystem::path& folder);

}  // namespace kavro::pack
