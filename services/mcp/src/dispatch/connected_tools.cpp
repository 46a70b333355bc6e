/*
 * Lists and calls the tools of outbound connections, opening one request session for each
 * operation. Both coroutines follow the same order: admit the caller to their default module, open
 * the audit connection from that session, do the remote work through both, then end the session.
 * The end of the session counts towards the outcome: discovery drops its records and a call turns
 * into a failed result if it goes wrong. Neither reports a failure as an error value; discovery
 * gives an empty list, a call gives a result marked isError.
 */
#include "dispatch/connected_tools.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "audit/audit_rows.hpp"
#include "audit/audited_call.hpp"
#include "audit/tool_admission.hpp"
#include "tool_kit/tool_result_cap.hpp"

namespace kavro::dispatch {

namespace asio = boost::asio;
using njson = nlohmann::json;

namespace {

// With the text "ok" and false this gives
// {"content":[{"type":"text","text":"ok"}],"isError":false}.
njson text_result(const std::string& text, bool is_error) {
  return njson{{"content", njson::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

}  // namespace

// The schema changes its key on the way, from input_schema to inputSchema. An entry whose
// description is null is dropped, not listed with an empty one.
std::optional<njson> connection_tool_record(const njson& entry) {
  if (!entry.is_object()) return std::nullopt;
  const auto name = entry.find("name");
  const auto description = entry.find("description");
  const auto schema = entry.find("input_schema");
  if (name == entry.end() || !name->is_string() || description == entry.end() || !description->is_string() ||
      schema == entry.end() || !schema->is_object()) {
    return std::nullopt;
  }
  return njson{{"name", *name}, {"description", *description}, {"inputSchema", *schema}};
}

asio::awaitable<std::vector<njson>> discover_connection_tools(tool_kit::ServiceContext context,
                                                              bot_mcp::ConnectionToolOptions options) {
  std::vector<njson> records;
  const std::string module = audit::default_module(*context.caller);
  auto admitted = co_await audit::admit_for_tool_inline(context, module);
  if (!admitted) co_return records;
  auto session = std::move(*admitted);
  auto connecting = audit::audit_system_connection(context.service->config, session);
  auto client = co_await std::move(connecting);
  if (!client) {
    (void)request::finish_request_session(std::move(session));
    co_return records;
  }
  const bot_mcp::ConnectionAccess access{*client, session};
  std::string record = context.caller->user_record;
  std::string no_bot;
  auto listing =
      bot_mcp::list_connection_tools(access, std::move(record), std::move(no_bot), false, std::move(options));
  auto listed = co_await std::move(listing);
  for (const auto& entry : listed) {
    // Skipping an unusable entry keeps the others, in the order they were listed.
    if (auto record = connection_tool_record(entry)) records.push_back(std::move(*record));
  }
  // The session must stay open until the listing has been awaited, and the records count only once
  // it has ended well.
  if (!request::finish_request_session(std::move(session))) records.clear();
  co_return records;
}

// Arguments that are not an object, such as null or [1], are sent to the remote tool as {}.
asio::awaitable<njson> call_connected_tool(tool_kit::ServiceContext context, std::string name, njson arguments,
                                           bot_mcp::ConnectionToolOptions options) {
  const std::string module = audit::default_module(*context.caller);
  auto admitted = co_await audit::admit_for_tool_inline(context, module);
  if (!admitted) co_return text_result(admitted.error(), true);
  auto session = std::move(*admitted);
  auto connecting = audit::audit_system_connection(context.service->config, session);
  auto client = co_await std::move(connecting);
  if (!client) {
    // Ends the session while carrying the connection's error through. Whichever text comes back,
    // the result is marked as failed.
    auto failed = audit::finish_tool_session(std::unexpected(client.error()), std::move(session));
    co_return text_result(failed ? *failed : failed.error().text, true);
  }
  const bot_mcp::ConnectionAccess access{*client, session};
  // Named before the co_await: g++ 12 mishandles temporaries in its operand.
  njson given = arguments.is_object() ? std::move(arguments) : njson::object();
  std::string record = context.caller->user_record;
  std::string no_bot;
  auto calling = bot_mcp::call_connection_tool(access, std::move(record), std::move(no_bot), std::move(name),
                                               std::move(given), false, std::move(options));
  auto outcome = co_await std::move(calling);
  // Runs for a failed outcome too, so the session is ended either way. From here on finished
  // decides the text and isError, because a remote call that succeeded can still fail at this
  // step.
  auto finished = audit::finish_tool_session(std::move(outcome), std::move(session));
  // A remote result is cut to the tool-result cap as every tool's is.
  co_return text_result(
      tool_kit::cap_tool_result_text(finished ? std::move(*finished) : std::move(finished.error().text)), !finished);
}

}  // namespace kavro::dispatch
