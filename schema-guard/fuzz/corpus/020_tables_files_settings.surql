-- Settings → Files: the limits of the file tools and uploads. One row,
-- files_settings:current; the ceilings are the defaults.

DEFINE TABLE files_settings TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR select WHERE fn::session_live()
    FOR create, update, delete WHERE fn::session_admin()
  COMMENT 'Settings → Files limits, one row files_settings:current; a stored value lowers a limit, never raises it';

DEFINE FIELD searchable_body_bytes ON files_settings TYPE int DEFAULT fn::files_settings_defaults().searchable_body_bytes
  ASSERT $value >= 1024 AND $value <= fn::files_settings_defaults().searchable_body_bytes
  COMMENT 'largest body kept searchable';

DEFINE FIELD document_read_bytes ON files_settings TYPE int DEFAULT fn::files_settings_defaults().document_read_bytes
  ASSERT $value >= 1024 AND $value <= fn::files_settings_defaults().document_read_bytes
  COMMENT 'largest document that may be read';

DEFINE FIELD create_body_bytes ON files_settings TYPE int DEFAULT fn::files_settings_defaults().create_body_bytes
  ASSERT $value >= 1024 AND $value <= fn::files_settings_defaults().create_body_bytes
  COMMENT 'largest body of a created file';

DEFINE FIELD text_edit_bytes ON files_settings TYPE int DEFAULT fn::files_settings_defaults().text_edit_bytes
  ASSERT $value >= 1024 AND $value <= fn::files_settings_defaults().text_edit_bytes
  COMMENT 'largest text an edit may touch';

DEFINE FIELD upload_bytes ON files_settings TYPE int DEFAULT fn::files_settings_defaults().upload_bytes
  ASSERT $value >= 1048576 AND $value <= fn::files_settings_defaults().upload_bytes
  COMMENT 'largest upload';

DEFINE FIELD list_depth_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().list_depth_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().list_depth_max
  COMMENT 'deepest folder listing';

DEFINE FIELD list_entries_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().list_entries_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().list_entries_max
  COMMENT 'most entries of one listing';

DEFINE FIELD search_results_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().search_results_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().search_results_max
  COMMENT 'most rows of one search';

DEFINE FIELD outline_limit_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().outline_limit_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().outline_limit_max
  COMMENT 'most outline entries';

DEFINE FIELD grep_limit_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().grep_limit_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().grep_limit_max
  COMMENT 'most grep matches';

DEFINE FIELD grep_context_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().grep_context_max
  ASSERT $value >= 0 AND $value <= fn::files_settings_defaults().grep_context_max
  COMMENT 'most context lines around a grep match';

DEFINE FIELD section_count_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().section_count_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().section_count_max
  COMMENT 'most sections a count may report';

DEFINE FIELD snapshot_depth_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().snapshot_depth_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().snapshot_depth_max
  COMMENT 'deepest folder of a repository capture';

DEFINE FIELD snapshot_files_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().snapshot_files_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().snapshot_files_max
  COMMENT 'most files of a repository capture';

DEFINE FIELD snapshot_entries_max ON files_settings TYPE int DEFAULT fn::files_settings_defaults().snapshot_entries_max
  ASSERT $value >= 1 AND $value <= fn::files_settings_defaults().snapshot_entries_max
  COMMENT 'most entries of a repository capture';
