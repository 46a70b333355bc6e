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

// What stopped a walk, for the caller to word in its own message.
enum class WalkFailure {
  kOpen,     // the folder itself could not be listed
  kEntry,    // listing an entry failed (`where` is the folder)
  kNotUtf8,  // a name is not UTF-8 (`where` is the folder)
  kStatus,   // an entry's type could not be read
  kLink,     // an entry is a symbolic link
};
struct WalkError {
  WalkFailure what = WalkFailure::kOpen;
  std::filesystem::path where;
  std::error_code ec;
};

// The one walk of the guard: appends every .surql file below `directory`
// (extension exactly "surql"), depth first in directory order, unsorted.
// Symbolic links are never followed: a link anywhere below the folder, or an
// entry whose type cannot be read, stops the walk.
[[nodiscard]] std::expected<void, WalkError> walk_surql_files(const std::filesystem::path& directory,
                                                              std::vector<std::filesystem::path>& out);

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

// A plain halt naming `display` and the line when the source holds a '/'
// that the database may read as a regex or as a division with different
// results (first_unclear_slash): the guard reads a source the way the database
// does or refuses it, never guesses.
[[nodiscard]] GuardResult refuse_unclear_reading(std::string_view text, std::string_view display);

// The line (from 1) of byte `offset`: 1 plus the line feeds before it.
[[nodiscard]] std::size_t line_of(std::string_view text, std::size_t offset);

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
