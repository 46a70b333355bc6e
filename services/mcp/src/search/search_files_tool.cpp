/*
 * Connects the search_files tool to the repository search. The in-process route parses the
 * arguments, boxed_search_files records the inputs and starts an audited call, and that call's
 * body normalizes the arguments before find_repo_nodes runs. The inputs are taken from the
 * arguments as the caller named them, before normalization moves query into search_body.
 */
#include "search/search_files_tool.hpp"

#include "audit/audited_call.hpp"
#include "search/repo_node_search.hpp"
#include "search/search_request.hpp"
#include "search/search_statement.hpp"
#include "tool_kit/arguments_error.hpp"

namespace kavro::search {
namespace {

using njson = nlohmann::json;

// Null for an empty optional, so the key stays present in the recorded inputs.
njson optional_json(const auto& value) { return value ? njson(*value) : njson(); }

// The substring case leaves the switch and shares the final return, so the function returns a name
// for a value outside the enum too.
std::string_view name_match_name(tool_kit::SearchNameMatch m) {
  switch (m) {
    case tool_kit::SearchNameMatch::kExact:
      return "exact";
    case tool_kit::SearchNameMatch::kFulltext:
      return "fulltext";
    case tool_kit::SearchNameMatch::kSubstring:
      break;
  }
  return "substring";
}

// The name the caller used goes into the error text, so the message matches the call that was
// made.
std::expected<tool_kit::SearchFilesArgs, std::string> parse_search_files(std::string_view called_name,
                                                                         njson arguments) {
  auto args = tool_kit::deserialize_search_files_args(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

audit::BoxedCall boxed_search_files(tool_kit::ServiceContext context, tool_kit::SearchFilesArgs args) {
  // Inputs and module are copied out first, because the lambda below takes args by move and leaves
  // them unspecified.
  njson inputs = search_files_inputs(args);
  std::string module = args.module;
  // The context (and with it the service state) lives in this frame while the body runs.
  const tool_kit::ServiceState* service = context.service.get();
  // Fit for one run only: it is mutable because it moves its args into the body, and a second run
  // would find them moved from. The service pointer is borrowed from context.
  audit::ToolBody body = [args = std::move(args), service](request::RequestSession& s) mutable {
    return search_files_body(std::move(args), s, *service);
  };
  audit::AuditedCall call{"search_files", std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

}  // namespace

// A new argument needs an entry here to show up in the recorded inputs. Sort keys are written as
// names, and an absent one stays null instead of showing the default the search will use.
njson search_files_inputs(const tool_kit::SearchFilesArgs& a) {
  return njson{
      {"module", a.module},
      {"search_name", optional_json(a.search_name)},
      {"search_body", optional_json(a.search_body)},
      {"query", optional_json(a.query)},
      {"semantic_query", optional_json(a.semantic_query)},
      {"pattern", optional_json(a.pattern)},
      {"path", optional_json(a.path)},
      {"node_path", optional_json(a.node_path)},
      {"file_types", a.file_types},
      {"created_after", optional_json(a.created_after)},
      {"created_before", optional_json(a.created_before)},
      {"updated_after", optional_json(a.updated_after)},
      {"updated_before", optional_json(a.updated_before)},
      {"min_body_len", optional_json(a.min_body_len)},
      {"max_body_len", optional_json(a.max_body_len)},
      {"name_match", name_match_name(a.name_match)},
      {"properties", optional_json(a.properties)},
      {"sort_by", a.sort_by ? njson(sort_field_name(*a.sort_by)) : njson()},
      {"sort_order", a.sort_order ? njson(*a.sort_order == tool_kit::SearchSortOrder::kAsc ? "asc" : "desc") : njson()},
      {"limit", optional_json(a.limit)},
      {"fields", optional_json(a.fields)}};
}

boost::asio::awaitable<audit::ToolResult> search_files_body(tool_kit::SearchFilesArgs args,
                                                            request::RequestSession& session,
                                                            const tool_kit::ServiceState& service) {
  // A refusal here returns before find_repo_nodes loads settings or embeds anything. That function
  // validates again, so calling it directly skips only the renaming of arguments.
  auto request = normalize_search_files_args(std::move(args));
  if (!request) co_return std::unexpected(std::move(request.error()));
  auto result = co_await find_repo_nodes(std::move(*request), session, service);
  co_return result;
}

void insert_search_routes(audit::InProcessTools& tools) {
  tools.insert(
      audit::in_process_route<tool_kit::SearchFilesArgs>("search_files", parse_search_files, boxed_search_files));
}

}  // namespace kavro::search
