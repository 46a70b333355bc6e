-- Settings → Advanced: web app build output limits, and the canonical storage
-- cap. One row, advanced_settings:current; the ceilings are the defaults.

DEFINE TABLE advanced_settings TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR select WHERE fn::session_live()
    FOR create, update, delete WHERE fn::session_admin()
  COMMENT 'Settings → Advanced limits and the canonical storage cap, one row advanced_settings:current';

DEFINE FIELD web_app_output_bytes ON advanced_settings TYPE int DEFAULT fn::advanced_settings_defaults().web_app_output_bytes
  ASSERT $value >= 1024 AND $value <= fn::advanced_settings_defaults().web_app_output_bytes
  COMMENT 'largest total output of a web app build';

DEFINE FIELD web_app_output_files ON advanced_settings TYPE int DEFAULT fn::advanced_settings_defaults().web_app_output_files
  ASSERT $value >= 1 AND $value <= fn::advanced_settings_defaults().web_app_output_files
  COMMENT 'most output files of a web app build';

DEFINE FIELD storage_cap_bytes ON advanced_settings TYPE option<int>
  ASSERT $value = NONE OR $value >= 0
  COMMENT 'canonical storage cap of this module in bytes; NONE means no cap; set through fn::module_storage_cap_set';
