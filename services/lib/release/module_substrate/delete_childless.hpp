#pragma once
// What a deleted childless module leaves behind, removed once its registry
// row is retired: its row in the parent's own child list, its repository
// directory (only when it proves to be this child's), its web-app builds,
// its refresh record, its generation directory and its namespace. Every
// item is tried; each ends as one line in `cleaned` or `remaining`, and an
// item already gone gives no line, so a second run reports only what is left.

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/env_config.hpp"
#include "db/db_client.hpp"
#include "json/value.hpp"
#include "module/module_id.hpp"

namespace kavro::module_substrate {

struct DeleteChildlessInput {
  db::DbClient system;
  config::EnvConfig config;
  std::string stage;  // the database of module system connections
  module::ModuleId child;
  std::optional<std::string> key;
  module::ModuleId parent;
  std::string incarnation;  // may be empty
  std::filesystem::path module_root;
  std::filesystem::path generations_root;
  std::optional<std::filesystem::path> web_app_builds_root;
  bool adopt_unmarked = false;
};

struct CleanupLines {
  std::vector<std::string> cleaned;
  std::vector<std::string> remaining;
};

struct DeleteChildlessReceipt {
  std::string status;  // "deleted", "already_absent" or "incomplete_cleanup"
  std::string module;
  std::string child;
  std::optional<std::string> name;
  std::optional<std::string> key;
  CleanupLines lines;
};

inline constexpr std::string_view kDeleteRecovery =
    "Restoration requires an instance backup. This operation does not create a recycle bin.";

// Nothing at the path (links followed): no line. Removed: `line` in
// cleaned. Failed: "{line}:{os error}" in remaining. A link is removed
// itself, never followed. The lines reach the client in the receipt, so a
// line names a path of the module's files, never one of the machine.
void remove_file_recorded(const std::filesystem::path& path, std::string_view line, CleanupLines& lines);
void remove_tree_recorded(const std::filesystem::path& path, std::string_view line, CleanupLines& lines);

// Moves the directory to ".kavro-deleted-<child>" beside it and removes it
// from there, once its recorded identity proves it is this child's (or it
// records none and adoption is allowed, which stamps it first). Its lines
// name the paths from `module_dir`, the folder of the module whose files
// hold it.
void retire_child_repository(const std::filesystem::path& directory, const std::filesystem::path& module_dir,
                             const module::ModuleId& child, std::string_view incarnation, bool adopt_unmarked,
                             CleanupLines& lines);

// `path` as the module whose folder is `module_dir` names it: relative to
// that folder, or its last name when it lies elsewhere.
[[nodiscard]] std::string module_path_text(const std::filesystem::path& path, const std::filesystem::path& module_dir);

// Never fails; appends to `lines`.
[[nodiscard]] boost::asio::awaitable<void> delete_childless_module(DeleteChildlessInput input, CleanupLines& lines);

[[nodiscard]] json::Value delete_childless_receipt_json(const DeleteChildlessReceipt& receipt);

}  // namespace kavro::module_substrate
