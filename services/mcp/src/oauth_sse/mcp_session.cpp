/*
 * Builds the server object behind an MCP session from what earlier request handling left in the
 * request's extensions. The factory checks that both the authenticated caller and the module
 * admission are there, then new_session_server_state prepares the tool router and constructs the
 * server.
 */
#include "oauth_sse/mcp_session.hpp"

#include <utility>

#include "tools/tool_router.hpp"

namespace kavro::oauth_sse {

// The admission must not be null: its label is read for the base class, which is initialised
// before admission_ takes the pointer over.
McpSessionServer::McpSessionServer(std::string module_root, std::string subject, bool is_admin,
                                   SharedAdmission admission, std::string operating_revision,
                                   tools::ToolRouter router)
    : tools::ToolServer(admission->context->label, std::move(operating_revision), std::move(router)),
      module_root_(std::move(module_root)),
      subject_(std::move(subject)),
      is_admin_(is_admin),
      admission_(std::move(admission)) {}

std::shared_ptr<McpSessionServer> new_session_server_state(std::string module_root,
                                                           const AuthenticatedMcpRequest& caller,
                                                           SharedAdmission admission,
                                                           std::string operating_revision) {
  auto router = tools::tool_router();
  // The router is narrowed before it is moved into the server.
  tools::keep_session_tools(router);
  return std::make_shared<McpSessionServer>(std::move(module_root), caller.session.subject, caller.session.is_admin,
                                            std::move(admission), std::move(operating_revision), std::move(router));
}

mcp::SessionFactory mcp_session_factory(std::string module_root, std::string operating_revision) {
  return [module_root = std::move(module_root), operating_revision = std::move(operating_revision)](
             http::Request& request) -> std::expected<std::shared_ptr<mcp::ServerHandler>, std::string> {
    const auto* caller = request.extensions().get<AuthenticatedMcpRequest>();
    if (caller == nullptr) return std::unexpected("missing authenticated MCP request");
    const auto* admission = request.extensions().get<SharedAdmission>();
    if (admission == nullptr || !*admission) return std::unexpected("missing prepared module admission");
    // The captured strings are copied, not moved, because the same factory serves further
    // sessions.
    return new_session_server_state(module_root, *caller, *admission, operating_revision);
  };
}

}  // namespace kavro::oauth_sse
