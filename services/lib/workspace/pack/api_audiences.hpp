#pragma once
// Who may use a pack's APIs and tools: the checks a pack's `audience.json`
// and tool declarations pass before it enters a module, and the two run-time
// answers that fail closed to "admin": the audience of a pack API a request
// path names, and whether a caller who is not an administrator may use a
// pack tool.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pack/installed_packs.hpp"
#include "pack/pack_audience.hpp"
#include "pack/pack_touches.hpp"

namespace kavro::pack {

// The trimmed text when it is "admin" or "member", else "a pack audience is
// admin or member".
[[nodiscard]] std::expected<std::string, std::string> parse_pack_audience(std::string_view text);

// The rows of `<pack folder>/audience.json`; nothing when that is no regular
// file. Errors: the system's text, the reader's "… at line L column C".
[[nodiscard]] std::expected<std::optional<std::vector<ApiAudienceRow>>, std::string> read_api_audiences(
    const std::filesystem::path& pack_folder);

// Each row's audience valid, its path an API path of the bound prefix, not
// repeated and defined by an "api" object; rows for the declared prefix that
// the rewrite left alone pass. Errors: "a pack audience is admin or member",
// "a pack API path must start with /{}/ and name a next segment", "pack API {}
// is declared twice", "pack API {} is not defined", the reader's texts.
[[nodiscard]] std::expected<void, std::string> check_pack_apis(const std::filesystem::path& pack_folder,
                                                               std::string_view bound_prefix,
                                                               std::string_view declared_prefix,
                                                               const std::vector<SchemaObject>& objects);

// Every stated `audience` of the pack's tool declarations is valid (an empty
// one is not). Errors: "a pack audience is admin or member", the system's text.
[[nodiscard]] std::expected<void, std::string> check_pack_tool_audiences(const std::filesystem::path& pack_folder);

// The audience ("admin" or "member") of the installed pack API that
// `request_path` names, nothing when the path names no pack API. An override
// of kind "api" wins over the pack's row; a row that is not "member" once
// trimmed, an unlisted API and an unreadable pack folder are "admin". Errors:
// the listing's, the folder lookup's and the reader's texts.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> resolve_pack_api_route(
    const std::filesystem::path& module_root, std::string_view request_path);

// Whether a caller may use the tool `name` declared in `tool_dir` ("<…>/tools/"
// relative to the module root): administrators always, tools outside a pack
// folder always, a pack tool only when its pack is installed and the
// effective audience is "member".
[[nodiscard]] bool pack_tool_use_rule(const InstalledPacks& packs, std::string_view tool_dir, std::string_view name,
                                      std::string_view declared_audience, bool is_admin);

}  // namespace kavro::pack
