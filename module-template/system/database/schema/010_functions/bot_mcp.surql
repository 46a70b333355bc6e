-- Managing bots' outbound MCP connections: list, save and remove them, keep
-- their credentials in the secret store, and the default use rule. Writing is
-- for administrators (and system sessions); the service calls these with one
-- $args object. A connection's name is a letter, then letters or digits, at
-- most 32, compared in lower case; its credential lives in module_env, group
-- 'mcp', under "mcp_<name>" (a name module_env keeps for that group), an
-- OAuth client secret under the same name followed by "_secret".

DEFINE FUNCTION fn::bot_mcp_writer() -> bool {
	RETURN $auth = NONE OR (fn::session_admin() AND $auth.must_reset_password != true);
} COMMENT "true for a system session and an enabled administrator without a pending password reset" PERMISSIONS FULL;

DEFINE FUNCTION fn::bot_mcp_key($name: any) -> string {
	IF !type::is_string($name) { THROW "name is required"; };
	LET $key = string::lowercase(string::trim($name));
	IF !string::matches($key, "^[a-z][a-z0-9]{0,31}$") {
		THROW "connection name must be a letter, then letters or numbers, at most 32 characters";
	};
	RETURN $key;
} COMMENT "a connection's name as stored, or why it is not one" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_bot($name: any) -> record<bot> {
	IF !type::is_string($name) { THROW "bot must be a text"; };
	LET $key = string::lowercase(string::trim($name));
	LET $bot = (SELECT VALUE id FROM bot WHERE name_key = $key)[0]
		?? (SELECT VALUE id FROM bot WHERE string::lowercase(string::trim(name)) = $key)[0];
	IF $bot = NONE { THROW "bot not found"; };
	-- A bot written before name_key existed gets it now, so that connections find it.
	IF (SELECT VALUE name_key FROM ONLY $bot) = NONE { UPDATE $bot RETURN NONE; };
	RETURN $bot;
} COMMENT "the bot of a name, matched trimmed and case-insensitively" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_put_secret($name: string, $value: any) -> bool {
	IF !fn::bot_mcp_writer() { THROW "administrator required"; };
	IF $value = NONE OR $value = "" {
		DELETE module_env WHERE name = $name AND group = "mcp" RETURN NONE;
	} ELSE {
		UPSERT module_env SET name = $name, value = $value, group = "mcp" WHERE name = $name AND group = "mcp" RETURN NONE;
	};
	RETURN $value != NONE AND $value != "";
} COMMENT "store or clear one outbound MCP secret" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_stored($name: any) -> object {
	IF !fn::bot_mcp_writer() { THROW "administrator required"; };
	LET $key = fn::bot_mcp_key($name);
	LET $stored = (SELECT * FROM ONLY type::record("bot_mcp", $key));
	IF $stored = NONE { THROW "mcp connection " + $key + " was not found"; };
	RETURN $stored;
} COMMENT "an existing connection for a secret write" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_list($args: object) -> object {
	IF !fn::bot_mcp_writer() { THROW "administrator required"; };
	LET $bot = IF $args.bot != NONE AND $args.bot != NULL { fn::bot_mcp_bot($args.bot) } ELSE { NONE };
	LET $assignments = SELECT <string>id AS id, bot.name AS bot, connection.name AS connection, tools ?? NULL AS tools
		FROM bot_mcp_assignment WHERE $bot = NONE OR bot = $bot;
	LET $connections = SELECT name, url, enabled, auth, use_rule, allow_private ?? false AS allow_private, setup_url,
			oauth_client_id, oauth_scopes, credential_key,
			(SELECT VALUE id FROM module_env WHERE group = "mcp" AND name = $parent.credential_key) != [] AS has_credential,
			(SELECT VALUE id FROM module_env WHERE group = "mcp" AND name = $parent.credential_key + "_secret") != [] AS client_secret
		FROM bot_mcp WHERE $bot = NONE OR name IN $assignments.connection ORDER BY name;
	RETURN {
		connections: $connections,
		assignments: array::sort::asc($assignments.map(|$a| [$a.connection, $a.bot, $a])).map(|$e| $e[2])
	};
} COMMENT "the module's outbound MCP connections and assignments, or those of one bot; never a secret" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_save($args: object) -> object {
	IF !fn::bot_mcp_writer() { THROW "administrator required"; };
	LET $key = fn::bot_mcp_key($args.name);
	LET $id = type::record("bot_mcp", $key);
	LET $stored = (SELECT * FROM ONLY $id);
	-- A null member counts as omitted: the stored value stays.
	LET $url = $args.url ?? NONE;
	LET $kind = $args.auth ?? NONE;
	LET $setup_url = $args.setup_url ?? NONE;
	LET $enabled = $args.enabled ?? NONE;
	LET $use_rule = $args.use_rule ?? NONE;
	LET $allow_private = $args.allow_private ?? NONE;
	LET $client_id = $args.client_id ?? NONE;
	LET $scopes = $args.scopes ?? NONE;
	LET $tools = $args.tools ?? NONE;
	LET $bearer = $args.bearer ?? NONE;
	IF $url != NONE AND !(type::is_string($url) AND (string::starts_with($url, "https://") OR string::starts_with($url, "http://"))) {
		THROW "url must be an http or https URL";
	};
	IF $stored = NONE AND $url = NONE { THROW "url is required for a new connection"; };
	IF $kind != NONE AND $kind NOT IN ["bearer", "oauth"] { THROW "auth must be bearer or oauth"; };
	IF $use_rule != NONE AND !(type::is_string($use_rule) AND string::matches($use_rule, "^mcp_use_[a-z][a-z0-9_]{0,48}$")) {
		THROW "use_rule must name a function mcp_use_ followed by a lower-case letter, then letters, digits or _";
	};
	IF $enabled != NONE AND !type::is_bool($enabled) { THROW "enabled must be a boolean"; };
	IF $allow_private != NONE AND !type::is_bool($allow_private) { THROW "allow_private must be a boolean"; };
	IF $setup_url != NONE AND !type::is_string($setup_url) { THROW "setup_url must be a text"; };
	IF $client_id != NONE AND !type::is_string($client_id) { THROW "client_id must be a text"; };
	IF $bearer != NONE AND !type::is_string($bearer) { THROW "bearer must be a text"; };
	IF $scopes != NONE AND !(type::is_array($scopes) AND $scopes.all(|$s| type::is_string($s))) { THROW "scopes must be a list of texts"; };
	IF $tools != NONE AND !(type::is_array($tools) AND $tools.all(|$s| type::is_string($s))) { THROW "tools must be a list of texts"; };
	LET $credential_key = $stored.credential_key ?? ("mcp_" + $key);
	LET $stored_rule = $stored.use_rule ?? "";
	UPSERT $id SET
		name = $key,
		url = $url ?? $stored.url,
		auth = $kind ?? $stored.auth ?? "bearer",
		enabled = $enabled ?? $stored.enabled ?? true,
		use_rule = $use_rule ?? (IF string::starts_with($stored_rule, "mcp_use_") { $stored_rule } ELSE { "mcp_use_admins" }),
		allow_private = $allow_private ?? $stored.allow_private ?? false,
		-- A setup page belongs to its endpoint: a new URL without one clears it.
		setup_url = IF $setup_url != NONE { IF $setup_url = "" { NONE } ELSE { $setup_url } }
			ELSE IF $url != NONE AND $url != $stored.url { NONE } ELSE { $stored.setup_url },
		oauth_client_id = IF $client_id != NONE { IF $client_id = "" { NONE } ELSE { $client_id } } ELSE { $stored.oauth_client_id },
		oauth_scopes = $scopes ?? $stored.oauth_scopes ?? [],
		credential_key = $credential_key
	RETURN NONE;
	IF $bearer != NONE { fn::bot_mcp_put_secret($credential_key, $bearer); };
	IF $args.bot != NONE AND $args.bot != NULL {
		LET $bot = fn::bot_mcp_bot($args.bot);
		LET $pair = type::record("bot_mcp_assignment", [$bot, $id]);
		IF $tools != NONE {
			UPSERT $pair SET bot = $bot, connection = $id, tools = $tools RETURN NONE;
		} ELSE {
			-- A new assignment without tools allows every tool; an old one keeps its list.
			UPSERT $pair SET bot = $bot, connection = $id RETURN NONE;
		};
	};
	RETURN (SELECT name, url, enabled, auth, use_rule, allow_private, setup_url, oauth_client_id, oauth_scopes, credential_key FROM ONLY $id);
} COMMENT "create or change one outbound MCP connection by name, its bearer token and one bot's assignment" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_remove($args: object) -> object {
	IF !fn::bot_mcp_writer() { THROW "administrator required"; };
	LET $key = fn::bot_mcp_key($args.name);
	LET $id = type::record("bot_mcp", $key);
	IF $args.bot != NONE AND $args.bot != NULL {
		LET $bot = fn::bot_mcp_bot($args.bot);
		LET $pair = type::record("bot_mcp_assignment", [$bot, $id]);
		LET $existed = (SELECT VALUE id FROM ONLY $pair) != NONE;
		DELETE $pair;
		RETURN { name: $key, bot: (SELECT VALUE name FROM ONLY $bot), removed: $existed };
	};
	LET $stored = (SELECT * FROM ONLY $id);
	LET $credential_key = $stored.credential_key ?? ("mcp_" + $key);
	DELETE bot_mcp_assignment WHERE connection = $id;
	DELETE module_env WHERE group = "mcp" AND name IN [$credential_key, $credential_key + "_secret"];
	DELETE $id;
	RETURN { name: $key, removed: $stored != NONE };
} COMMENT "remove one bot's assignment, or the connection with every assignment and its credentials" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_store_secret($args: object) -> object {
	LET $stored = fn::bot_mcp_stored($args.name);
	IF !type::is_string($args.secret) OR $args.secret = "" { THROW "secret must be a non-empty text"; };
	fn::bot_mcp_put_secret($stored.credential_key ?? ("mcp_" + $stored.name), $args.secret);
	RETURN { name: $stored.name, stored: true };
} COMMENT "keep a connection's credential (a bearer token or an OAuth token record as JSON text)" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_store_client_secret($args: object) -> object {
	LET $stored = fn::bot_mcp_stored($args.name);
	IF !type::is_string($args.client_secret) { THROW "client_secret must be a text"; };
	fn::bot_mcp_put_secret(($stored.credential_key ?? ("mcp_" + $stored.name)) + "_secret", $args.client_secret);
	RETURN { name: $stored.name, stored: $args.client_secret != "" };
} COMMENT "keep or clear (empty text) a connection's pre-registered OAuth client secret" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::bot_mcp_store_refreshed($args: object) -> object {
	LET $stored = fn::bot_mcp_stored($args.name);
	IF !type::is_string($args.secret) OR $args.secret = "" { THROW "secret must be a non-empty text"; };
	fn::bot_mcp_put_secret($stored.credential_key ?? ("mcp_" + $stored.name), $args.secret);
	RETURN { name: $stored.name, stored: true };
} COMMENT "replace a connection's OAuth token record with its refreshed one" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::mcp_use_admins($args: object) -> bool {
	RETURN fn::session_admin();
} COMMENT "the default use rule: only an enabled administrator may make a bot use the connection" PERMISSIONS FULL;
