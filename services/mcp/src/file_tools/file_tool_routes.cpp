#include "file_tools/file_tool_routes.hpp"

#include <utility>

#include "audit/audited_call.hpp"
#include "file_tools/delete_directory.hpp"
#include "file_tools/file_change_bodies.hpp"
#include "file_tools/links.hpp"
#include "file_tools/list_directory.hpp"
#include "tools/file_tool_args.hpp"
#include "tools/tool_server.hpp"

namespace kavro::file_tools {
namespace {

using nlohmann::json;

json optional_json(const std::optional<std::string>& value) { return value ? json(*value) : json(); }
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json();
}

// Per tool: its name, reader, body and audit inputs (every field of the
// record, null when absent; the map keeps the keys sorted).
template <class Args>
struct FileTool;

template <>
struct FileTool<tools::CreateFileArgs> {
  static constexpr std::string_view kName = "create_file";
  static constexpr auto read = tools::deserialize_create_file_args;
  static constexpr auto body = create_file_body;
  static json inputs(const tools::CreateFileArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"body", a.body}};
  }
};

template <>
struct FileTool<tools::ListRepoDirArgs> {
  static constexpr std::string_view kName = "list_directory";
  static constexpr auto read = tools::deserialize_list_repo_dir_args;
  static constexpr auto body = list_directory_body;
  static json inputs(const tools::ListRepoDirArgs& a) {
    return json{{"module", a.module},
                {"path", optional_json(a.path)},
                {"depth", optional_json(a.depth)},
                {"limit", optional_json(a.limit)},
                {"after", optional_json(a.after)}};
  }
};

template <>
struct FileTool<tools::EditRepoFileArgs> {
  static constexpr std::string_view kName = "edit_file";
  static constexpr auto read = tools::deserialize_edit_repo_file_args;
  static constexpr auto body = edit_file_body;
  static json inputs(const tools::EditRepoFileArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"old_text", a.old_text}, {"new_text", a.new_text}};
  }
};

template <>
struct FileTool<tools::LinksArgs> {
  static constexpr std::string_view kName = "links";
  static constexpr auto read = tools::deserialize_links_args;
  static constexpr auto body = links_body;
  static json inputs(const tools::LinksArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"limit", optional_json(a.limit)}};
  }
};

template <>
struct FileTool<tools::MoveRepoFileArgs> {
  static constexpr std::string_view kName = "move_file";
  static constexpr auto read = tools::deserialize_move_repo_file_args;
  static constexpr auto body = move_file_body;
  static json inputs(const tools::MoveRepoFileArgs& a) {
    return json{{"module", a.module}, {"from_path", a.from_path}, {"to_path", a.to_path}};
  }
};

template <>
struct FileTool<tools::DeleteRepoFileArgs> {
  static constexpr std::string_view kName = "delete_file";
  static constexpr auto read = tools::deserialize_delete_repo_file_args;
  static constexpr auto body = delete_file_body;
  static json inputs(const tools::DeleteRepoFileArgs& a) { return json{{"module", a.module}, {"path", a.path}}; }
};

template <>
struct FileTool<tools::DeleteRepoDirectoryArgs> {
  static constexpr std::string_view kName = "delete_directory";
  static constexpr auto read = tools::deserialize_delete_repo_directory_args;
  static constexpr auto body = delete_directory_body;
  static json inputs(const tools::DeleteRepoDirectoryArgs& a) {
    return json{{"module", a.module}, {"path", a.path}, {"revision", optional_json(a.revision)}};
  }
};

template <class Args>
std::expected<Args, std::string> parse(std::string_view called_name, json arguments) {
  auto args = FileTool<Args>::read(arguments);
  if (!args) return std::unexpected(tools::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

template <class Args>
tools::BoxedCall box(tools::ServiceContext context, Args args) {
  json inputs = FileTool<Args>::inputs(args);
  std::string module = args.module;
  // The record travels into the body as a parameter of its coroutine.
  audit::ToolBody run = [args = std::move(args)](session::RequestSession& session) mutable {
    return FileTool<Args>::body(std::move(args), session);
  };
  audit::AuditedCall call{FileTool<Args>::kName, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(run));
  co_return result;
}

template <class Args>
void insert(tools::InProcessTools& tools) {
  tools.insert(tools::in_process_route<Args>(FileTool<Args>::kName, parse<Args>, box<Args>));
}

}  // namespace

void insert_file_tool_routes(tools::InProcessTools& tools) {
  insert<tools::CreateFileArgs>(tools);
  insert<tools::ListRepoDirArgs>(tools);
  insert<tools::EditRepoFileArgs>(tools);
  insert<tools::LinksArgs>(tools);
  insert<tools::MoveRepoFileArgs>(tools);
  insert<tools::DeleteRepoFileArgs>(tools);
  insert<tools::DeleteRepoDirectoryArgs>(tools);
}

}  // namespace kavro::file_tools
