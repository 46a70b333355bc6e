/*
 * Connects the apply_schema tool to the in-process route table and to the audit. A routed call has
 * its arguments parsed, is wrapped into an audited call with a JSON copy of its inputs, and runs
 * the apply once a session is supplied. Operand refusals and apply errors both come back as plain
 * error text.
 */
#include "module_tools/apply_schema_tool.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "module_tools/apply_schema_body.hpp"
#include "module_tools/apply_schema_operands.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::module_tools {
namespace {

using njson = nlohmann::json;

template <class T>
njson optional_json(const std::optional<T>& value) {
  return value ? njson(*value) : njson();
}

// The operands are checked before anything is moved out of args, and the variant holds its own
// copy of the fingerprint. The error code of a failed apply is dropped here; just its text goes
// on.
boost::asio::awaitable<audit::ToolResult> run_apply_schema(config::EnvConfig system, tool_kit::ApplySchemaArgs args,
                                                           request::RequestSession& session) {
  auto operands = check_inventory_operands(args);
  if (auto* refused = std::get_if<std::string>(&operands)) co_return std::unexpected(std::move(*refused));
  ApplySchemaInputs inputs{std::move(system), std::move(args.migration), std::move(args.confirm), std::nullopt};
  if (auto* request = std::get_if<InventoryRequest>(&operands)) inputs.inventory = std::move(*request);
  auto applied = co_await apply_schema_body(session, std::move(inputs));
  if (!applied) co_return std::unexpected(std::move(applied.error().text));
  co_return std::move(*applied);
}

// The audit inputs and the module name must be taken before args is moved into the body, or they
// would be read from a moved-from object.
audit::BoxedCall boxed_apply_schema(tool_kit::ServiceContext context, tool_kit::ApplySchemaArgs args) {
  njson inputs = apply_schema_inputs(args);
  std::string module = args.module;
  // The body owns copies of the configuration and arguments, and moves them into the coroutine's
  // by-value parameters. The coroutine therefore does not depend on the lambda's captures, but a
  // second call of the same body would find them moved from.
  audit::ToolBody body = [system = context.service->config,
                          args = std::move(args)](request::RequestSession& s) mutable {
    return run_apply_schema(std::move(system), std::move(args), s);
  };
  audit::AuditedCall call{kApplySchemaTool, std::move(inputs), std::move(module)};
  co_return co_await audit::run_audited_call(context, std::move(call), std::move(body));
}

}  // namespace

// The set of keys is the same for each call, so a null `limit` shows that the caller gave none,
// even though the default of 32 is applied later.
njson apply_schema_inputs(const tool_kit::ApplySchemaArgs& args) {
  return njson{{"module", args.module},
               {"migration", optional_json(args.migration)},
               {"confirm", optional_json(args.confirm)},
               {"inventory", args.inventory},
               {"offset", optional_json(args.offset)},
               {"limit", optional_json(args.limit)},
               {"fingerprint", optional_json(args.fingerprint)},
               {"include_configuration", args.include_configuration}};
}

// The route ties the tool name to its parser and to the call builder, so all three must agree on
// the argument type.
void insert_apply_schema_route(audit::InProcessTools& tools) {
  tools.insert(audit::in_process_route<tool_kit::ApplySchemaArgs>(
      kApplySchemaTool, tool_kit::parse_record<tool_kit::ApplySchemaArgs, tool_kit::deserialize_apply_schema_args>,
      boxed_apply_schema));
}

}  // namespace kavro::module_tools
