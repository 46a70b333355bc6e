/*
 * Builds the records of the built-in tools and writes a record as the JSON a client reads.
 * record_for supplies name and schema, described adds a description and annotations on top, and
 * use_tool_record then swaps in a stricter schema. Records are passed by value, but their schemas
 * are shared through pointers to const, so a copy is cheap and nobody can alter a schema for the
 * others. Names and descriptions are views, so the text behind them must live as long as the
 * program, as the literals here do.
 */
#include "tool_kit/tool_record.hpp"

#include <nlohmann/json.hpp>

#include "tool_kit/ai_integration_args.hpp"
#include "tool_kit/arg_schema.hpp"
#include "tool_kit/bot_args.hpp"
#include "tool_kit/bot_mcp_args.hpp"
#include "tool_kit/catalogue_args.hpp"
#include "tool_kit/file_tool_args.hpp"
#include "tool_kit/module_admin_args.hpp"
#include "tool_kit/module_git_args.hpp"
#include "tool_kit/pack_args.hpp"
#include "tool_kit/schema_query_args.hpp"
#include "tool_kit/search_files_args.hpp"

namespace kavro::tool_kit {
namespace {

// The pieces of this literal are joined with nothing between them, so each piece but the last
// needs its own closing space.
constexpr std::string_view kFindToolsDescription =
    "Search this caller's reachable tools. Omit kind, or pass kind=tool; kind=technique is retired and refused. Each "
    "tool is returned once. Each row is a name and one line; include_schema "
    "adds the argument schema; include_detail adds the full text. Optional query, limit, module, modules, and "
    "cascade. A query that matches nothing returns a miss, not an empty array. Names are hints; use_tool rechecks the "
    "tool file. Before an effect, fetch the operating discipline with bootstrap_session.";

// The text calls module required, and so does the schema from use_tool_record, although the
// arguments reader accepts a call without it. Keep text and schema in step.
constexpr std::string_view kUseToolDescription =
    "Call one local tool returned by find_tools. Required: tool (exact name) and module (the publishing module ID, or "
    "a child key/path relative to this connection's module, such as support or support/desk). find_tools returns "
    "canonical module IDs. All targets still require admission. Optional args object. handler builtin_<compiled> "
    "uses that native adapter. Any other snake_case handler calls fn::<handler>($args) after apply_schema. Writing "
    "the file does not create the function. The dispatcher cannot call find_tools or use_tool. Before an effect, "
    "fetch the operating discipline with bootstrap_session.";

// The 8000 is written out here and does not follow kToolResultCharCap; a change of the cap needs a
// change of this text as well.
constexpr std::string_view kQueryDescription =
    "SurrealQL on one exact admitted module. Not read-only. Required module and sql. USE and schema "
    "DEFINE/REMOVE/ALTER/REBUILD are refused. An administrator INFO FOR DB lists definitions and leaves each table's "
    "fields, indexes, and events to INFO FOR TABLE with one name. Empty result arrays do not confirm effects. Add "
    "TIMEOUT on long statements when the grammar allows it. Before an effect, fetch the operating discipline with "
    "bootstrap_session. Check one directory with RETURN fn::repo_node_scope_changes(dir, NONE): dir is a repo_node "
    "key (empty string is the repository root, other keys end in /), the snapshot is at most 50 name-sorted visible "
    "rows and is not filtered by since, a 51st probe or visible row sets the matching complete flag false, and a "
    "tool result cut off at 8000 characters is not a complete baseline.";

// A session tool's record: what a client reads about it.
ToolRecord described(std::string_view name, const RecordSpec& args, std::string_view description,
                     ToolAnnotations annotations) {
  // Name and schema come from record_for; only the two optional members are filled here. The
  // description is kept as a view, not copied.
  auto r = record_for(name, args);
  r.description = description;
  r.annotations = annotations;
  return r;
}

// use_tool's record: its reader lets a call without a module through, so
// that the refusal can say what to pass, but no such call ever runs; the
// schema a client reads names the module as required.
ToolRecord use_tool_record() {
  // Built on the first call and kept, so later records point at the same schema.
  static const auto schema = [] {
    // The dereference copies the shared schema. The edits below touch this copy alone and leave
    // what input_schema_for_args returns as it was.
    auto s = *input_schema_for_args(kUseToolArgs);
    // A reference into the copy, so the two edits through it change `s` itself.
    auto& module = s["properties"]["module"];
    // A default would tell the client that the member may be left out, against the "required"
    // entry added below.
    module.erase("default");
    // Overwrites whatever type the generated schema gave for the optional argument, leaving a
    // plain string.
    module["type"] = "string";
    // push_back turns a null into an array, so this works even if the generated schema had no
    // "required" list.
    s["required"].push_back("module");
    return std::make_shared<const nlohmann::json>(std::move(s));
  }();
  auto r = described("use_tool", kUseToolArgs, kUseToolDescription, {.read_only = false, .destructive = true});
  // described has already set the generated schema, so this assignment must come after it.
  r.input_schema = schema;
  return r;
}

}  // namespace

// input_schema is dereferenced without a test, so a record must hold one. A record straight from
// record_for yields just "name" and "inputSchema"; the find_tools record also yields "description"
// and "annotations".
nlohmann::json to_json(const ToolRecord& record) {
  nlohmann::json out{{"name", record.name}, {"inputSchema", *record.input_schema}};
  if (record.description) out["description"] = *record.description;
  if (record.annotations) {
    // The two hints are written together, so a false one appears as false and is not left out.
    out["annotations"] = {{"readOnlyHint", record.annotations->read_only},
                          {"destructiveHint", record.annotations->destructive}};
  }
  return out;
}

// The two nullopts are the description and the annotations; to_json omits both. A session tool
// goes through described instead.
ToolRecord record_for(std::string_view name, const RecordSpec& args) {
  return ToolRecord{name, std::nullopt, input_schema_for_args(args), std::nullopt};
}

const std::shared_ptr<const nlohmann::json>& empty_object_schema() {
  // json::object() is needed for "properties": bare braces would make a JSON null, not an empty
  // object.
  static const auto schema = std::make_shared<const nlohmann::json>(
      nlohmann::json{{"type", "object"}, {"properties", nlohmann::json::object()}});
  return schema;
}

// Each call makes a new vector, though the schemas in it stay shared; builtin_record in the tool
// router keeps one such vector for its lookups. The order differs from that of builtin_tool_names
// (module_secrets is first here, edit_file there), so match the two by name and never by index. A
// new tool needs an entry in both.
std::vector<ToolRecord> builtin_tool_records() {
  return {
      record_for("module_secrets", kModuleSecretsArgs),
      record_for("module_storage", kModuleStorageArgs),
      record_for("apply_schema", kApplySchemaArgs),
      record_for("module_git", kModuleGitArgs),
      record_for("pack", kPackArgs),
      record_for("ai_integration", kAiIntegrationArgs),
      described("find_tools", kFindToolsArgs, kFindToolsDescription, {.read_only = true, .destructive = false}),
      use_tool_record(),
      record_for("create_file", kCreateFileArgs),
      record_for("list_directory", kListRepoDirArgs),
      record_for("edit_file", kEditRepoFileArgs),
      record_for("outline_file", kOutlineRepoFileArgs),
      record_for("read_file_section", kReadRepoFileSectionArgs),
      record_for("search_file", kGrepRepoFileArgs),
      record_for("search_files", kSearchFilesArgs),
      record_for("convert_file", kConvertFileArgs),
      record_for("links", kLinksArgs),
      record_for("count_file", kCountRepoFileArgs),
      record_for("move_file", kMoveRepoFileArgs),
      record_for("delete_file", kDeleteRepoFileArgs),
      record_for("delete_directory", kDeleteRepoDirectoryArgs),
      record_for("bootstrap_session", kBootstrapSessionArgs),
      record_for("create_module", kCreateModuleArgs),
      record_for("delete_module", kDeleteModuleArgs),
      described("query", kSqlArgs, kQueryDescription, {.read_only = false, .destructive = true}),
      ToolRecord{"current_user", std::nullopt, empty_object_schema(), std::nullopt},
      record_for("bot_ask", kBotAskArgs),
      record_for("archive_bot", kArchiveBotArgs),
      record_for("bot_mcp_save", tool_kit::kBotMcpSaveArgs),
      record_for("bot_mcp_list", kBotMcpBotArgs),
      record_for("bot_mcp_remove", kBotMcpNamedArgs),
      record_for("bot_mcp_oauth_begin", tool_kit::kBotMcpOAuthBeginArgs),
      record_for("bot_mcp_oauth_finish", tool_kit::kBotMcpOAuthFinishArgs),
      record_for("restore_bot", kRestoreBotArgs),
  };
}

// keep_session_tools walks this list to decide what to remove, so a built-in tool left out of it
// would stay in a session's router if it had a route there.
const std::vector<std::string_view>& builtin_tool_names() {
  static const std::vector<std::string_view> names = {"edit_file",
                                                      "move_file",
                                                      "delete_file",
                                                      "delete_directory",
                                                      "find_tools",
                                                      "use_tool",
                                                      "create_file",
                                                      "convert_file",
                                                      "outline_file",
                                                      "read_file_section",
                                                      "search_file",
                                                      "search_files",
                                                      "links",
                                                      "count_file",
                                                      "list_directory",
                                                      "bootstrap_session",
                                                      "create_module",
                                                      "delete_module",
                                                      "module_secrets",
                                                      "module_storage",
                                                      "apply_schema",
                                                      "module_git",
                                                      "pack",
                                                      "ai_integration",
                                                      "query",
                                                      "current_user",
                                                      "bot_ask",
                                                      "archive_bot",
                                                      "restore_bot",
                                                      "bot_mcp_save",
                                                      "bot_mcp_list",
                                                      "bot_mcp_remove",
                                                      "bot_mcp_oauth_begin",
                                                      "bot_mcp_oauth_finish"};
  return names;
}

}  // namespace kavro::tool_kit
