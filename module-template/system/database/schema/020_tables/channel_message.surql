-- Messages of conversations, ordered by seq within their conversation.

DEFINE TABLE channel_message TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
			AND (fn::session_admin() OR fn::conversation_member(channel.participants))
		FOR create WHERE fn::session_live() AND fn::conversation_member(channel.participants)
		FOR update, delete NONE
	COMMENT "one message of a conversation";

DEFINE FIELD channel ON channel_message TYPE record<channel> READONLY COMMENT "the conversation";
-- In a record session the author and role come from the session: a bot's
-- agent account writes as its bot (role "bot", or "tool" when it says so),
-- anyone else as themselves with role "user". Only a system session may
-- write another author, a "system" line, or another time.
DEFINE FIELD author ON channel_message TYPE record<user | bot> READONLY
	VALUE IF $auth = NONE { $value } ELSE { fn::conversation_author($this.channel) }
	COMMENT "who wrote it; taken from the session for record sessions";
DEFINE FIELD role ON channel_message TYPE string
	VALUE IF $auth = NONE { $value }
		ELSE IF record::tb($this.author) = "bot" { IF $value = "tool" { "tool" } ELSE { "bot" } }
		ELSE { "user" }
	ASSERT $value IN ["user", "bot", "tool", "system"] COMMENT "the author's role; taken from the session for record sessions";
DEFINE FIELD body ON channel_message TYPE string COMMENT "the message";
DEFINE FIELD seq ON channel_message TYPE int READONLY COMMENT "order of the message within its conversation";
DEFINE FIELD at ON channel_message TYPE datetime DEFAULT time::now() READONLY
	VALUE IF $auth = NONE { $value ?? time::now() } ELSE { time::now() }
	COMMENT "when it was written; the write time for record sessions";

DEFINE INDEX channel_message_seq_unique ON channel_message FIELDS channel, seq UNIQUE COMMENT "one message per position";
