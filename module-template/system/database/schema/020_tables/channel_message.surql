-- Messages of conversations, ordered by seq within their conversation. A
-- bot's reply is a message too: its row names the turn it answers and the
-- account that asked, and its body grows while that turn is open.

DEFINE TABLE channel_message TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
			AND (fn::session_admin() OR fn::conversation_member(channel.participants))
		-- A reply or tool row belongs to the asker's own open turn in this
		-- conversation.
		FOR create WHERE fn::session_live() AND fn::conversation_member(channel.participants)
			AND (turn = NONE OR (turn.actor = $auth.id AND turn.channel = channel AND turn.status = 'open'))
		-- A reply row changes only while its turn is open or parked (a
		-- parked reply is closed from there), and only in the asker's
		-- session, which the turn engine writes through. A person's own
		-- question changes only to name the reply that took it: its body
		-- and the rest stay as they were stored (see the fields).
		FOR update WHERE fn::session_live() AND (
			(turn != NONE AND turn.actor = $auth.id AND turn.status IN ['open', 'waiting-approval'])
			OR (turn = NONE AND role = 'user' AND author = $auth.id)
		)
		FOR delete NONE
	COMMENT "one message of a conversation";

DEFINE FIELD channel ON channel_message TYPE record<channel> READONLY COMMENT "the conversation";
-- In a record session the author and role come from the session: a bot's
-- agent account writes as its bot (role "bot", or "tool" when it says so),
-- anyone else as themselves with role "user"; the rows of a bot's turn are
-- the turn's bot. Only a system session may write another author, a
-- "system" line, or another time.
DEFINE FIELD author ON channel_message TYPE record<user | bot> READONLY
	VALUE IF $auth = NONE { $value }
		ELSE IF $this.turn != NONE { (SELECT VALUE bot FROM ONLY $this.turn) }
		ELSE { fn::conversation_author($this.channel) }
	COMMENT "who wrote it; taken from the session for record sessions";
DEFINE FIELD role ON channel_message TYPE string
	VALUE IF $auth = NONE { $value }
		ELSE IF record::tb($this.author) = "bot" { IF $value = "tool" { "tool" } ELSE { "bot" } }
		ELSE { "user" }
	ASSERT $value IN ["user", "bot", "tool", "system"] COMMENT "the author's role; taken from the session for record sessions";
-- A question's words are kept as sent: only a reply's body grows.
DEFINE FIELD body ON channel_message TYPE string
	VALUE IF $before != NONE AND $auth != NONE AND $this.turn = NONE { $before } ELSE { $value }
	COMMENT "the message";
DEFINE FIELD seq ON channel_message TYPE int READONLY COMMENT "order of the message within its conversation";
DEFINE FIELD at ON channel_message TYPE datetime DEFAULT time::now() READONLY
	VALUE IF $before != NONE { $before } ELSE IF $auth = NONE { $value ?? time::now() } ELSE { time::now() }
	COMMENT "when it was written; the write time for record sessions";
DEFINE FIELD turn ON channel_message TYPE option<record<bot_turn>> READONLY COMMENT "the bot turn a reply or tool row belongs to";
DEFINE FIELD actor ON channel_message TYPE option<record<user>> READONLY
	VALUE IF $auth = NONE OR $this.turn = NONE { $value } ELSE { (SELECT VALUE actor FROM ONLY $this.turn) }
	COMMENT "for a turn's rows, the account that asked";
DEFINE FIELD name ON channel_message TYPE option<string> READONLY COMMENT "the tool of a tool row";
DEFINE FIELD key ON channel_message TYPE option<string> READONLY COMMENT "the sender's delivery key: a repeated send finds its message";
-- A question asked of a bot names the reply that took it (the one it
-- started, or the one being written that it joined), so that the question
-- sent again with its delivery key finds that reply. A question stored
-- before it was routed (a conversation's send) names it once the reply
-- takes it; once named, it stays. In a record session it names only the
-- sender's own reply in this conversation.
DEFINE FIELD taken_by ON channel_message TYPE option<record<bot_turn>>
	VALUE $before ?? $value
	ASSERT $value = NONE OR $auth = NONE OR ($value.actor = fn::session_user() AND $value.channel = $this.channel)
	COMMENT "for a question to a bot, the reply that took it";

DEFINE INDEX channel_message_seq_unique ON channel_message FIELDS channel, seq UNIQUE COMMENT "one message per position";
DEFINE INDEX channel_message_turn_idx ON channel_message FIELDS turn COMMENT "the rows of one turn";

DEFINE INDEX channel_message_key_idx ON channel_message FIELDS channel, author, key COMMENT "a delivery key's message in its conversation";

-- Every stored message raises its conversation's highest position, whoever
-- wrote it. A conversation stored before the position was kept counts its
-- messages once, here.
DEFINE EVENT channel_message_last_seq ON channel_message WHEN $event = "CREATE" THEN {
	LET $kept = (SELECT VALUE last_seq FROM ONLY $after.channel);
	LET $last = IF $kept != NONE { $kept } ELSE {
		math::max(array::concat([0], SELECT VALUE seq FROM channel_message WHERE channel = $after.channel))
	};
	IF $kept = NONE OR $after.seq > $last {
		UPDATE $after.channel SET last_seq = math::max([$last, $after.seq]) RETURN NONE;
	};
} COMMENT "raise the conversation's highest message position with each new message";
