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
