#pragma once
// One row per file tool: its name, the reader of its argument record, its
// body and the record written as audit inputs (every field, null when
// absent). The direct handler table and the in-process routes both read it.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>  // complete type: an inline function reads a json value

#include "file_tools/delete_directory.hpp"
#include "file_tools/file_change_bodies.hpp"
#include "file_tools/links.hpp"
#include "file_tools/list_directory.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::file_tools::detail {

using nlohmann::json;

template <class T>
inline json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

// Per tool: its name, reader, body and audit inputs (every field of the
// record, null when absent; the map keeps the keys sorted).
template <class Args>
struct FileTool;

template <>
struct FileTool<tool_kit::CreateFileArgs> {
  static constexpr std::string_view kName = "create_file";
  static constexpr auto read = tool_kit::deserialize_create_file_args;
  static constexpr auto body = create_file_body;
  static json inputs(const tool_kit::CreateFileArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"body", a.body}};
  }
};

template <>
struct FileTool<tool_kit::ListRepoDirArgs> {
  static constexpr std::string_view kName = "list_directory";
  static constexpr auto read = tool_kit::deserialize_list_repo_dir_args;
  static constexpr auto body = list_directory_body;
  static json inputs(const tool_kit::ListRepoDirArgs& a) {
    return json{{"module", a.module},
                {"path", optional_json(a.path)},
                {"depth", optional_json(a.depth)},
                {"limit", optional_json(a.limit)},
                {"after", optional_json(a.after)}};
  }
};

template <>
struct FileTool<tool_kit::EditRepoFileArgs> {
  static constexpr std::string_view kName = "edit_file";
  static constexpr auto read = tool_kit::deserialize_edit_repo_file_args;
  static constexpr auto body = edit_file_body;
  static json inputs(const tool_kit::EditRepoFileArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"old_text", a.old_text}, {"new_text", a.new_text}};
  }
};

template <>
struct FileTool<tool_kit::LinksArgs> {
  static constexpr std::string_view kName = "links";
  static constexpr auto read = tool_kit::deserialize_links_args;
  static constexpr auto body = links_body;
  static json inputs(const tool_kit::LinksArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"limit", optional_json(a.limit)}};
  }
};

template <>
struct FileTool<tool_kit::MoveRepoFileArgs> {
  static constexpr std::string_view kName = "move_file";
  static constexpr auto read = tool_kit::deserialize_move_repo_file_args;
  static constexpr auto body = move_file_body;
  static json inputs(const tool_kit::MoveRepoFileArgs& a) {
    return json{{"module", a.module}, {"from_path", a.from_path}, {"to_path", a.to_path}};
  }
};

template <>
struct FileTool<tool_kit::DeleteRepoFileArgs> {
  static constexpr std::string_view kName = "delete_file";
  static constexpr auto read = tool_kit::deserialize_delete_repo_file_args;
  static constexpr auto body = delete_file_body;
  static json inputs(const tool_kit::DeleteRepoFileArgs& a) { return json{{"module", a.module}, {"path", a.path}}; }
};

template <>
struct FileTool<tool_kit::DeleteRepoDirectoryArgs> {
  static constexpr std::string_view kName = "delete_directory";
  static constexpr auto read = tool_kit::deserialize_delete_repo_directory_args;
  static constexpr auto body = delete_directory_body;
  static json inputs(const tool_kit::DeleteRepoDirectoryArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"revision", optional_json(a.revision)}};
  }
};

}  // namespace kavro::file_tools::detail
