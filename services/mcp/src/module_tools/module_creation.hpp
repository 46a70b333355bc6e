#pragma once
// The create_module and delete_module tools: an administrator of the admitted
// module places a new child (from the standard app, a catalogue entry or a
// repository the caller names) or deletes a childless child named and
// confirmed by its exact name and lifetime. The module app's child endpoints
// run the same two routines.

#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "request/request_session.hpp"
#include "tool_kit/module_admin_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::module_tools {

inline constexpr std::string_view kCreateModuleTool = "create_module";
inline constexpr std::string_view kDeleteModuleTool = "delete_module";

// The reply (compact JSON, keys ascending): module, child, key, name, and
// the child's repository, branch, directory and commit when its git state
// is configured; or the first refusal's text. Before placement nothing is
// written outside the call's own staging folder, which is removed however
// the call ends; a failure after placement names the child that stays.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> create_child_module(tool_kit::CreateModuleArgs args,
                                                                            request::RequestSession& session,
                                                                            tool_kit::ServiceContext context);

// The receipt (compact JSON, keys ascending) or "delete_module: …". Nothing is
// written before the retiring transaction.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> delete_child_module(tool_kit::DeleteModuleArgs args,
                                                                            request::RequestSession& session,
                                                                            tool_kit::ServiceContext context);

void insert_module_creation_routes(audit::InProcessTools& tools);

}  // namespace kavro::module_tools
