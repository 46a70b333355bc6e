#pragma once
// Finding the .surql sources of a schema folder, and the pieces every check
// shares around it: path order, display paths, the read halt and the reader
// of environment switches.
//
// The walk never follows symbolic links: module trees come from outside
// repositories, and a link (to ".", to a file outside the module) under a
// schema folder halts the walk instead of being followed.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "schema_guard/halt.hpp"
#include "schema_guard/io_error.hpp"

namespace kavro::schema_guard {

// Appends every .surql file below `directory` (extension exactly "surql"),
// in directory order, unsorted. Plain halts: the folder or an entry cannot be
// read, a name is not UTF-8, or an entry below the folder is a symbolic link.
[[nodiscard]] GuardResult collect_surql_files(const std::filesystem::path& directory,
                                              std::vector<std::filesystem::path>& out);

// Sorts paths component by component, each component by its bytes; a path
// that is a prefix of another comes first.
void sort_path_order(std::vector<std::filesystem::path>& paths);
[[nodiscard]] bool path_order_less(const std::filesystem::path& a, const std::filesystem::path& b);

// `path` relative to `directory` with forward slashes, or the whole path when
// it does not lie under it.
[[nodiscard]] std::string relative_display(const std::filesystem::path& path, const std::filesystem::path& directory);

// "schema apply: could not read {path} ({error}). Apply stopped before the static checks."
[[nodiscard]] Halt read_source_halt(const std::filesystem::path& path, const IoError& error);

// True when the variable is set to something other than blank, "0" or "false"
// (any case). Read anew at every call.
[[nodiscard]] bool env_flag_is_set(const char* name);

// The folder that holds `dir` (database/ for database/schema), ignoring a
// trailing slash; none when the path has no parent.
[[nodiscard]] std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& dir);

// A plain halt when `folder` (the seed or admin folder beside the schema
// folder) is itself a symbolic link; module trees come from outside
// repositories, so such a link could lead the walk anywhere.
[[nodiscard]] GuardResult refuse_linked_folder(const std::filesystem::path& folder);

// True for the ordinary extension "surql" (lower case); a name that starts
// with its only '.' has none.
[[nodiscard]] bool has_surql_extension(const std::filesystem::path& path);

}  // namespace kavro::schema_guard
