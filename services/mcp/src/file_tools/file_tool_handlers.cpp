/*
 * One template pair serves all the tools: the argument type selects a FileTool specialisation,
 * which supplies the name, the reader and the body.
 */
#include "file_tools/file_tool_handlers.hpp"

#include <nlohmann/json.hpp>

#include "file_tools/detail/file_tool_table.hpp"

namespace kavro::file_tools {
namespace {

using detail::FileTool;

// Arguments are read before the body starts, so a call that does not read
// touches nothing.
template <class Args>
boost::asio::awaitable<std::expected<ToolText, ArgumentsError>> read_and_run(nlohmann::json arguments,
                                                                             const request::RequestSession& session) {
  // Yields the reader's error unchanged, unlike the in-process routes, which word it themselves.
  auto args = FileTool<Args>::read(arguments);
  if (!args) co_return std::unexpected(std::move(args.error()));
  // The arguments are moved into the body, while the session stays a reference across this
  // suspension.
  auto text = co_await FileTool<Args>::body(std::move(*args), session);
  co_return text;
}

// Args and spec must belong to the same tool, since nothing here compares them.
template <class Args>
FileToolHandler handler(const tool_kit::RecordSpec& spec) {
  return FileToolHandler{tool_kit::record_for(FileTool<Args>::kName, spec), read_and_run<Args>};
}

}  // namespace

const std::vector<FileToolHandler>& file_tool_handlers() {
  // Lookups return pointers into this vector, so its elements must stay in place once it is built.
  static const std::vector<FileToolHandler> handlers{
      handler<tool_kit::CreateFileArgs>(tool_kit::kCreateFileArgs),
      handler<tool_kit::ListRepoDirArgs>(tool_kit::kListRepoDirArgs),
      handler<tool_kit::EditRepoFileArgs>(tool_kit::kEditRepoFileArgs),
      handler<tool_kit::LinksArgs>(tool_kit::kLinksArgs),
      handler<tool_kit::MoveRepoFileArgs>(tool_kit::kMoveRepoFileArgs),
      handler<tool_kit::DeleteRepoFileArgs>(tool_kit::kDeleteRepoFileArgs),
      handler<tool_kit::DeleteRepoDirectoryArgs>(tool_kit::kDeleteRepoDirectoryArgs),
  };
  return handlers;
}

const FileToolHandler* find_file_tool(std::string_view name) {
  // Names are compared exactly, so a different case finds nothing.
  for (const auto& h : file_tool_handlers()) {
    if (h.record.name == name) return &h;
  }
  return nullptr;
}

}  // namespace kavro::file_tools
