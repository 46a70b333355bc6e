-- Settings → Packs: the limits of pack archives. One row, pack_settings:current;
-- the ceilings are the defaults.

DEFINE TABLE pack_settings TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR select WHERE fn::session_live()
    FOR create, update, delete WHERE fn::session_admin()
  COMMENT 'Settings → Packs limits, one row pack_settings:current; a stored value lowers a limit, never raises it';

DEFINE FIELD archive_files ON pack_settings TYPE int DEFAULT fn::pack_settings_defaults().archive_files
  ASSERT $value >= 1 AND $value <= fn::pack_settings_defaults().archive_files
  COMMENT 'most files of one pack archive';

DEFINE FIELD archive_bytes ON pack_settings TYPE int DEFAULT fn::pack_settings_defaults().archive_bytes
  ASSERT $value >= 1024 AND $value <= fn::pack_settings_defaults().archive_bytes
  COMMENT 'most bytes of one pack archive';
