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
} COMMENT "the bot with this name, as the caller may see it, or NONE" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- One page of the bots the caller may see, ordered by key; `after` is the
-- key the previous page ended with.
DEFINE FUNCTION fn::bot_list($args: object) -> object {
	LET $limit = math::min([100, math::max([1, IF type::is_int($args.limit) { $args.limit } ELSE { 50 }])]);
	LET $after = IF type::is_string($args.after) { $args.after } ELSE { "" };
	LET $archived = $args.include_archived = true;
	LET $page = SELECT name, key, archived, <string>db_user AS db_user, <string>created_by AS created_by, created_at
		FROM bot WHERE key > $after AND ($archived OR archived = false) ORDER BY key LIMIT $limit;
	RETURN { bots: $page, next: IF array::len($page) = $limit { array::last($page).key } ELSE { NONE } };
} COMMENT "one page of the bots the caller may see, by key" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- One bot by name with its latest turns.
DEFINE FUNCTION fn::bot_read($args: object) -> object {
	IF !type::is_string($args.name) { THROW "Name the bot."; };
	LET $bot = fn::bot_by_name($args.name);
	IF $bot = NONE { THROW "bot not found"; };
	LET $limit = math::min([100, math::max([1, IF type::is_int($args.limit) { $args.limit } ELSE { 50 }])]);
	LET $id = $bot.id;
	LET $turns = SELECT <string>id AS id, state, heartbeat, created_at FROM bot_turn WHERE bot = $id ORDER BY created_at DESC LIMIT $limit;
	RETURN object::extend($bot, { id: <string>$bot.id, db_user: <string>$bot.db_user, created_by: <string>$bot.created_by, turns: $turns });
} COMMENT "one bot by name, with its latest turns the caller may see" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
