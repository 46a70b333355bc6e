-- Bots' outbound MCP connections: a remote MCP server a bot may use, with
-- its address, how it authenticates, which bots it serves, which of its tools
-- they may call and when a call needs approval. Secrets live in the module's
-- secret store, never here.

DEFINE TABLE bot_mcp TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "remote MCP servers that bots of this module may use";

DEFINE FIELD name ON bot_mcp TYPE string ASSERT $value = /^[a-z0-9]+(-[a-z0-9]+)*$/ AND string::len($value) <= 64
	COMMENT "the connection's name; unique";
DEFINE FIELD url ON bot_mcp TYPE string ASSERT string::starts_with($value, "https://") OR string::starts_with($value, "http://")
	COMMENT "the MCP endpoint of the remote server";
DEFINE FIELD auth ON bot_mcp TYPE string DEFAULT "bearer" ASSERT $value IN ["bearer", "oauth"]
	COMMENT "how the connection authenticates; its secret is in the secret store";
DEFINE FIELD bots ON bot_mcp TYPE array<record<bot>> DEFAULT []
	COMMENT "the bots this connection serves";
DEFINE FIELD tools ON bot_mcp TYPE array<string> DEFAULT []
	COMMENT "the remote tools bots may call; empty allows none";
DEFINE FIELD use_rule ON bot_mcp TYPE string DEFAULT "ask" ASSERT $value IN ["ask", "allow"]
	COMMENT "whether a call waits for a person's approval";
DEFINE FIELD enabled ON bot_mcp TYPE bool DEFAULT true COMMENT "a disabled connection is never used";
DEFINE FIELD updated_at ON bot_mcp TYPE datetime VALUE time::now() COMMENT "last change";

DEFINE INDEX bot_mcp_name_unique ON bot_mcp FIELDS name UNIQUE COMMENT "one connection per name";
