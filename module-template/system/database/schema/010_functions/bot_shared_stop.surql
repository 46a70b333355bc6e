-- Asking a bot to stop answering: marks the open turn the caller may stop
-- and names it, so the service can also signal a reply running in its own
-- process. The caller must be the asker, the bot's creator or an
-- administrator.

DEFINE FUNCTION fn::bot_stop($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not an enabled record user"; };
	IF !type::is_string($args.turn) OR !string::starts_with($args.turn, "bot_turn:") { THROW "turn is required"; };
	LET $turn = (SELECT id, actor, status, bot.created_by AS creator FROM ONLY type::record($args.turn));
	IF $turn = NONE { THROW "turn not found"; };
	IF !fn::session_is_admin() AND $turn.actor != $who AND $turn.creator != $who { THROW "turn not found"; };
	IF $turn.status IN ["done", "failed", "stopped", "expired"] { RETURN { turn: NONE }; };
	UPDATE $turn.id SET stop = true RETURN NONE;
	RETURN { turn: <string>$turn.id };
} COMMENT "ask an open bot turn to stop; answers the turn to signal" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
