#pragma once
// Everything a pack under check touches in a module (its schema objects,
// tools, heartbeats, bots, screens, npm packages, hosts and API paths), and
// the rule that a pack brings no tool the module or another pack already has.

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pack/pack_manifest.hpp"
#include "pack/pack_touches.hpp"
#include "pack/schema_checks.hpp"

namespace kavro::pack {

// The manifest's declared touches with what the pack's files show, every
// list sorted by bytes without repeats. Errors: listing and read failures
// (the system's text), the pack bot readers' and clash texts.
[[nodiscard]] std::expected<Touches, std::string> compute_pack_touches(const std::filesystem::path& module_root,
                                                                       const std::filesystem::path& pack_folder,
                                                                       const Manifest& manifest,
                                                                       const std::vector<SchemaObject>& objects,
                                                                       const std::vector<PackSchemaFile>& schema_files);

// "pack tool {} already exists in this module" for the first of `tools` that
// the module's system/tools or another pack folder's tools already holds.
[[nodiscard]] std::expected<void, std::string> check_pack_tools_free(const std::filesystem::path& module_root,
                                                                     std::string_view pack_name,
                                                                     const std::vector<std::string>& tools);

// Adds the stems of the folder's Markdown declarations (readme left out);
// nothing when the folder is no directory; the system's text on a failure.
[[nodiscard]] std::optional<std::string> collect_tool_names(const std::filesystem::path& folder,
                                                            std::set<std::string>& names);

// The `run_as` value of a heartbeat file's front matter, "none" when absent.
[[nodiscard]] std::string heartbeat_run_as(std::string_view text);

}  // namespace kavro::pack
