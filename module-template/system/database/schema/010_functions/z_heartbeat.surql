-- The heartbeat scheduler's side in the database: which heartbeats are due,
-- claims on them, run rows and their outcomes, retention of the history.
-- The scheduler calls these in its system session; record sessions may not.

DEFINE FUNCTION fn::heartbeat_file_path($value: any) -> bool {
	RETURN type::is_string($value)
		AND string::starts_with($value, "system/heartbeats/")
		AND string::ends_with($value, ".md")
		AND string::len($value) > string::len("system/heartbeats/.md")
		AND !string::contains($value, "\\")
		AND array::len(string::split($value, "/")[WHERE $this = "" OR $this = "." OR $this = ".."]) = 0;
} COMMENT "true for a heartbeat file path: a Markdown file below system/heartbeats/" PERMISSIONS FULL;

-- A run_as text names an account of this module: "user:<id>" of a user row
-- that exists. fn::record_from_text refuses a text that is no record id.
DEFINE FUNCTION fn::heartbeat_run_as_account($value: any) -> bool {
	IF !type::is_string($value) OR !string::starts_with($value, "user:") { RETURN false; };
	LET $who = fn::record_from_text($value);
	RETURN record::tb($who) = "user" AND record::exists($who);
} COMMENT "true when a heartbeat's run_as names an existing account of this module" PERMISSIONS FULL;

DEFINE FUNCTION fn::heartbeat_run_as_self($value: any) -> bool {
	LET $me = fn::session_user();
	IF $me = NONE OR !type::is_string($value) OR !string::starts_with($value, "user:") { RETURN false; };
	RETURN fn::record_from_text($value) = $me;
} COMMENT "true when a heartbeat's run_as names the signed-in user's own account" PERMISSIONS FULL;

DEFINE FUNCTION fn::heartbeat_settings_values() -> object {
	LET $row = (SELECT retention_days FROM ONLY heartbeat_settings:current);
	RETURN { retention_days: $row.retention_days ?? 3650 };
} COMMENT "the heartbeat settings with their defaults" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Claims up to $limit due heartbeats for one worker: enabled, due, and not
-- held by a live claim of another worker. Returns the claim ids as text.
DEFINE FUNCTION fn::heartbeat_claim_due($worker: string, $limit: int) -> array<string> {
	LET $due = SELECT VALUE id FROM heartbeat
		WHERE enabled = true AND next_run_at != NONE AND next_run_at <= time::now()
		LIMIT math::max([0, math::min([$limit, 256])]);
	LET $claims = array::map($due, |$heartbeat| {
		LET $held = (SELECT id, worker, lease_until FROM heartbeat_task WHERE heartbeat = $heartbeat LIMIT 1)[0];
		IF $held != NONE AND $held.lease_until > time::now() { RETURN NONE; };
		IF $held != NONE { DELETE $held.id; };
		RETURN (CREATE ONLY heartbeat_task SET heartbeat = $heartbeat, worker = $worker,
			lease_until = time::now() + 2h RETURN VALUE <string>id);
	});
	RETURN $claims[WHERE $this != NONE];
} COMMENT "claim due heartbeats for one worker; a claim whose lease ran out is taken over" PERMISSIONS WHERE $auth = NONE;

-- Opens the run of a claimed heartbeat: a run row and what the worker needs.
-- Anything but state "ready" tells the worker there is nothing to do.
DEFINE FUNCTION fn::heartbeat_prepare($task: string, $worker: string) -> object {
	IF !string::starts_with($task, "heartbeat_task:") { RETURN { state: "gone" }; };
	LET $claim = (SELECT * FROM ONLY fn::record_from_text($task));
	IF $claim = NONE OR $claim.worker != $worker OR $claim.lease_until <= time::now() { RETURN { state: "gone" }; };
	LET $beat = (SELECT * FROM ONLY $claim.heartbeat);
	IF $beat = NONE OR $beat.enabled != true { RETURN { state: "disabled" }; };
	LET $run = (CREATE ONLY heartbeat_run SET heartbeat = $beat.id, worker = $worker RETURN VALUE <string>id);
	RETURN {
		state: "ready",
		run: $run,
		run_as: $beat.run_as,
		timeout: $beat.timeout,
		condition_sql: $beat.condition_sql,
		action_sql: $beat.action_sql,
		bot: $beat.bot,
		instruction: $beat.instruction
	};
} COMMENT "open the run of a claimed heartbeat; state ready only for the claiming worker" PERMISSIONS WHERE $auth = NONE;

DEFINE FUNCTION fn::heartbeat_finish($task: string, $worker: string, $run: record<heartbeat_run>, $status: string, $result: option<string>, $error: option<string>, $condition: option<bool>) -> bool {
	IF !string::starts_with($task, "heartbeat_task:") { RETURN false; };
	LET $claim = (SELECT * FROM ONLY fn::record_from_text($task));
	IF $claim = NONE OR $claim.worker != $worker { RETURN false; };
	UPDATE $run SET finished_at = time::now(),
		status = IF $status IN ["ok", "skipped", "timeout"] { $status } ELSE { "error" },
		result = $result, error = $error, condition = $condition RETURN NONE;
	LET $every = (SELECT VALUE every FROM ONLY $claim.heartbeat);
	IF $every != NONE { UPDATE $claim.heartbeat SET next_run_at = time::now() + $every RETURN NONE; };
	DELETE $claim.id;
	RETURN true;
} COMMENT "record a run's outcome, schedule the next run and end the claim" PERMISSIONS WHERE $auth = NONE;

DEFINE FUNCTION fn::heartbeat_release($task: string, $worker: string) -> bool {
	IF !string::starts_with($task, "heartbeat_task:") { RETURN false; };
	LET $claim = (SELECT * FROM ONLY fn::record_from_text($task));
	IF $claim = NONE OR $claim.worker != $worker { RETURN false; };
	DELETE $claim.id;
	RETURN true;
} COMMENT "give a claim up without an outcome; safe to call more than once" PERMISSIONS WHERE $auth = NONE;

DEFINE FUNCTION fn::heartbeat_sweep_runs() -> int {
	LET $cutoff = time::now() - duration::from_days(fn::heartbeat_settings_values().retention_days);
	LET $old = SELECT VALUE id FROM heartbeat_run WHERE started_at < $cutoff LIMIT 1000;
	DELETE $old;
	RETURN array::len($old);
} COMMENT "remove run history older than the retention, at most 1000 rows per call" PERMISSIONS WHERE $auth = NONE;

DEFINE FUNCTION fn::heartbeat_next_unix() -> option<int> {
	LET $next = (SELECT next_run_at FROM heartbeat WHERE enabled = true AND next_run_at != NONE ORDER BY next_run_at LIMIT 1)[0].next_run_at;
	RETURN IF $next = NONE { NONE } ELSE { time::unix($next) };
} COMMENT "the Unix second at which the next enabled heartbeat falls due, or NONE" PERMISSIONS WHERE $auth = NONE;
