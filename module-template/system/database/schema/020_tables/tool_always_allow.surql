-- Standing approvals: an account's choice to let its bots call one tool of
-- one module without asking each time. fn::tool_always_allow records the
-- choice and fn::tool_is_always_allowed reads it.

DEFINE TABLE tool_always_allow TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select, create, delete WHERE fn::session_live() AND user = $auth.id
		FOR update NONE
	COMMENT "an account's standing approval of one tool";

DEFINE FIELD user ON tool_always_allow TYPE record<user> READONLY COMMENT "the approving account";
DEFINE FIELD module ON tool_always_allow TYPE string READONLY COMMENT "the module whose tool it is";
DEFINE FIELD tool ON tool_always_allow TYPE string READONLY COMMENT "the tool";
DEFINE FIELD native ON tool_always_allow TYPE bool DEFAULT false READONLY COMMENT "a built-in tool rather than a module's declared one";
DEFINE FIELD created_at ON tool_always_allow TYPE datetime DEFAULT time::now() READONLY COMMENT "when it was approved";

DEFINE INDEX tool_always_allow_unique ON tool_always_allow FIELDS user, module, tool UNIQUE COMMENT "one approval per tool";

DEFINE FUNCTION fn::tool_always_allow($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not an enabled record user"; };
	IF !type::is_string($args.module) OR !type::is_string($args.tool) OR $args.tool = "" { THROW "module and tool are required"; };
	LET $key = type::record("tool_always_allow", [$who, $args.module, $args.tool]);
	IF (SELECT VALUE id FROM ONLY $key) = NONE {
		CREATE $key SET user = $who, module = $args.module, tool = $args.tool, native = $args.native = true RETURN NONE;
	};
	RETURN { id: <string>$key, user: <string>$who, module: $args.module, tool: $args.tool,
		native: (SELECT VALUE native FROM ONLY $key) = true };
} COMMENT "record the signed-in account's standing approval of one tool; answers the receipt" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::tool_is_always_allowed($args: object) -> bool {
	LET $who = fn::session_user();
	IF $who = NONE OR !type::is_string($args.module) OR !type::is_string($args.tool) { RETURN false; };
	RETURN (SELECT VALUE id FROM ONLY type::record("tool_always_allow", [$who, $args.module, $args.tool])) != NONE;
} COMMENT "true when the signed-in account has approved this tool for good" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
