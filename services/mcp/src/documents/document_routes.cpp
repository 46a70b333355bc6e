/*
 * Registers four document tools as in-process routes. Each route pairs parse, which turns JSON
 * arguments into a typed record, with a boxed function that copies the record's members into the
 * audit inputs. That function hands the record and the tool's body to boxed, which runs the body
 * through audit::run_audited_call; the body receives its request session there.
 */
#include "documents/document_routes.hpp"

#include "audit/audited_call.hpp"
#include "documents/document_tools.hpp"
#include "tool_kit/arguments_error.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::documents {
namespace {

using njson = nlohmann::json;
using audit::BoxedCall;
using tool_kit::ServiceContext;

// An argument the caller left out is recorded as null, which keeps it distinct from a given zero
// or empty string.
njson optional_json(const auto& value) { return value ? njson(*value) : njson(); }

// Any value other than kConverted is recorded as canonical.
std::string_view representation_name(tool_kit::DocumentRepresentation r) {
  return r == tool_kit::DocumentRepresentation::kConverted ? "converted" : "canonical";
}

// Deserialize is a template argument, so an instance is a plain function that can be handed to a
// route. A failure becomes an error text under the name the tool was called by.
template <class Args, auto Deserialize>
std::expected<Args, std::string> parse(std::string_view called_name, njson arguments) {
  auto args = Deserialize(arguments);
  if (!args) return std::unexpected(tool_kit::in_process_arguments_error(called_name, args.error()));
  return std::move(*args);
}

// The handler around one body; the record's members are the row's inputs.
template <class Args, auto Body>
BoxedCall boxed(std::string_view tool, ServiceContext context, Args args, njson inputs) {
  // Copied before the closure below moves args away, because the audited call needs the module
  // too.
  std::string module = args.module;
  // The closure is mutable because it moves the record into Body. It can run once: a second run
  // would hand over a record already moved from.
  audit::ToolBody body = [args = std::move(args)](request::RequestSession& s) mutable {
    return Body(std::move(args), s);
  };
  // tool is a view that outlives the first suspension; the callers pass string literals, which
  // stay valid.
  audit::AuditedCall call{tool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

BoxedCall boxed_count_file(ServiceContext context, tool_kit::CountRepoFileArgs args) {
  // Built in a statement of its own: the return moves args out, and the order in which call
  // arguments are evaluated is unspecified. The other boxed functions do the same.
  njson inputs{
      {"module", args.module}, {"path", args.path}, {"representation", representation_name(args.representation)}};
  return boxed<tool_kit::CountRepoFileArgs, count_file_body>("count_file", std::move(context), std::move(args),
                                                             std::move(inputs));
}

BoxedCall boxed_read_file_section(ServiceContext context, tool_kit::ReadRepoFileSectionArgs args) {
  njson inputs{{"module", args.module},
               {"path", args.path},
               {"representation", representation_name(args.representation)},
               {"start", optional_json(args.start)},
               {"count", optional_json(args.count)},
               {"boundary_pat", optional_json(args.boundary_pat)}};
  return boxed<tool_kit::ReadRepoFileSectionArgs, read_file_section_body>("read_file_section", std::move(context),
                                                                          std::move(args), std::move(inputs));
}

BoxedCall boxed_search_file(ServiceContext context, tool_kit::GrepRepoFileArgs args) {
  njson inputs{{"module", args.module},
               {"path", args.path},
               {"representation", representation_name(args.representation)},
               {"pattern", args.pattern},
               {"context", optional_json(args.context)},
               {"limit", optional_json(args.limit)}};
  return boxed<tool_kit::GrepRepoFileArgs, search_file_body>("search_file", std::move(context), std::move(args),
                                                             std::move(inputs));
}

BoxedCall boxed_outline_file(ServiceContext context, tool_kit::OutlineRepoFileArgs args) {
  njson inputs{{"module", args.module},
               {"path", args.path},
               {"representation", representation_name(args.representation)},
               {"header_pat", optional_json(args.header_pat)},
               {"limit", optional_json(args.limit)}};
  return boxed<tool_kit::OutlineRepoFileArgs, outline_file_body>("outline_file", std::move(context), std::move(args),
                                                                 std::move(inputs));
}

}  // namespace

// The name of a route is spelled again in its boxed function, which gives it to the audit, so
// change both together.
void insert_document_routes(audit::InProcessTools& tools) {
  using namespace kavro::tool_kit;
  using audit::in_process_route;
  tools.insert(in_process_route<CountRepoFileArgs>(
      "count_file", parse<CountRepoFileArgs, deserialize_count_repo_file_args>, boxed_count_file));
  tools.insert(in_process_route<ReadRepoFileSectionArgs>(
      "read_file_section", parse<ReadRepoFileSectionArgs, deserialize_read_repo_file_section_args>,
      boxed_read_file_section));
  tools.insert(in_process_route<GrepRepoFileArgs>(
      "search_file", parse<GrepRepoFileArgs, deserialize_grep_repo_file_args>, boxed_search_file));
  tools.insert(in_process_route<OutlineRepoFileArgs>(
      "outline_file", parse<OutlineRepoFileArgs, deserialize_outline_repo_file_args>, boxed_outline_file));
}

}  // namespace kavro::documents
