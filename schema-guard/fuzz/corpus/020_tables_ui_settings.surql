-- Settings → Interface: the limits of the web app record live channel. One row,
-- ui_settings:current; the ceilings are the defaults.

DEFINE TABLE ui_settings TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR select WHERE fn::session_live()
    FOR create, update, delete WHERE fn::session_admin()
  COMMENT 'Settings → Interface limits, one row ui_settings:current; a stored value lowers a limit, never raises it';

DEFINE FIELD live_frame_max_bytes ON ui_settings TYPE int DEFAULT fn::ui_settings_defaults().live_frame_max_bytes
  ASSERT $value >= 102400 AND $value <= fn::ui_settings_defaults().live_frame_max_bytes
  COMMENT 'largest frame of the record live channel';

DEFINE FIELD live_operation_secs ON ui_settings TYPE int DEFAULT fn::ui_settings_defaults().live_operation_secs
  ASSERT $value >= 30 AND $value <= fn::ui_settings_defaults().live_operation_secs
  COMMENT 'longest operation of the record live channel, in seconds';
