-- Claims of due heartbeats: one row while a worker of the scheduler runs a
-- heartbeat, so two workers never run the same heartbeat at once. A claim
-- whose lease ran out may be taken by another worker.

DEFINE TABLE heartbeat_task TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_admin()
		FOR create, update, delete NONE
	COMMENT "a worker's claim on one due heartbeat; written by the scheduler's system session";

DEFINE FIELD heartbeat ON heartbeat_task TYPE record<heartbeat> READONLY
	COMMENT "the claimed heartbeat";
DEFINE FIELD worker ON heartbeat_task TYPE string
	COMMENT "identity of the claiming worker";
DEFINE FIELD claimed_at ON heartbeat_task TYPE datetime DEFAULT time::now()
	COMMENT "when the claim was taken";
DEFINE FIELD lease_until ON heartbeat_task TYPE datetime
	COMMENT "after this the claim may be taken over";

DEFINE INDEX heartbeat_task_heartbeat_unique ON heartbeat_task FIELDS heartbeat UNIQUE
	COMMENT "at most one claim per heartbeat";
