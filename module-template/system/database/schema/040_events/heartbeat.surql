-- Keeps every enabled heartbeat scheduled: a new or re-enabled heartbeat, or
-- one whose interval changed, falls due one interval from now.

DEFINE EVENT heartbeat_schedule ON heartbeat
	WHEN $event IN ["CREATE", "UPDATE"] AND $after.enabled = true
		AND ($after.next_run_at = NONE OR $before.enabled != true OR $before.every != $after.every)
	THEN {
		UPDATE $after.id SET next_run_at = time::now() + $after.every RETURN NONE;
	}
	COMMENT "schedule an enabled heartbeat one interval ahead when it appears, is enabled or changes interval";
