-- A final turn takes no follow-ups and holds no parked call: its words go.

DEFINE EVENT bot_turn_words_end ON bot_turn
	WHEN $event = "DELETE" OR ($event = "UPDATE" AND $after.status IN ["done", "failed", "stopped", "expired"])
	THEN { DELETE type::record("bot_turn_words", record::id(($after ?? $before).id)); }
	COMMENT "drop the words row of a turn once the turn is final or gone";
