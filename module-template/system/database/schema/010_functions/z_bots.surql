-- Bots' paths and lookups: who may use the files under bots/<key>/, and
-- finding a bot by name.

-- Called by the path grant test for every probe under bots/, inside
-- permission clauses: it answers and never throws. A bot's own agent account
-- and the account that created the bot may work in its folder; everyone else
-- needs an ordinary path grant.
DEFINE FUNCTION fn::bot_path_granted($path: string, $need: string) -> bool {
	LET $pieces = string::split($path, "/");
	IF array::len($pieces) < 2 OR $pieces[0] != "bots" OR $pieces[1] = "" { RETURN false; };
	LET $key = $pieces[1];
	LET $who = fn::session_user();
	IF $who != NONE {
		LET $bot = (SELECT db_user, created_by FROM bot WHERE key = $key LIMIT 1)[0];
		IF $bot != NONE AND ($bot.db_user = $who OR $bot.created_by = $who) { RETURN true; };
	};
	LET $rank = fn::grant_rank($need);
	LET $clean = IF string::starts_with($path, "/") { string::slice($path, 1) } ELSE { $path };
	LET $me = $auth.id;
	RETURN array::len(SELECT VALUE id FROM access_grant
		WHERE user = $me AND enabled = true AND fn::grant_rank(access) >= $rank
			AND ((string::ends_with(path_prefix, "/") AND string::starts_with($clean, path_prefix)) OR path_prefix = $clean)
		LIMIT 1) > 0;
} COMMENT "grant test for paths under bots/: the bot's own account and its creator work there, others need a path grant" PERMISSIONS FULL;

DEFINE FUNCTION fn::bot_by_name($name: string) -> option<object> {
	RETURN (SELECT id, name, key, db_user, created_by, archived FROM bot WHERE name = $name LIMIT 1)[0];
} COMMENT "the bot with this name, as the caller may see it, or NONE" PERMISSIONS FULL;
