#include "file_tools/file_tool_handlers.hpp"

#include <nlohmann/json.hpp>

#include "file_tools/delete_directory.hpp"
#include "file_tools/file_change_bodies.hpp"
#include "file_tools/links.hpp"
#include "file_tools/list_directory.hpp"
#include "tools/file_tool_args.hpp"

namespace kavro::file_tools {
namespace {

template <class Args>
using Reader = std::expected<Args, tools::ReadError> (*)(const nlohmann::json&);
template <class Args>
using Body = boost::asio::awaitable<ToolText> (*)(Args, const session::RequestSession&);

// Arguments are read before the body starts, so a call that does not read
// touches nothing. Reader and body travel as parameters of the coroutine,
// not captures, so nothing dangles across its suspensions.
template <class Args>
boost::asio::awaitable<std::expected<ToolText, ArgumentsError>> read_and_run(Reader<Args> reader, Body<Args> body,
                                                                             nlohmann::json arguments,
                                                                             const session::RequestSession& session) {
  auto args = reader(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  auto text = co_await body(std::move(*args), session);
  co_return text;
}

template <class Args>
FileToolHandler handler(std::string_view name, const tools::RecordSpec& spec, Reader<Args> reader, Body<Args> body) {
  return FileToolHandler{
      tools::record_for(name, spec),
      [reader, body](nlohmann::json arguments, const session::RequestSession& session) {
        return read_and_run<Args>(reader, body, std::move(arguments), session);
      },
  };
}

}  // namespace

const std::vector<FileToolHandler>& file_tool_handlers() {
  static const std::vector<FileToolHandler> handlers{
      handler<tools::CreateFileArgs>("create_file", tools::kCreateFileArgs, tools::deserialize_create_file_args,
                                     create_file_body),
      handler<tools::ListRepoDirArgs>("list_directory", tools::kListRepoDirArgs, tools::deserialize_list_repo_dir_args,
                                      list_directory_body),
      handler<tools::EditRepoFileArgs>("edit_file", tools::kEditRepoFileArgs, tools::deserialize_edit_repo_file_args,
                                       edit_file_body),
      handler<tools::LinksArgs>("links", tools::kLinksArgs, tools::deserialize_links_args, links_body),
      handler<tools::MoveRepoFileArgs>("move_file", tools::kMoveRepoFileArgs, tools::deserialize_move_repo_file_args,
                                       move_file_body),
      handler<tools::DeleteRepoFileArgs>("delete_file", tools::kDeleteRepoFileArgs,
                                         tools::deserialize_delete_repo_file_args, delete_file_body),
      handler<tools::DeleteRepoDirectoryArgs>("delete_directory", tools::kDeleteRepoDirectoryArgs,
                                              tools::deserialize_delete_repo_directory_args, delete_directory_body),
  };
  return handlers;
}

const FileToolHandler* find_file_tool(std::string_view name) {
  for (const auto& h : file_tool_handlers()) {
    if (h.record.name == name) return &h;
  }
  return nullptr;
}

}  // namespace kavro::file_tools
