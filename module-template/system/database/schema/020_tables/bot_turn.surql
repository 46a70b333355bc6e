-- Bot turns: one row per reply a bot owes, leased by one worker at a time.
-- The turn engine creates and settles them through the turn functions
-- (010_functions/z_bots.surql) in the asker's session, and leases them on
-- the service's own connection; an orphaned turn whose lease ran out is
-- reclaimed by the sweep.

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
-- Only the service marks a heartbeat's turn: tools and connection rules
-- treat a heartbeat's reply, and the asks nested under it, apart.
DEFINE FIELD heartbeat ON bot_turn TYPE bool DEFAULT ALWAYS false
	PERMISSIONS FOR select FULL FOR create WHERE $auth = NONE OR $value = false FOR update WHERE $auth = NONE OR $value = $before
	COMMENT "true for a turn a heartbeat woke";
-- Retired: the engine reads status and stop. Kept defined so that existing
-- installations apply the schema additively; nothing writes them any more.
DEFINE FIELD state ON bot_turn TYPE string DEFAULT "queued"
	ASSERT $value IN ["queued", "running", "waiting_approval", "done", "failed", "stopped"]
	COMMENT "retired; see status";
DEFINE FIELD stop_requested ON bot_turn TYPE bool DEFAULT false COMMENT "retired; see stop";
-- Only the turn's driver, on the service's own connection, takes or renews a
-- lease: an asker holding one could keep the sweep off a turn whose driver
-- is gone. Anyone who may write the turn may let it go (a closing write, a
-- parked call).
DEFINE FIELD lease_owner ON bot_turn TYPE option<string>
	PERMISSIONS FOR select FULL FOR create WHERE $auth = NONE OR $value = NONE FOR update WHERE $auth = NONE OR $value = NONE
	COMMENT "the worker holding the lease";
DEFINE FIELD lease_until ON bot_turn TYPE option<datetime>
	PERMISSIONS FOR select FULL FOR create WHERE $auth = NONE OR $value = NONE FOR update WHERE $auth = NONE OR $value = NONE
	COMMENT "when the lease runs out";
DEFINE FIELD created_at ON bot_turn TYPE datetime DEFAULT time::now() READONLY COMMENT "when the turn was asked for";
DEFINE FIELD updated_at ON bot_turn TYPE datetime VALUE time::now() COMMENT "last change";

-- A final status stays: reopening a settled turn would make its reply row
-- writable again.
DEFINE FIELD status ON bot_turn TYPE string DEFAULT "open"
	ASSERT $value IN ["open", "waiting-approval", "done", "failed", "stopped", "expired"]
		AND ($before = NONE OR $before IN ["open", "waiting-approval"] OR $value = $before)
	COMMENT "where the reply stands; done, failed, stopped and expired are final";
-- A stop once asked for stays asked for: no record session takes it back.
DEFINE FIELD stop ON bot_turn TYPE bool DEFAULT ALWAYS false
	PERMISSIONS FOR select FULL FOR create WHERE $auth = NONE OR $value = false FOR update WHERE $auth = NONE OR $value = $before OR $value = true
	COMMENT "a stop was asked for; the engine ends the reply";
-- A stop asked while the reply waited for a person's approval of a call
-- denies that call: the conversation says so when it opens again.
DEFINE FIELD denied ON bot_turn TYPE option<bool> COMMENT "the reply stopped while a call waited for approval";
DEFINE FIELD reply ON bot_turn TYPE option<record<channel_message>> ASSERT $before = NONE OR $value = $before
	COMMENT "the bot's reply row in the conversation; set once";
DEFINE FIELD parent ON bot_turn TYPE option<record<bot_turn>> READONLY COMMENT "the turn of the bot that asked, for nested asks";
DEFINE FIELD depth ON bot_turn TYPE int DEFAULT 0 READONLY COMMENT "nesting depth of the ask; 0 for a direct ask";
DEFINE FIELD source ON bot_turn TYPE string DEFAULT "ui" READONLY ASSERT $value IN ["ui", "agent"]
	COMMENT "who asked: a person through the app, or an agent";
DEFINE FIELD model ON bot_turn TYPE option<string> COMMENT "the model that wrote the reply";
DEFINE FIELD failure ON bot_turn TYPE option<string>
	COMMENT "why a failed reply failed (a provider refusal, a stall), secrets redacted; the reader sees only that it failed";
DEFINE FIELD failure_note ON bot_turn TYPE option<string>
	COMMENT "why a failed reply failed, in the service's own words for whoever sees the reply, where it knows the cause";
-- Follow-ups and a parked call's arguments are the asker's words: they reach
-- whom the conversation's history shows them to (the asker, the bot's own
-- account, the other participants, administrators), not the bot's creator.
-- They are kept in the turn's bot_turn_words row: the creator reads this row,
-- and a field permission does not hold on every read. These two fields only
-- hold what turns asked before that row existed, and only the asker (or a
-- clearing write) changes them, so nobody else puts words in the asker's mouth.
DEFINE FIELD followups ON bot_turn TYPE array<string> DEFAULT []
	PERMISSIONS FOR select WHERE $auth = NONE OR actor = $auth.id OR fn::session_admin()
		OR fn::conversation_member(channel.participants)
		FOR create, update WHERE $auth = NONE OR actor = $auth.id OR $value = []
	COMMENT "messages folded into the running reply, not yet taken";
-- Budgets and caps are fixed when the turn is asked for; the counters only
-- move one way, so an asker writing the row directly cannot buy more room.
DEFINE FIELD tool_call_budget ON bot_turn TYPE int DEFAULT 256 ASSERT $value >= 0 AND ($before = NONE OR $value <= $before)
	COMMENT "model calls of this reply that may still hand tools on";
DEFINE FIELD tool_calls_used ON bot_turn TYPE int DEFAULT 0 ASSERT $before = NONE OR $value >= $before
	COMMENT "tool steps counted so far";
DEFINE FIELD token_budget ON bot_turn TYPE option<int> READONLY COMMENT "tokens this reply may use; NONE for no limit";
DEFINE FIELD tokens_used ON bot_turn TYPE int DEFAULT 0 ASSERT $before = NONE OR $value >= $before
	COMMENT "tokens charged so far";
DEFINE FIELD deadline_secs ON bot_turn TYPE int DEFAULT 3600 READONLY COMMENT "seconds the reply may run";
DEFINE FIELD deadline ON bot_turn TYPE option<datetime> READONLY COMMENT "when the reply runs out of time";
DEFINE FIELD wait_deadline ON bot_turn TYPE option<datetime> READONLY COMMENT "the asking reply's own deadline, for nested asks";
DEFINE FIELD reply_char_cap ON bot_turn TYPE int DEFAULT 500000 READONLY COMMENT "character cap of the reply body";
DEFINE FIELD tool_result_char_cap ON bot_turn TYPE int DEFAULT 500000 READONLY COMMENT "character cap of one tool result";
-- The tool call parked for a person's approval.
DEFINE FIELD pending_tool ON bot_turn TYPE option<string> COMMENT "tool of the parked call";
DEFINE FIELD pending_native ON bot_turn TYPE option<bool> COMMENT "whether the parked call is a native query";
DEFINE FIELD pending_module ON bot_turn TYPE option<string> COMMENT "module of the parked call";
DEFINE FIELD pending_args ON bot_turn TYPE option<object> FLEXIBLE
	PERMISSIONS FOR select WHERE $auth = NONE OR actor = $auth.id OR fn::session_admin()
		OR fn::conversation_member(channel.participants)
		FOR create, update WHERE $auth = NONE OR actor = $auth.id OR $value = NONE
	COMMENT "arguments of the parked call";
DEFINE FIELD pending_tool_use_id ON bot_turn TYPE option<string> COMMENT "the model's id of the parked tool use";

DEFINE INDEX bot_turn_bot_state_idx ON bot_turn FIELDS bot, state COMMENT "retired with state";
DEFINE INDEX bot_turn_lease_idx ON bot_turn FIELDS state, lease_until COMMENT "retired with state";
DEFINE INDEX bot_turn_bot_status_idx ON bot_turn FIELDS bot, channel, status COMMENT "the running turn of one bot in a conversation";
DEFINE INDEX bot_turn_status_lease_idx ON bot_turn FIELDS status, lease_until COMMENT "orphaned turns for the sweep";
DEFINE INDEX bot_turn_actor_idx ON bot_turn FIELDS actor, created_at COMMENT "an account's recent turns, for its daily tokens";
