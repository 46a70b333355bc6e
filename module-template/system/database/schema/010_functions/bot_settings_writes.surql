-- Writing the bots settings: administrators store the members they give;
-- the others stay as they were.

DEFINE FUNCTION fn::bot_settings_set($settings: object) -> object {
	IF $auth != NONE AND !fn::session_is_admin() { THROW "administrator required"; };
	LET $known = ["system_prompt_chars", "repo_context_chars", "tools_per_reply", "time_limit_secs", "reply_token_budget",
		"reply_char_cap", "tool_result_char_cap", "tokens_per_user_per_day", "ask_depth"];
	LET $given = object::from_entries(object::entries($settings)[WHERE $this[0] IN $known]);
	UPSERT bot_settings:current MERGE $given RETURN NONE;
	RETURN fn::bot_settings_get();
} COMMENT "store the given bots settings members" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
