/*
 * Describes the built-in tools as data: records with an input schema, their JSON form, and the
 * list of known names. Records built from an argument specification get their schema from
 * input_schema_for_args, while current_user takes the shared schema of an empty object. The list
 * of names is wider than the list of records: query and search_files, for example, have a name
 * here but no record.
 */
#include "tools/tool_record.hpp"

#include "tools/arg_schema.hpp"
#include "tools/file_tool_args.hpp"

namespace kavro::tools {

nlohmann::json to_json(const ToolRecord& record) {
  // input_schema is dereferenced unchecked, so each record must hold one. An absent description or
  // absent annotations leave their key out instead of writing null.
  nlohmann::json out{{"name", record.name}, {"inputSchema", *record.input_schema}};
  if (record.description) out["description"] = *record.description;
  if (record.annotations) {
    out["annotations"] = {{"readOnlyHint", record.annotations->read_only},
                          {"destructiveHint", record.annotations->destructive}};
  }
  return out;
}

ToolRecord record_for(std::string_view name, const RecordSpec& args) {
  return ToolRecord{name, std::nullopt, input_schema_for_args(args), std::nullopt};
}

const std::shared_ptr<const nlohmann::json>& empty_object_schema() {
  // Built once and handed out by reference; the const element type keeps one holder from changing
  // the schema for the others.
  static const auto schema =
      std::make_shared<const nlohmann::json>(nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}});
  return schema;
}

std::vector<ToolRecord> builtin_tool_records() {
  return {
      record_for("create_file", kCreateFileArgs),
      record_for("list_directory", kListRepoDirArgs),
      record_for("edit_file", kEditRepoFileArgs),
      record_for("outline_file", kOutlineRepoFileArgs),
      record_for("read_file_section", kReadRepoFileSectionArgs),
      record_for("search_file", kGrepRepoFileArgs),
      record_for("convert_file", kConvertFileArgs),
      record_for("links", kLinksArgs),
      record_for("count_file", kCountRepoFileArgs),
      record_for("move_file", kMoveRepoFileArgs),
      record_for("delete_file", kDeleteRepoFileArgs),
      record_for("delete_directory", kDeleteRepoDirectoryArgs),
      record_for("bootstrap_session", kBootstrapSessionArgs),
      ToolRecord{"current_user", std::nullopt, empty_object_schema(), std::nullopt},
  };
}

// builtin_tool_name resolves a handler through this list and keep_session_tools removes by it, so
// a built-in tool left out here is neither resolved there nor taken off a router.
const std::vector<std::string_view>& builtin_tool_names() {
  static const std::vector<std::string_view> names = {
      "edit_file",      "move_file",         "delete_file",    "delete_directory", "find_tools",
      "use_tool",       "create_file",       "convert_file",   "outline_file",     "read_file_section",
      "search_file",    "search_files",      "links",          "count_file",       "list_directory",
      "bootstrap_session", "create_module",  "delete_module",  "module_secrets",   "module_storage",
      "apply_schema",   "module_git",        "pack",           "ai_integration",   "query",
      "current_user",   "bot_ask",           "archive_bot",    "restore_bot",      "bot_mcp_save",
      "bot_mcp_list",   "bot_mcp_remove",    "bot_mcp_oauth_begin", "bot_mcp_oauth_finish"};
  return names;
}

}  // namespace kavro::tools
