-- Bots of the module: each has a name people address it by, a key that
-- names its folder bots/<key>/ (instructions in its README.md, working memory
-- in its Cortex), an agent account of its own under which its turns run,
-- and the account that created it.

DEFINE TABLE bot TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create WHERE fn::session_live() AND ($auth.kind ?? "person") != "agent"
		FOR update WHERE fn::session_live() AND (fn::session_admin() OR created_by = $auth.id)
		FOR delete WHERE fn::session_admin()
	COMMENT "bots of this module";

DEFINE FIELD name ON bot TYPE string ASSERT string::len(string::trim($value)) > 0 AND string::len($value) <= 80
	COMMENT "the name people address the bot by; unique among bots";
-- Filled on every write; a bot written before the field existed gets it when
-- a connection is first assigned to it.
DEFINE FIELD name_key ON bot TYPE option<string> VALUE string::lowercase(string::trim($this.name))
	COMMENT "the name trimmed and lower-cased, by which connections find their bot";
DEFINE FIELD key ON bot TYPE string READONLY ASSERT $value = /^[a-z0-9]+(-[a-z0-9]+)*$/ AND string::len($value) <= 80
	COMMENT "names the bot's folder bots/<key>/; fixed at creation";
-- A record session cannot name the account: the bot gets an agent account of
-- its own, user:⟨bot-<key>⟩, which the event bot_agent_account makes. Only a
-- system session may bind another account.
DEFINE FIELD db_user ON bot TYPE record<user> READONLY
	VALUE IF $auth != NONE AND type::is_record($auth) { type::record("user", "bot-" + $this.key) } ELSE { $value }
	COMMENT "the bot's agent account, under which its turns run; made for the bot when a record session creates it";
DEFINE FIELD created_by ON bot TYPE record<user> READONLY
	VALUE IF $auth != NONE AND type::is_record($auth) { $auth } ELSE { $value }
	COMMENT "the account that created the bot; a record session cannot name another";
DEFINE FIELD archived ON bot TYPE bool DEFAULT false
	COMMENT "an archived bot takes no turns";
DEFINE FIELD archived_at ON bot TYPE option<datetime> COMMENT "when the bot was archived; NONE while it is in use";
DEFINE FIELD created_at ON bot TYPE datetime DEFAULT time::now() READONLY
	COMMENT "creation time";
DEFINE FIELD updated_at ON bot TYPE datetime VALUE time::now()
	COMMENT "last change";

DEFINE INDEX bot_name_unique ON bot FIELDS name UNIQUE COMMENT "one bot per name";
DEFINE INDEX bot_key_unique ON bot FIELDS key UNIQUE COMMENT "one bot per folder";
DEFINE INDEX bot_db_user_idx ON bot FIELDS db_user COMMENT "the bot of an agent account";
