-- Conversations between accounts and bots: membership, opening, naming,
-- sending and read positions.

-- Permission clauses call this: it answers and never throws.
DEFINE FUNCTION fn::conversation_member($participants: any) -> bool {
	LET $who = fn::session_user();
	IF $who = NONE OR !type::is_array($participants) { RETURN false; };
	IF $who IN $participants { RETURN true; };
	-- A bot's agent account takes part in the bot's conversations.
	LET $bots = $participants[WHERE type::is_record($this) AND record::tb($this) = "bot"];
	RETURN array::len($bots) > 0 AND array::len(SELECT VALUE id FROM bot_waker_lookup WHERE db_user = $who AND bot IN $bots LIMIT 1) > 0;
} COMMENT "true when the signed-in account takes part in a conversation with these participants" PERMISSIONS FULL;

-- The author a record session writes as in a conversation: the bot whose
-- agent account it is, when that bot takes part, else the account itself.
DEFINE FUNCTION fn::conversation_author($channel: any) -> option<record<user | bot>> {
	LET $who = fn::session_user();
	IF $who = NONE { RETURN NONE; };
	LET $participants = IF type::is_record($channel) { (SELECT VALUE participants FROM ONLY $channel) ?? [] } ELSE { [] };
	LET $bots = $participants[WHERE type::is_record($this) AND record::tb($this) = "bot"];
	LET $mine = IF array::len($bots) = 0 { NONE } ELSE { (SELECT VALUE bot FROM bot_waker_lookup WHERE db_user = $who AND bot IN $bots LIMIT 1)[0] };
	RETURN $mine ?? $who;
} COMMENT "the author a record session writes as: its bot in that conversation, else its own account" PERMISSIONS FULL;

DEFINE FUNCTION fn::conversation_require($channel: record<channel>) -> object {
	LET $room = (SELECT id, kind, name, participants FROM ONLY $channel);
	IF $room = NONE { THROW "This conversation is not available to your account."; };
	RETURN $room;
} COMMENT "the conversation the caller may see, or a refusal" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::conversation_open($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not an enabled record user"; };
	LET $others = array::map($args.participants ?? [], |$id| fn::record_from_text($id));
	LET $everyone = array::distinct(array::concat([$who], $others));
	LET $kind = IF $args.kind = "channel" { "channel" } ELSE { "dm" };
	-- A direct message between the same participants is reused.
	IF $kind = "dm" {
		LET $existing = (SELECT VALUE id FROM channel WHERE kind = "dm"
			AND array::len(participants) = array::len($everyone) AND participants ALLINSIDE $everyone LIMIT 1)[0];
		IF $existing != NONE { RETURN { id: <string>$existing, created: false }; };
	};
	LET $made = (CREATE ONLY channel SET kind = $kind, name = $args.name ?? "", participants = $everyone RETURN VALUE id);
	RETURN { id: <string>$made, created: true };
} COMMENT "open a conversation with the given participants; a direct message between the same people is reused" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::conversation_name($args: object) -> object {
	LET $room = fn::conversation_require(fn::record_from_text($args.channel));
	UPDATE $room.id SET name = $args.name ?? "" RETURN NONE;
	RETURN { id: <string>$room.id, name: $args.name ?? "" };
} COMMENT "rename a conversation the caller takes part in" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::conversation_next_seq($channel: record<channel>) -> int {
	-- The conversation keeps its highest position. The (channel, seq) index
	-- does not give it: the engine walks it forward only and reads (and
	-- checks the permission of) every message of the conversation for it.
	-- A conversation stored before the position was kept counts its messages.
	LET $kept = (SELECT VALUE last_seq FROM ONLY $channel);
	IF $kept != NONE { RETURN $kept + 1; };
	RETURN math::max(array::concat([0], SELECT VALUE seq FROM channel_message WHERE channel = $channel)) + 1;
} COMMENT "the next message position of a conversation" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- A delivery key makes a send safe to repeat: the same key in the same
-- conversation from the same author gives back the message it stored. The
-- author is the session's (its bot in a conversation it answers in); `as`
-- may only name that author.
DEFINE FUNCTION fn::message_send($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not an enabled record user"; };
	LET $room = fn::conversation_require(fn::record_from_text($args.channel));
	IF !type::is_string($args.body) OR string::trim($args.body) = "" { THROW "message is empty"; };
	LET $author = fn::conversation_author($room.id);
	IF $args.as != NONE AND (!type::is_string($args.as) OR $args.as != <string>$author) { THROW "You cannot speak as that participant."; };
	LET $key = IF type::is_string($args.key) AND $args.key != "" { $args.key } ELSE { NONE };
	LET $earlier = IF $key = NONE { NONE } ELSE {
		(SELECT id, seq, body FROM channel_message WHERE channel = $room.id AND author = $author AND key = $key LIMIT 1)[0]
	};
	-- A key names one message: with other words it is another message,
	-- which the first one must not stand for.
	IF $earlier != NONE AND $earlier.body != $args.body {
		THROW "delivery key was sent before with other words";
	};
	IF $earlier != NONE {
		RETURN { id: <string>$earlier.id, seq: $earlier.seq, channel: <string>$room.id, author: <string>$author };
	};
	LET $seq = fn::conversation_next_seq($room.id);
	LET $made = (CREATE ONLY channel_message SET channel = $room.id, author = $author, role = "user", body = $args.body, seq = $seq,
		key = $key RETURN VALUE id);
	RETURN { id: <string>$made, seq: $seq, channel: <string>$room.id, author: <string>$author };
} COMMENT "post a message from the signed-in account to a conversation it takes part in; a repeated delivery key returns the stored message, and with other words is refused" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::conversation_read($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not an enabled record user"; };
	LET $room = fn::conversation_require(fn::record_from_text($args.channel));
	LET $message = (SELECT seq, channel FROM ONLY fn::record_from_text($args.message));
	IF $message = NONE OR $message.channel != $room.id { THROW "Message is unavailable."; };
	LET $key = type::record("conversation_read", [$room.id, $who]);
	LET $stored = (SELECT VALUE seq FROM ONLY $key) ?? 0;
	-- A read position only moves forward.
	IF $message.seq > $stored {
		UPSERT $key SET channel = $room.id, user = $who, seq = $message.seq RETURN NONE;
	};
	RETURN { channel: <string>$room.id, seq: math::max([$message.seq, $stored]) };
} COMMENT "record that the signed-in account has read a conversation up to a message" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
