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

-- The agent account of a bot created by a record session: made here with the
-- bot, or, when the row already exists, accepted only if it is an agent
-- account no other bot uses, so a bot can never run as a person or an
-- administrator, nor give its creator power over another bot's account.
DEFINE EVENT bot_agent_account ON bot WHEN $event = "CREATE" AND $auth != NONE THEN {
	LET $agent = $after.db_user;
	LET $row = (SELECT kind FROM ONLY $agent);
	IF $row = NONE {
		CREATE $agent SET kind = "agent", name = $after.name, email = record::id($agent) + "@agents.invalid",
			home_key = record::id($agent), password_hash = crypto::argon2::generate(<string>rand::uuid::v4()) RETURN NONE;
	} ELSE IF ($row.kind ?? "person") != "agent" OR array::len(SELECT VALUE id FROM bot WHERE db_user = $agent AND id != $after.id LIMIT 1) > 0 {
		THROW "the bot account is not an agent account of its own";
	};
} COMMENT "make the agent account of a bot a record session creates, or refuse an account that is not that bot's own";
