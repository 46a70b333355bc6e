#pragma once
// What the MCP endpoint hands to the MCP sessions it opens: the caller it
// authenticated and the module admission it prepared, both set on the
// request for as long as the MCP protocol server handles it; and the
// factory that binds each new session to them, with a tool server that
// offers only the session tools.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/mcp_http_service.hpp"
#include "sealing/user_session.hpp"
#include "tool_kit/service_context.hpp"
#include "tool_table/tool_router.hpp"
#include "tool_table/tool_server.hpp"

namespace kavro::mcp_endpoint {

// The caller as the endpoint authenticated it.
struct AuthenticatedMcpRequest {
  sealing::UserSession session;
};

// A request bound to its target module: the subject, the module the
// `kavro-module` header names (none: the session's own), the label the
// connection shows (that module, else the module the endpoint serves), and
// the issuer and public origin the request was served under.
struct McpRequestContext {
  std::string subject;
  std::optional<std::string> module_target;
  std::string label;
  std::string issuer;
  std::string public_origin;
};

// What admission of the session's tool calls starts from.
struct PreparedModuleAdmission {
  std::shared_ptr<const McpRequestContext> context;
  sealing::UserSession session;
  std::string served_module;
};
using SharedAdmission = std::shared_ptr<const PreparedModuleAdmission>;

// Whom a session belongs to: the issuer that served the token, the module
// it signed in to (else the served one) and its subject, so a root account
// and a module's local account with the same id are two people.
[[nodiscard]] std::string session_identity(std::string_view issuer, const sealing::UserSession& session,
                                           std::string_view served_module);

// The server side of one MCP session.
class McpSessionServer : public tool_table::ToolServer {
 public:
  McpSessionServer(std::string module_root, std::string subject, bool is_admin, SharedAdmission admission,
                   std::string operating_revision, tool_table::ToolRouter router);

  [[nodiscard]] const std::string& module_root() const { return module_root_; }
  [[nodiscard]] const std::string& subject() const { return subject_; }
  [[nodiscard]] bool is_admin() const { return is_admin_; }
  [[nodiscard]] const PreparedModuleAdmission& admission() const { return *admission_; }
  // session_identity of the token that opened the session.
  [[nodiscard]] const std::string& identity() const { return identity_; }
  // A person's sessions count against one limit, whichever token opened them.
  [[nodiscard]] std::string session_owner() const override { return identity_; }

 private:
  std::string module_root_;
  std::string subject_;
  std::string identity_;
  bool is_admin_ = false;
  SharedAdmission admission_;
};

// The caller state of the admitted token: its subject (the actor of audit
// rows), where it signed in, the module the request names, its audit
// origin, caller module and claims. `registry_root`: the registry's root
// module.
[[nodiscard]] std::shared_ptr<const tool_kit::CallerState> caller_state_of(const PreparedModuleAdmission& admission,
                                                                           std::string_view registry_root);

// The caller state of the token `admission` was prepared for, as the request
// carries it to the session's tool calls.
// Every token this service issues is registered under the root module.
inline constexpr std::string_view kRegistryRoot = "root";

// `reads_ahead`: the root admission reads made with this request's bearer
// check, for its tool call's admission.
[[nodiscard]] tool_table::RequestCaller request_caller_of(
    const PreparedModuleAdmission& admission, std::shared_ptr<session::RootReadsAhead> reads_ahead = nullptr);

// A session's server: the built-in tool router stripped to the session
// tools, its calls run for the admitted token.
[[nodiscard]] std::shared_ptr<McpSessionServer> new_session_server_state(
    std::string module_root, const AuthenticatedMcpRequest& caller, SharedAdmission admission,
    std::string operating_revision, std::shared_ptr<const tool_kit::ServiceState> service);

// Refuses a session ("missing authenticated MCP request", "missing prepared
// module admission") unless the endpoint set both values on the request.
[[nodiscard]] mcp::SessionFactory mcp_session_factory(std::string module_root, std::string operating_revision,
                                                      std::shared_ptr<const tool_kit::ServiceState> service);

}  // namespace kavro::mcp_endpoint
