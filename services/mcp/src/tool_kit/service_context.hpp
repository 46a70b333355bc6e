#pragma once
// The tool service object of one MCP connection or in-process caller: who the
// caller is (fixed when the connection is set up) and the service state every
// caller shares. Tool handlers only read it; a body that starts further work
// takes its own copy.

#include <memory>
#include <optional>
#include <string>

#include "async/stop_signal.hpp"
#include "config/env_config.hpp"
#include "db/db_client.hpp"

namespace kavro::audit {
struct McpRequestScope;
class JoinedRow;
}  // namespace kavro::audit
namespace kavro::request {
struct RequestSession;
}  // namespace kavro::request
namespace kavro::session {
class RootReadsAhead;
class KeptModuleSessions;
}  // namespace kavro::session

namespace kavro::tool_kit {

// The caller's session state.
struct CallerState {
  std::string authenticated_module;           // where the caller signed in
  std::string registry_root;                  // the configured root of the module registry
  std::optional<std::string> default_module;  // the module the request names (the kavro-module header)
  std::optional<std::string> home_override;   // replaces the authenticated module as a key path's home
  std::string root_subject;                   // the caller as a subject of the root
  std::string local_subject;                  // the caller inside its authenticated module
  std::string user_record;                    // "user:<id>": the actor of audit rows
  std::optional<std::string> audit_origin;    // the access token's audit origin label
  std::optional<std::string> caller_module;   // from the sealed client registration; informative only
  std::optional<std::string> pinned_module;   // when set, the only module this caller may enter
  std::optional<std::string> scope_module;    // when set, targets must be it or one of its ancestors
  std::optional<std::string> email_claim;     // the access token's e-mail claim
  std::optional<bool> admin_claim;            // the access token's administrator claim
  // The root admission reads made with this request's bearer check; the
  // request's first root admission takes them. Null for other callers.
  std::shared_ptr<session::RootReadsAhead> reads_ahead;
};

// What every caller of the service shares.
struct ServiceState {
  config::EnvConfig config;  // module connections are derived from it
  db::DbClient system;       // the registry root's database, with the service's own rights
  std::string stage;         // the database name every module's database lives under
  // Module sessions root admissions reuse across a caller's calls; none:
  // every call signs in afresh.
  std::shared_ptr<session::KeptModuleSessions> kept_sessions;
};

struct ServiceContext {
  std::shared_ptr<const CallerState> caller;
  std::shared_ptr<const ServiceState> service;
  // The running MCP request, which a database authentication failure marks
  // for a new sign-in. Null outside one (bot turns, background work). It
  // lives as long as the request's handler; work that outlives the request
  // must not keep it.
  audit::McpRequestScope* request_scope = nullptr;
  // Fires when the client cancels the call or its MCP session ends; the
  // call's body then stops. None for calls nobody can cancel.
  std::optional<async::StopSignal> cancelled;
  // The session use_tool admitted, while a built-in tool it runs in process
  // works: that tool's own admission to the same module shares it instead
  // of admitting the caller again (audit/tool_admission.cpp). Null
  // otherwise; it lives as long as that tool's call.
  const request::RequestSession* admitted = nullptr;
  // use_tool's own row, not opened yet, while the built-in it runs in that
  // shared session starts: the built-in's row opens and completes in the
  // same requests as it (audit/audit_rows.hpp). Null otherwise.
  audit::JoinedRow* joined_row = nullptr;
  // The turn whose reply makes this call in process; a bot_ask it makes
  // asks as that turn's child. Absent for every other caller.
  std::optional<std::string> calling_turn;
};

// How the MCP endpoint hands a request's scope to the tools it runs: set on
// the HTTP request, found in the tool call's request values.
using SharedRequestScope = std::shared_ptr<audit::McpRequestScope>;

// The copy a body takes when it starts further work: the same shared handles
// and request, and no admitted session, which the further work may outlive.
[[nodiscard]] inline ServiceContext clone_service_context(const ServiceContext& context) {
  ServiceContext copy = context;
  copy.admitted = nullptr;
  copy.joined_row = nullptr;
  return copy;
}

}  // namespace kavro::tool_kit
