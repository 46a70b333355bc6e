-- Managing bots' outbound MCP connections: list, save and remove, for
-- administrators. The connections' secrets are stored through the secret
-- store's operations, not by these functions.

DEFINE FUNCTION fn::bot_mcp_list($args: object) -> array<object> {
	RETURN SELECT <string>id AS id, name, url, auth, bots, tools, use_rule, enabled, updated_at FROM bot_mcp ORDER BY name;
} COMMENT "the module's outbound MCP connections, as the caller may see them" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_save($args: object) -> object {
	IF $auth != NONE AND !fn::session_is_admin() { THROW "administrator required"; };
	IF !type::is_string($args.name) { THROW "name is required"; };
	LET $id = type::record("bot_mcp", $args.name);
	LET $fields = object::from_entries(object::entries($args)[WHERE $this[0] IN ["url", "auth", "bots", "tools", "use_rule", "enabled"]]);
	UPSERT $id MERGE object::extend($fields, { name: $args.name }) RETURN NONE;
	RETURN (SELECT <string>id AS id, name, url, auth, bots, tools, use_rule, enabled FROM ONLY $id);
} COMMENT "create or change one outbound MCP connection by name" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_remove($args: object) -> object {
	IF $auth != NONE AND !fn::session_is_admin() { THROW "administrator required"; };
	IF !type::is_string($args.name) { THROW "name is required"; };
	LET $id = type::record("bot_mcp", $args.name);
	LET $existed = (SELECT VALUE id FROM ONLY $id) != NONE;
	DELETE $id;
	RETURN { name: $args.name, removed: $existed };
} COMMENT "remove one outbound MCP connection by name" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
