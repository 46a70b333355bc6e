-- How far each account has read each conversation.

DEFINE TABLE conversation_read TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select, create, update, delete WHERE fn::session_live() AND user = $auth.id
	COMMENT "one account's read position in one conversation";

DEFINE FIELD channel ON conversation_read TYPE record<channel> COMMENT "the conversation";
DEFINE FIELD user ON conversation_read TYPE record<user> COMMENT "the reader";
DEFINE FIELD seq ON conversation_read TYPE int COMMENT "the last message read";
DEFINE FIELD at ON conversation_read TYPE datetime VALUE time::now() COMMENT "when it was read";

DEFINE INDEX conversation_read_unique ON conversation_read FIELDS channel, user UNIQUE COMMENT "one position per reader";
