#include "file_tools/file_tool_routes.hpp"

#include <utility>

#include "audit/audited_call.hpp"
#include "file_tools/detail/file_tool_table.hpp"
#include "tool_kit/arguments_error.hpp"

namespace kavro::file_tools {
namespace {

using njson = nlohmann::json;
using detail::FileTool;

template <class Args>
std::expected<Args, std::string> parse(std::string_view called_name, njson arguments) {
  auto args = FileTool<Args>::read(arguments);
  if (!args) return std::unexpected(tools::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

template <class Args>
tools::BoxedCall box(tools::ServiceContext context, Args args) {
  njson inputs = FileTool<Args>::inputs(args);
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
