-- Heartbeats: scheduled work of a module, declared by the files under
-- system/heartbeats/. Each row says when it next falls due, what it runs (a
-- condition and an action in SurrealQL, or a bot to wake with an
-- instruction) and as which account. The service's heartbeat scheduler
-- watches next_run_at and claims due rows through fn::heartbeat_claim_due.
-- The service signs in as whatever account run_as names, so a member may
-- only write heartbeats that run as themselves; administrators may name any
-- account of this module.

DEFINE TABLE heartbeat TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete WHERE fn::session_admin() OR fn::heartbeat_run_as_self(run_as)
	COMMENT "scheduled heartbeats of this module, one per heartbeat file";

DEFINE FIELD path ON heartbeat TYPE string ASSERT fn::heartbeat_file_path($value)
	COMMENT "the heartbeat file under system/heartbeats/ that declares it";
DEFINE FIELD enabled ON heartbeat TYPE bool DEFAULT true
	COMMENT "a disabled heartbeat is never claimed";
DEFINE FIELD every ON heartbeat TYPE duration DEFAULT 1h ASSERT $value >= 1m
	COMMENT "time between two runs";
DEFINE FIELD next_run_at ON heartbeat TYPE option<datetime>
	COMMENT "when the heartbeat next falls due; set by the scheduling event and by each finished run";
DEFINE FIELD run_as ON heartbeat TYPE option<string> ASSERT $value = NONE OR fn::heartbeat_run_as_account($value)
	COMMENT "the account the run signs in as, written user:<id>";
DEFINE FIELD timeout ON heartbeat TYPE option<string>
	COMMENT "duration text bounding the run's statements and bot wake";
DEFINE FIELD condition_sql ON heartbeat TYPE option<string>
	COMMENT "SurrealQL whose last statement decides whether the run acts";
DEFINE FIELD action_sql ON heartbeat TYPE option<string>
	COMMENT "SurrealQL run as the action";
DEFINE FIELD bot ON heartbeat TYPE option<string>
	COMMENT "name of a bot to wake";
DEFINE FIELD instruction ON heartbeat TYPE option<string>
	COMMENT "text handed to the woken bot";

DEFINE INDEX heartbeat_path_unique ON heartbeat FIELDS path UNIQUE
	COMMENT "one heartbeat per file";
DEFINE INDEX heartbeat_next_run_idx ON heartbeat FIELDS enabled, next_run_at
	COMMENT "due heartbeats without a scan";
