-- Bots' outbound MCP connections: a remote MCP server that bots of the module
-- may use, with its address, how it authenticates, the use rule that decides
-- who may make a bot use it and whether it may reach a local server. Which
-- bots use it, and which of its tools they see, is bot_mcp_assignment's.
-- Secrets live in the module's secret store (module_env, group 'mcp', under
-- credential_key), never here.

DEFINE TABLE bot_mcp TYPE NORMAL SCHEMAFULL
	-- Addresses may carry keys in their query and name credential keys: what
	-- the list endpoint shows administrators only, the table shows them only.
	PERMISSIONS
		FOR select WHERE fn::bot_mcp_writer()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "remote MCP servers that bots of this module may use";

-- fn::bot_mcp_save keeps names to a letter, then letters or digits, at most 32.
DEFINE FIELD name ON bot_mcp TYPE string ASSERT $value = /^[a-z0-9]+(-[a-z0-9]+)*$/ AND string::len($value) <= 64
	COMMENT "the connection's name; unique";
DEFINE FIELD url ON bot_mcp TYPE string ASSERT string::starts_with($value, "https://") OR string::starts_with($value, "http://")
	COMMENT "the MCP endpoint of the remote server";
DEFINE FIELD auth ON bot_mcp TYPE string DEFAULT "bearer" ASSERT $value IN ["bearer", "oauth"]
	COMMENT "how the connection authenticates; its secret is in the secret store";
-- 'ask' and 'allow' are what rows written before use rules may hold; readers
-- take them for the default rule.
DEFINE FIELD use_rule ON bot_mcp TYPE string DEFAULT "mcp_use_admins"
	ASSERT $value IN ["ask", "allow"] OR string::matches($value, "^mcp_use_[a-z][a-z0-9_]{0,48}$")
	COMMENT "the function fn::mcp_use_* that decides who may make a bot use this connection";
DEFINE FIELD enabled ON bot_mcp TYPE bool DEFAULT true COMMENT "a disabled connection is never used";
DEFINE FIELD credential_key ON bot_mcp TYPE option<string> ASSERT $value = NONE OR string::matches($value, "^mcp_[a-z][a-z0-9]{0,31}$")
	COMMENT "the module_env name (group mcp) of the credential; the OAuth client secret is under it followed by _secret";
DEFINE FIELD allow_private ON bot_mcp TYPE option<bool> DEFAULT false
	COMMENT "may reach loopback and private addresses, when the operator allows local servers too";
DEFINE FIELD setup_url ON bot_mcp TYPE option<string>
	COMMENT "a browser setup or sign-in page for the endpoint; never a credential";
DEFINE FIELD oauth_client_id ON bot_mcp TYPE option<string> COMMENT "a pre-registered OAuth client id";
DEFINE FIELD oauth_scopes ON bot_mcp TYPE option<array<string>> COMMENT "the OAuth scopes to request";
DEFINE FIELD updated_at ON bot_mcp TYPE datetime VALUE time::now() COMMENT "last change";

-- Which bots a connection serves moved to bot_mcp_assignment.
REMOVE FIELD IF EXISTS bots ON bot_mcp;
REMOVE FIELD IF EXISTS tools ON bot_mcp;

DEFINE INDEX bot_mcp_name_unique ON bot_mcp FIELDS name UNIQUE COMMENT "one connection per name";

-- One row per (bot, connection): the bot may use the connection, and sees
-- the remote tools its allowlist names (NONE: every tool).
DEFINE TABLE bot_mcp_assignment TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::bot_mcp_writer()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "outbound MCP connections assigned to bots";

DEFINE FIELD bot ON bot_mcp_assignment TYPE record<bot> READONLY COMMENT "the bot";
DEFINE FIELD connection ON bot_mcp_assignment TYPE record<bot_mcp> READONLY COMMENT "the connection";
DEFINE FIELD tools ON bot_mcp_assignment TYPE option<array<string>>
	COMMENT "the remote tools the bot sees; NONE allows every tool, an empty list none";
DEFINE FIELD updated_at ON bot_mcp_assignment TYPE datetime VALUE time::now() COMMENT "last change";

DEFINE INDEX bot_mcp_assignment_pair ON bot_mcp_assignment FIELDS bot, connection UNIQUE COMMENT "one assignment per bot and connection";
