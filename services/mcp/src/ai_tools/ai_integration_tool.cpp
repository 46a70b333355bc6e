/*
 * Runs one AI settings request as an audited tool call. The handler builds the audit inputs from
 * the arguments, moves the arguments into a body closure and gives both to run_audited_call, which
 * passes the closure its request session. The body then opens the module's system connection, runs
 * the operation and returns the overview as text, or the failure's text as the error.
 */
#include "ai_tools/ai_integration_tool.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "ai_tools/ai_operations.hpp"
#include "audit/audited_call.hpp"
#include "audit/redaction.hpp"
#include "db/connection.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::ai_tools {
namespace {

using njson = nlohmann::json;

// An absent argument becomes null while a given empty string stays "", so the audit inputs keep
// the two apart.
njson audit_text(const std::optional<std::string>& text) { return text ? njson(*text) : njson(nullptr); }

}  // namespace

nlohmann::json ai_integration_audit_inputs(const tool_kit::AiIntegrationArgs& args) {
  const tool_kit::AiRequest& r = args.request;
  // nlohmann objects keep their members sorted by name.
  njson inputs = njson::object();
  inputs["module"] = args.module;
  // The enumerator's number is the index into the variant names, so kAiAction.variants must stay
  // in the order of AiAction.
  inputs["action"] = std::string(tool_kit::kAiAction.variants[static_cast<std::size_t>(r.action)]);
  inputs["connection_id"] = audit_text(r.connection_id);
  inputs["label"] = audit_text(r.label);
  inputs["adapter"] = audit_text(r.adapter);
  inputs["endpoint"] = audit_text(r.endpoint);
  inputs["secret"] = r.secret ? njson(std::string(audit::kSecretPresent)) : njson(nullptr);
  inputs["enabled"] = r.enabled ? njson(*r.enabled) : njson(nullptr);
  inputs["model"] = audit_text(r.model);
  inputs["feature_key"] = audit_text(r.feature_key);
  inputs["connection_owner"] = audit_text(r.connection_owner);
  if (r.models) {
    njson models = njson::array();
    for (const auto& m : *r.models) models.push_back(njson{{"id", m.id}, {"operation", m.operation}});
    inputs["models"] = std::move(models);
  } else {
    inputs["models"] = nullptr;
  }
  if (r.conversion) {
    inputs["conversion"] = njson{{"max_input_bytes", r.conversion->max_input_bytes},
                                 {"timeout_seconds", r.conversion->timeout_seconds},
                                 {"excluded_path_prefixes", r.conversion->excluded_path_prefixes},
                                 {"ocr_preset", r.conversion->ocr_preset},
                                 {"automatic", r.conversion->automatic}};
  } else {
    inputs["conversion"] = nullptr;
  }
  return inputs;
}

boost::asio::awaitable<audit::ToolResult> ai_integration_body(config::EnvConfig config,
                                                              tool_kit::AiIntegrationArgs args,
                                                              request::RequestSession& session) {
  auto opening = db::module_system_connection(config, session.ns, session.database);
  auto db = co_await std::move(opening);
  if (!db) co_return std::unexpected(db.error().text());
  auto running = run_ai_integration(std::move(args.request), session, *db);
  auto overview = co_await std::move(running);
  if (!overview) co_return std::unexpected(std::move(overview.error().message));
  std::string text = ai::store::ai_overview_json(*overview);
  // Empty text would pass as a success with nothing in it, so it is reported as a failure.
  if (text.empty()) co_return std::unexpected(std::string(kAiResultUnavailable));
  co_return text;
}

audit::BoxedCall ai_integration_handler(tool_kit::ServiceContext context, tool_kit::AiIntegrationArgs args) {
  // Inputs, module and config are copied out before args is moved into the closure; after that
  // move its strings can no longer be relied on.
  njson inputs = ai_integration_audit_inputs(args);
  std::string module = args.module;
  config::EnvConfig config = context.service->config;
  // The closure moves its captures out when it runs, which is why it is mutable and good for one
  // call only. A second call would work on moved-from config and arguments.
  audit::ToolBody body = [config = std::move(config), args = std::move(args)](request::RequestSession& s) mutable {
    return ai_integration_body(std::move(config), std::move(args), s);
  };
  audit::AuditedCall call{kAiIntegrationTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

void register_ai_integration_tool(audit::InProcessTools& table) {
  // Parser and handler are registered as a pair, so an in-process call goes through the audited
  // handler and not straight to the body.
  table.insert(audit::in_process_route<tool_kit::AiIntegrationArgs>(
      kAiIntegrationTool,
      &tool_kit::parse_record<tool_kit::AiIntegrationArgs, &tool_kit::deserialize_ai_integration_args>,
      &ai_integration_handler));
}

}  // namespace kavro::ai_tools
