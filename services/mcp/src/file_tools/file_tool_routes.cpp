/*
 * Registers the file tools for in-process calls by pairing a parser with a coroutine that runs the
 * tool's body under audit, both chosen by the argument type.
 */
#include "file_tools/file_tool_routes.hpp"

#include <utility>

#include "audit/audited_call.hpp"
#include "file_tools/detail/file_tool_table.hpp"
#include "tool_kit/arguments_error.hpp"

namespace kavro::file_tools {
namespace {

using njson = nlohmann::json;
using detail::FileTool;

// Errors carry the name the caller used, which need not equal kName, the name the audit gets.
template <class Args>
std::expected<Args, std::string> parse(std::string_view called_name, njson arguments) {
  auto args = FileTool<Args>::read(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

template <class Args>
audit::BoxedCall box(tool_kit::ServiceContext context, Args args) {
  // The inputs and the module are taken before the lambda below moves args away; read later, they
  // would come from a moved-from record.
  njson inputs = FileTool<Args>::inputs(args);
  std::string module = args.module;
  // The record travels into the body as a parameter of its coroutine.
  audit::ToolBody run = [args = std::move(args)](request::RequestSession& session) mutable {
    // Moves the captured record out, hence the mutable lambda, so a second run would find it
    // emptied.
    return audit::tool_result_of(FileTool<Args>::body(std::move(args), session));
  };
  audit::AuditedCall call{FileTool<Args>::kName, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(run));
  co_return result;
}

template <class Args>
void insert(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<Args>(FileTool<Args>::kName, parse<Args>, box<Args>));
}

}  // namespace

void insert_file_tool_routes(audit::InProcessTools& tools) {
  insert<tool_kit::CreateFileArgs>(tools);
  insert<tool_kit::ListRepoDirArgs>(tools);
  insert<tool_kit::EditRepoFileArgs>(tools);
  insert<tool_kit::LinksArgs>(tools);
  insert<tool_kit::MoveRepoFileArgs>(tools);
  insert<tool_kit::DeleteRepoFileArgs>(tools);
  insert<tool_kit::DeleteRepoDirectoryArgs>(tools);
}

}  // namespace kavro::file_tools
