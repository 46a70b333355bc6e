-- Conversations: direct messages and named channels between accounts and
-- bots of the module. Only participants (and administrators) see one.

DEFINE TABLE channel TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live() AND (fn::session_admin() OR fn::conversation_member(participants))
		FOR create WHERE fn::session_live()
		FOR update WHERE fn::session_live() AND (fn::session_admin() OR fn::conversation_member(participants))
		FOR delete WHERE fn::session_admin()
	COMMENT "one conversation";

DEFINE FIELD kind ON channel TYPE string DEFAULT "dm" ASSERT $value IN ["dm", "channel"] COMMENT "direct message or named channel";
DEFINE FIELD name ON channel TYPE string DEFAULT "" ASSERT string::len($value) <= 80 AND !string::contains($value, "\n")
	COMMENT "the conversation's name; may be empty";
DEFINE FIELD participants ON channel TYPE array<record<user | bot>> COMMENT "the accounts and bots taking part";
DEFINE FIELD created_at ON channel TYPE datetime DEFAULT time::now() READONLY COMMENT "creation time";
DEFINE FIELD updated_at ON channel TYPE datetime VALUE time::now() COMMENT "last change";
-- Kept by the messages' event in the transaction that stores a message, so
-- the next position is one read; a record session cannot set it.
DEFINE FIELD last_seq ON channel TYPE option<int>
	PERMISSIONS FOR select FULL FOR create, update WHERE $auth = NONE
	COMMENT "the highest message position taken; NONE until the conversation's first message since it was kept";
