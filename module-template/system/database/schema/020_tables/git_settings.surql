-- Settings → Git: the limits of repository imports and of the hosted git
-- repositories. One row, git_settings:current; the ceilings are the defaults.

DEFINE TABLE git_settings TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR select WHERE fn::session_live()
    FOR create, update, delete WHERE fn::session_admin()
  COMMENT 'Settings → Git limits, one row git_settings:current; a stored value lowers a limit, never raises it';

DEFINE FIELD repository_files ON git_settings TYPE int DEFAULT fn::git_settings_defaults().repository_files
  ASSERT $value >= 1 AND $value <= fn::git_settings_defaults().repository_files
  COMMENT 'most files a repository import may hold';

DEFINE FIELD repository_bytes ON git_settings TYPE int DEFAULT fn::git_settings_defaults().repository_bytes
  ASSERT $value >= 1024 AND $value <= fn::git_settings_defaults().repository_bytes
  COMMENT 'most bytes a repository import may hold';

DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE int DEFAULT fn::hosted_slot_ceiling()
  ASSERT $value >= 1 AND $value <= fn::hosted_slot_ceiling()
  COMMENT 'most hosted git repositories of this module, bounded by the hosted slot ceiling';

DEFINE FIELD OVERWRITE hosted_objects ON git_settings TYPE int DEFAULT fn::hosted_object_ceiling()
  ASSERT $value >= 1 AND $value <= fn::hosted_object_ceiling()
  COMMENT 'most objects of one hosted git repository, bounded by the hosted object ceiling';
