-- Keeps the bot lookup rows in step with the bot table.

DEFINE EVENT bot_waker_lookup_sync ON bot WHEN true THEN {
	LET $lookup = type::record("bot_waker_lookup", record::id($value.id));
	IF $event = "DELETE" {
		DELETE $lookup;
	} ELSE {
		UPSERT $lookup SET bot = $after.id, name = $after.name, db_user = $after.db_user,
			archived = $after.archived RETURN NONE;
	};
} COMMENT "mirror each bot into bot_waker_lookup and drop the mirror with the bot";

-- The agent account of a bot created by a record session is made here, with
-- the bot, and only here: an account that already exists under that id (a
-- person, an administrator, another bot's account, or an agent account an
-- administrator made for other work) is refused, so a bot never runs as an
-- account it was not made for, nor gives its creator power over one.
DEFINE EVENT bot_agent_account ON bot WHEN $event = "CREATE" AND $auth != NONE THEN {
	LET $agent = $after.db_user;
	-- Looked for whole: an account this transaction made reads back without
	-- its id.
	IF (SELECT * FROM ONLY $agent) != NONE {
		THROW "the bot account is not an agent account of its own";
	};
	CREATE $agent SET kind = "agent", name = $after.name, email = record::id($agent) + "@agents.invalid",
		home_key = record::id($agent), password_hash = crypto::argon2::generate(<string>rand::uuid::v4()) RETURN NONE;
} COMMENT "make the agent account of a bot a record session creates; an account that already exists is refused";
