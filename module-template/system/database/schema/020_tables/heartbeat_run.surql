-- Run history of heartbeats: one row per run with its outcome, kept for the
-- retention of the heartbeat settings.

DEFINE TABLE heartbeat_run TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_admin()
		FOR create, update, delete NONE
	COMMENT "one heartbeat run and its outcome; written by the scheduler's system session";

DEFINE FIELD heartbeat ON heartbeat_run TYPE record<heartbeat> READONLY
	COMMENT "the heartbeat that ran";
DEFINE FIELD worker ON heartbeat_run TYPE string
	COMMENT "the worker that ran it";
DEFINE FIELD started_at ON heartbeat_run TYPE datetime DEFAULT time::now() READONLY
	COMMENT "when the run started";
DEFINE FIELD finished_at ON heartbeat_run TYPE option<datetime>
	COMMENT "when the outcome was recorded";
DEFINE FIELD status ON heartbeat_run TYPE string DEFAULT "running" ASSERT $value IN ["running", "ok", "skipped", "timeout", "error"]
	COMMENT "running until the outcome arrives, then ok, skipped, timeout or error";
DEFINE FIELD result ON heartbeat_run TYPE option<string>
	COMMENT "what the run reported";
DEFINE FIELD error ON heartbeat_run TYPE option<string>
	COMMENT "why the run failed";
DEFINE FIELD condition ON heartbeat_run TYPE option<bool>
	COMMENT "the condition's answer, when the heartbeat has one";

DEFINE INDEX heartbeat_run_started_idx ON heartbeat_run FIELDS started_at
	COMMENT "retention sweeps by age";
