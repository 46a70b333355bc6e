-- Whether the signed-in account may address a bot: the bot exists, is not
-- archived, and the caller is an enabled account of the module. Shared by
-- the bot functions that act on a bot's turns.

DEFINE FUNCTION fn::bot_admits($bot: record<bot>) -> bool {
	LET $who = fn::session_user();
	IF $who = NONE { RETURN false; };
	IF (SELECT VALUE enabled FROM ONLY $who) != true { RETURN false; };
	LET $row = (SELECT archived FROM ONLY $bot);
	RETURN $row != NONE AND $row.archived != true;
} COMMENT "true when the signed-in enabled account may address this bot" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
