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

-- The limits of one reply, fixed on its turn when it is asked for. Absent
-- values mean the defaults of fn::bot_reply_limits.
DEFINE FIELD tools_per_reply ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "Tools per reply: model calls of one reply that may hand tools on; 0 disables tools";
DEFINE FIELD time_limit_secs ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 1
	COMMENT "Time limit: seconds one reply may run";
DEFINE FIELD reply_token_budget ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 1
	COMMENT "Reply length budget: tokens one reply may use; absent for no limit";
DEFINE FIELD reply_char_cap ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 1
	COMMENT "most characters of one reply";
DEFINE FIELD tool_result_char_cap ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 1
	COMMENT "most characters of one tool result";
DEFINE FIELD tokens_per_user_per_day ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 1
	COMMENT "Tokens per user per day, over the last 24 hours; absent for no limit";
DEFINE FIELD ask_depth ON bot_settings TYPE option<int> ASSERT $value = NONE OR $value >= 0
	COMMENT "Ask depth: how deep bots may ask other bots within one reply";
