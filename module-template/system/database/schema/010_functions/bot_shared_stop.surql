-- Asking a bot to stop answering: marks the open turn the caller may stop
-- (named, or the caller's running reply of the named bot) and names it, so the service can also signal a reply running in its own
-- process. The caller must be the asker, the bot's creator or an
-- administrator.

DEFINE FUNCTION fn::bot_stop($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not an enabled record user"; };
	-- A bot named instead of a turn: the caller's own running reply of that
	-- bot, in the named conversation when one is given.
	LET $named = IF $args.turn = NONE AND type::is_string($args.name) {
		LET $bot = (SELECT VALUE id FROM bot WHERE name = string::trim($args.name) LIMIT 1)[0];
		IF $bot = NONE { THROW "no bot by that name"; };
		LET $running = SELECT id, created_at FROM bot_turn WHERE bot = $bot AND actor = $who
			AND status IN ["open", "waiting-approval"] AND ($args.channel = NONE OR <string>channel = $args.channel)
			ORDER BY created_at DESC LIMIT 1;
		IF array::len($running) = 0 { NONE } ELSE { <string>$running[0].id }
	} ELSE { $args.turn };
	IF $args.turn = NONE AND type::is_string($args.name) AND $named = NONE { THROW "no reply in progress"; };
	IF !type::is_string($named) OR !string::starts_with($named, "bot_turn:") { THROW "turn is required"; };
	LET $turn = (SELECT id, actor, status, reply, reply_char_cap, bot.created_by AS creator FROM ONLY fn::record_from_text($named));
	IF $turn = NONE { THROW "turn not found"; };
	IF !fn::session_is_admin() AND $turn.actor != $who AND $turn.creator != $who { THROW "turn not found"; };
	IF $turn.status IN ["done", "failed", "stopped", "expired"] { RETURN { turn: NONE }; };
	-- A reply parked for approval has no driver to see the flag: it is
	-- settled here, its text so far kept under the note, so the bot is free
	-- for the next ask at once.
	IF $turn.status = "waiting-approval" {
		LET $note = "\n\n_Stopped._";
		LET $body = IF $turn.reply = NONE { NONE } ELSE { (SELECT VALUE body FROM ONLY $turn.reply) };
		LET $kept = IF $body = NONE OR string::trim($body) = "" OR $body = "…" { "Stopped." }
			ELSE IF string::ends_with($body, $note) OR string::len($body) + string::len($note) > $turn.reply_char_cap { $body }
			ELSE { $body + $note };
		IF $turn.reply != NONE { UPDATE $turn.reply SET body = $kept RETURN NONE; };
		UPDATE $turn.id SET stop = true, denied = true, status = "stopped", lease_owner = NONE, lease_until = NONE, followups = [],
			pending_tool = NONE, pending_native = NONE, pending_module = NONE, pending_args = NONE, pending_tool_use_id = NONE
			RETURN NONE;
		RETURN { turn: <string>$turn.id, status: "stopped" };
	};
	UPDATE $turn.id SET stop = true RETURN NONE;
	RETURN { turn: <string>$turn.id };
} COMMENT "ask an open bot turn to stop; answers the turn to signal" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
