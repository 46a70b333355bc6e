-- Heartbeat settings of the module: how long run history is kept. One row,
-- heartbeat_settings:current; absent values mean the defaults of
-- fn::heartbeat_settings_values.

DEFINE TABLE heartbeat_settings TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_live()
		FOR create, update, delete WHERE fn::session_admin()
	COMMENT "heartbeat settings of this module, one row";

DEFINE FIELD retention_days ON heartbeat_settings TYPE option<int> ASSERT $value = NONE OR ($value >= 1 AND $value <= 3650)
	COMMENT "days of heartbeat run history to keep";
