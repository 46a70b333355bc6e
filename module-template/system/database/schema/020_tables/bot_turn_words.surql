-- The asker's words in a turn: the follow-ups folded into a running reply
-- and the arguments of a call parked for approval. They reach whom the
-- conversation's history shows them to (the asker, the bot's own account,
-- the other participants, administrators), not the bot's creator, who may
-- read the turn row itself. So they live in a row of their own, guarded as
-- a whole: this engine hands out fields whose only guard is a field
-- permission whenever an index answers a read or the result is sorted.
-- The row is keyed like its turn and takes the turn's asker and
-- conversation from it; only the asker (whose session the turn functions
-- run in) writes it, and it goes with the turn once the turn is final
-- (040_events/bot_turn_words.surql).

DEFINE TABLE bot_turn_words TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
			AND (fn::session_admin() OR actor = $auth.id OR fn::conversation_member(channel.participants))
		FOR create, update WHERE fn::session_live() AND actor = $auth.id
		FOR delete NONE
	COMMENT "the asker's words in one bot turn, keyed like the turn; read as the conversation is";

DEFINE FIELD actor ON bot_turn_words TYPE option<record<user>>
	VALUE (SELECT VALUE actor FROM ONLY type::record("bot_turn", record::id($this.id)))
	COMMENT "the turn's asker, always taken from the turn of the same key";
DEFINE FIELD channel ON bot_turn_words TYPE option<record<channel>>
	VALUE (SELECT VALUE channel FROM ONLY type::record("bot_turn", record::id($this.id)))
	COMMENT "the turn's conversation, always taken from the turn of the same key";
DEFINE FIELD followups ON bot_turn_words TYPE array<string> DEFAULT []
	COMMENT "messages folded into the running reply, not yet taken";
DEFINE FIELD pending_args ON bot_turn_words TYPE option<object> FLEXIBLE
	COMMENT "arguments of the parked call";
-- The driver's last take of the follow-ups, by its name, with what it took:
-- a take sent again after its answer was lost hands the same over.
DEFINE FIELD take ON bot_turn_words TYPE option<string> COMMENT "the name of the last take of the follow-ups";
DEFINE FIELD taken ON bot_turn_words TYPE option<array<string>> COMMENT "the follow-ups the last take handed over";
