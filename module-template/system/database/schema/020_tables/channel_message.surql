-- Messages of conversations, ordered by seq within their conversation.

DEFINE TABLE channel_message TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE $auth != NONE AND $auth.enabled = true
			AND ($auth.is_admin = true OR fn::conversation_member(channel.participants))
		FOR create WHERE $auth != NONE AND $auth.enabled = true AND fn::conversation_member(channel.participants)
		FOR update, delete NONE
	COMMENT "one message of a conversation";

DEFINE FIELD channel ON channel_message TYPE record<channel> READONLY COMMENT "the conversation";
DEFINE FIELD author ON channel_message TYPE record<user | bot> READONLY COMMENT "who wrote it";
DEFINE FIELD role ON channel_message TYPE string ASSERT $value IN ["user", "bot", "tool", "system"] COMMENT "the author's role";
DEFINE FIELD body ON channel_message TYPE string COMMENT "the message";
DEFINE FIELD seq ON channel_message TYPE int READONLY COMMENT "order of the message within its conversation";
DEFINE FIELD at ON channel_message TYPE datetime DEFAULT time::now() READONLY COMMENT "when it was written";

DEFINE INDEX channel_message_seq_unique ON channel_message FIELDS channel, seq UNIQUE COMMENT "one message per position";
