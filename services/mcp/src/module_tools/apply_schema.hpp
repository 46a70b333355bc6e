#pragma once
// What apply_schema's caller reads back: the coded failure texts made out of
// the free-form texts of the pipeline, the schema-sync tool and the database,
// and the members a successful apply takes over from the pipeline's reports.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::module_tools {

inline constexpr std::string_view kUnpackedNotice =
    "Definitions outside any pack remain. Apply kept them. Use the pack tool's init or adopt action to put that "
    "work in a pack.";

// Never fails: every text becomes one "apply_schema: <code>: ..." text.
[[nodiscard]] std::string classify_apply_failure(std::string_view text);

// "apply_schema: " + a pipeline migration refusal ("schema_migration: ..."),
// else the fixed migration_failed text.
[[nodiscard]] std::string migration_failed_error(std::string_view text);

// The failure when the path names a directory whose bytes are not UTF-8.
[[nodiscard]] std::optional<std::string> schema_path_text(const std::filesystem::path& schema_dir);

// Appends the report's `removed` elements to the result's and copies its
// `stored_data` text over the result's.
void removed_objects_json(const nlohmann::json& report, nlohmann::json& result);

// Sets `unpacked_notice` when the report's `unpacked` is JSON true.
void add_unpacked_notice(const nlohmann::json& report, nlohmann::json& result);

}  // namespace kavro::module_tools
