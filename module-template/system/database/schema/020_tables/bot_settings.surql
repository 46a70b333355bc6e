-- Bots settings of the module (Settings → Bots): how much of a bot's
-- instructions and of the repository context go into its model calls. One
-- row, bot_settings:current; absent values mean the readers' defaults.

DEFINE TABLE bot_settings TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "bots settings of this module, one row";

DEFINE FIELD system_prompt_chars ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "most characters of a bot's instructions sent to its model; readers clamp it";
DEFINE FIELD repo_context_chars ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "most characters of file context given to a bot; readers clamp it";

DEFINE FUNCTION fn::bot_settings_get() -> object {
	RETURN (SELECT * OMIT id FROM ONLY bot_settings:current) ?? {};
} COMMENT "the module's bots settings object; empty when nothing is configured" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
