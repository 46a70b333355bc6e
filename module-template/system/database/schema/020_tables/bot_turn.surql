-- Bot turns: one row per reply a bot owes, leased by one worker at a time.
-- The turn engine creates, leases and settles them; an orphaned turn whose
-- lease ran out is reclaimed by the sweep.

DEFINE TABLE bot_turn TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
			AND (fn::session_admin() OR actor = $auth.id OR bot.created_by = $auth.id OR bot.db_user = $auth.id)
		-- A turn in a conversation needs a caller and a bot who both take part;
		-- a turn outside one is for the bot's creator or an administrator.
		FOR create WHERE fn::session_live() AND (
			IF channel = NONE { fn::session_admin() OR bot.created_by = $auth.id }
			ELSE { fn::conversation_member(channel.participants) AND bot IN channel.participants }
		)
		FOR update WHERE fn::session_live()
			AND (fn::session_admin() OR actor = $auth.id OR bot.created_by = $auth.id OR bot.db_user = $auth.id)
		FOR delete NONE
	COMMENT "one reply a bot owes; written through the turn functions in the asker's or the bot's session";

DEFINE FIELD bot ON bot_turn TYPE record<bot> READONLY COMMENT "the answering bot";
DEFINE FIELD actor ON bot_turn TYPE option<record<user>> READONLY
	VALUE IF $auth = NONE { $value } ELSE { fn::session_user() }
	COMMENT "the account that asked; the session's account for record sessions";
DEFINE FIELD channel ON bot_turn TYPE option<record<channel>> READONLY COMMENT "the conversation the reply belongs to";
DEFINE FIELD heartbeat ON bot_turn TYPE bool DEFAULT false COMMENT "true for a turn a heartbeat woke";
DEFINE FIELD state ON bot_turn TYPE string DEFAULT "queued"
	ASSERT $value IN ["queued", "running", "waiting_approval", "done", "failed", "stopped"]
	COMMENT "where the reply stands";
DEFINE FIELD stop_requested ON bot_turn TYPE bool DEFAULT false COMMENT "a stop was asked for; the engine ends the reply";
DEFINE FIELD lease_owner ON bot_turn TYPE option<string> COMMENT "the worker holding the lease";
DEFINE FIELD lease_until ON bot_turn TYPE option<datetime> COMMENT "when the lease runs out";
DEFINE FIELD created_at ON bot_turn TYPE datetime DEFAULT time::now() READONLY COMMENT "when the turn was asked for";
DEFINE FIELD updated_at ON bot_turn TYPE datetime VALUE time::now() COMMENT "last change";

DEFINE INDEX bot_turn_bot_state_idx ON bot_turn FIELDS bot, state COMMENT "open turns of one bot";
DEFINE INDEX bot_turn_lease_idx ON bot_turn FIELDS state, lease_until COMMENT "orphaned turns for the sweep";
