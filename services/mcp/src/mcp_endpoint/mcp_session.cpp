/*
 * Builds the server behind a new MCP session and the caller state that tool calls run under. The
 * factory takes the authenticated caller and the prepared admission from the request, so the
 * endpoint must set both before the protocol server runs. new_session_server_state turns them into
 * a McpSessionServer, which keeps the identity and admission of the request that opened it, while
 * request_caller_of gives a request its own caller state.
 */
#include "mcp_endpoint/mcp_session.hpp"

#include <utility>

#include "tool_table/tool_router.hpp"

namespace kavro::mcp_endpoint {

std::string session_identity(std::string_view issuer, const sealing::UserSession& session,
                             std::string_view served_module) {
  // Issuers are origins and module ids tokens: neither holds a line break.
  std::string identity(issuer);
  // The subject comes last, so the first two breaks split the parts without doubt. A token without
  // a module, served at "root" with subject "u1", ends in "root", "u1"; one signed in to "crm"
  // ends in "crm", "u1".
  identity += '\n';
  identity += session.module.value_or(std::string(served_module));
  identity += '\n';
  identity += session.subject;
  return identity;
}

// `admission` must not be null. The base and identity_ read it before admission_ takes it over;
// admission_ is declared last in the class, and declared ahead of identity_ it would leave a null
// pointer to read there.
McpSessionServer::McpSessionServer(std::string module_root, std::string subject, bool is_admin,
                                   SharedAdmission admission, std::string operating_revision,
                                   tool_table::ToolRouter router)
    : tool_table::ToolServer(admission->context->label, std::move(operating_revision), std::move(router)),
      module_root_(std::move(module_root)),
      subject_(std::move(subject)),
      identity_(session_identity(admission->context->issuer, admission->session, admission->served_module)),
      is_admin_(is_admin),
      admission_(std::move(admission)) {}

std::shared_ptr<const tool_kit::CallerState> caller_state_of(const PreparedModuleAdmission& admission,
                                                             std::string_view registry_root) {
  const sealing::UserSession& token = admission.session;
  auto caller = std::make_shared<tool_kit::CallerState>();
  caller->authenticated_module = token.module.value_or(admission.served_module);
  caller->registry_root = std::string(registry_root);
  // May differ from the module signed in to: a root token with the header naming "crm" has "root"
  // above and "crm" here. Without the header it stays empty.
  caller->default_module = admission.context->module_target;
  // The token knows its subject only where it signed in; admission uses the
  // root subject for a root sign-in and the local one elsewhere.
  caller->root_subject = token.subject;
  caller->local_subject = token.subject;
  caller->user_record = token.subject;
  caller->audit_origin = token.audit_origin;
  caller->caller_module = token.caller_module;
  caller->email_claim = token.email;
  caller->admin_claim = token.is_admin;
  return caller;
}

tool_table::RequestCaller request_caller_of(const PreparedModuleAdmission& admission,
                                            std::shared_ptr<session::RootReadsAhead> reads_ahead) {
  auto caller = caller_state_of(admission, kRegistryRoot);
  // The shared state is const, so the reads go into a copy that replaces it. They belong to one
  // request, which is why a session's own state is built without them.
  if (reads_ahead) {
    auto with = std::make_shared<tool_kit::CallerState>(*caller);
    with->reads_ahead = std::move(reads_ahead);
    caller = std::move(with);
  }
  return tool_table::RequestCaller{std::move(caller)};
}

std::shared_ptr<McpSessionServer> new_session_server_state(std::string module_root,
                                                           const AuthenticatedMcpRequest& caller,
                                                           SharedAdmission admission, std::string operating_revision,
                                                           std::shared_ptr<const tool_kit::ServiceState> service) {
  // Built before `admission` is moved into the server below, and used for both the router and the
  // connection hooks, so the two act for the same caller.
  const tool_table::RouteCaller who{caller_state_of(*admission, kRegistryRoot), std::move(service)};
  auto router = tool_table::tool_router(who);
  // The router is cut down before it moves into the server.
  tool_table::keep_session_tools(router);
  auto server =
      std::make_shared<McpSessionServer>(std::move(module_root), caller.session.subject, caller.session.is_admin,
                                         std::move(admission), std::move(operating_revision), std::move(router));
  server->set_connection_tools(tool_table::connection_tool_hooks(who));
  return server;
}

mcp::SessionFactory mcp_session_factory(std::string module_root, std::string operating_revision,
                                        std::shared_ptr<const tool_kit::ServiceState> service) {
  // The factory can run for many sessions, so it copies its captured strings and service pointer
  // into each server instead of moving them.
  return [module_root = std::move(module_root), operating_revision = std::move(operating_revision),
          service = std::move(service)](
             http::Request& request) -> std::expected<std::shared_ptr<mcp::ServerHandler>, std::string> {
    const auto* caller = request.extensions().get<AuthenticatedMcpRequest>();
    if (caller == nullptr) return std::unexpected("missing authenticated MCP request");
    const auto* admission = request.extensions().get<SharedAdmission>();
    // An empty pointer is refused like an absent one, since building the server dereferences it.
    if (admission == nullptr || !*admission) return std::unexpected("missing prepared module admission");
    return new_session_server_state(module_root, *caller, *admission, operating_revision, service);
  };
}

}  // namespace kavro::mcp_endpoint
