-- A lookup from a bot's name and agent account to the bot, kept by the bot
-- events, so that wakers and admission can find a bot without reading the
-- bot table itself.

DEFINE TABLE bot_waker_lookup TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete NONE
	COMMENT "bot lookup rows mirrored from the bot table; written only by its events";

DEFINE FIELD bot ON bot_waker_lookup TYPE record<bot> COMMENT "the bot";
DEFINE FIELD name ON bot_waker_lookup TYPE string COMMENT "the bot's name";
DEFINE FIELD db_user ON bot_waker_lookup TYPE record<user> COMMENT "the bot's agent account";
DEFINE FIELD archived ON bot_waker_lookup TYPE bool DEFAULT false COMMENT "whether the bot is archived";

DEFINE INDEX bot_waker_lookup_name_idx ON bot_waker_lookup FIELDS name COMMENT "bot by name";
DEFINE INDEX bot_waker_lookup_user_idx ON bot_waker_lookup FIELDS db_user COMMENT "bot by agent account";
