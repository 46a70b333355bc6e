-- Append-only evidence of MCP tool calls, written by the service's audited
-- tool wrappers in system sessions; administrators read it.

DEFINE TABLE mcp_audit TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_admin()
        FOR create, update, delete NONE
    COMMENT "append-only evidence of MCP tool calls";

DEFINE FIELD tool ON mcp_audit TYPE string
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "the MCP tool that was called";

DEFINE FIELD user ON mcp_audit TYPE record<user>
    ASSERT $value != NONE
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "the record principal that made the call";

DEFINE FIELD caller_module ON mcp_audit TYPE option<string>
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "module id the registered client declared for itself; no proof the module made the call and never an input of authority";

DEFINE FIELD at ON mcp_audit TYPE datetime DEFAULT time::now() READONLY
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "when the call was opened; never changes";

DEFINE FIELD outcome ON mcp_audit TYPE string
    ASSERT $value IN ["open", "ok", "error", "abandoned"]
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "open while the tool runs, then ok, error or abandoned";

DEFINE FIELD error ON mcp_audit TYPE option<object> FLEXIBLE
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "structured error detail when the outcome is error";

DEFINE FIELD inputs ON mcp_audit TYPE any
    ASSERT type::is_null($value) = false
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "the call's arguments, secrets redacted";

DEFINE FIELD outputs ON mcp_audit TYPE any
    ASSERT type::is_null($value) = false
    PERMISSIONS FOR select WHERE fn::session_admin() FOR create, update NONE
    COMMENT "the call's result, secrets redacted";

DEFINE INDEX mcp_audit_at_idx ON mcp_audit FIELDS at, tool
    COMMENT "recent calls by time, then tool";

DEFINE INDEX mcp_audit_tool_idx ON mcp_audit FIELDS tool
    COMMENT "calls of one tool";

DEFINE INDEX mcp_audit_user_idx ON mcp_audit FIELDS user
    COMMENT "calls of one user";
