-- A lookup row must mirror an existing bot exactly; anything else is refused,
-- so the lookup can never point a name at another account.

DEFINE EVENT bot_waker_lookup_mirror_guard ON bot_waker_lookup
	WHEN $event IN ["CREATE", "UPDATE"]
	THEN {
		LET $bot = (SELECT name, db_user FROM ONLY $after.bot);
		IF $bot = NONE OR $bot.name != $after.name OR $bot.db_user != $after.db_user {
			THROW "bot lookup does not match its bot";
		};
	}
	COMMENT "refuse lookup rows that do not mirror their bot";
