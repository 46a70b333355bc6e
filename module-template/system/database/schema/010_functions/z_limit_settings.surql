-- Readers and writers of the administrator-editable limit settings. Every
-- limit has a built-in ceiling that is also its default: a stored value can
-- lower a limit, never raise it. Each section keeps one row, <table>:current;
-- a getter answers the defaults overlaid with what is stored, and runs in
-- the caller's session, so the table's permissions decide who reads.

DEFINE FUNCTION fn::limit_settings_written($written: any) {
  -- A write the table permissions refuse changes nothing and reports no
  -- error; say so instead of answering as if it had been stored.
  IF array::len($written) = 0 { THROW 'module administrator required' };
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'refuse a settings write that the table permissions dropped';

DEFINE FUNCTION fn::git_settings_defaults() -> object {
  RETURN {
    repository_files: 65536,
    repository_bytes: 33554432,
    hosted_slots: fn::hosted_slot_ceiling(),
    hosted_objects: fn::hosted_object_ceiling()
  };
} PERMISSIONS FULL
  COMMENT 'Settings → Git ceilings, which are also the defaults';

DEFINE FUNCTION fn::git_settings_get() -> object {
  RETURN fn::git_settings_defaults() + ((SELECT * OMIT id FROM ONLY git_settings:current) ?? {});
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'Settings → Git: repository_files, repository_bytes, hosted_slots, hosted_objects';

DEFINE FUNCTION fn::git_settings_set($settings: object) -> object {
  fn::limit_settings_written(UPSERT git_settings:current MERGE $settings RETURN VALUE id);
  RETURN fn::git_settings_get();
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'store Settings → Git members; the table permissions keep this to administrators and its assertions to the ceilings';

DEFINE FUNCTION fn::files_settings_defaults() -> object {
  RETURN {
    searchable_body_bytes: 33554432,
    document_read_bytes: 33554432,
    create_body_bytes: 33554432,
    text_edit_bytes: 33554432,
    upload_bytes: 5368709120,
    list_depth_max: 1024,
    list_entries_max: 100000,
    search_results_max: 100000,
    outline_limit_max: 100000,
    grep_limit_max: 100000,
    grep_context_max: 100000,
    section_count_max: 100000,
    snapshot_depth_max: 2048,
    snapshot_files_max: 1000000,
    snapshot_entries_max: 4000000
  };
} PERMISSIONS FULL
  COMMENT 'Settings → Files ceilings, which are also the defaults';

DEFINE FUNCTION fn::files_settings_get() -> object {
  RETURN fn::files_settings_defaults() + ((SELECT * OMIT id FROM ONLY files_settings:current) ?? {});
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'Settings → Files: body, read, upload, listing, search and snapshot limits';

DEFINE FUNCTION fn::files_settings_set($settings: object) -> object {
  fn::limit_settings_written(UPSERT files_settings:current MERGE $settings RETURN VALUE id);
  RETURN fn::files_settings_get();
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'store Settings → Files members; the table permissions keep this to administrators and its assertions to the ceilings';

DEFINE FUNCTION fn::pack_settings_defaults() -> object {
  RETURN { archive_files: 4096, archive_bytes: 33554432 };
} PERMISSIONS FULL
  COMMENT 'Settings → Packs ceilings, which are also the defaults';

DEFINE FUNCTION fn::pack_settings_get() -> object {
  RETURN fn::pack_settings_defaults() + ((SELECT * OMIT id FROM ONLY pack_settings:current) ?? {});
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'Settings → Packs: archive_files, archive_bytes';

DEFINE FUNCTION fn::pack_settings_set($settings: object) -> object {
  fn::limit_settings_written(UPSERT pack_settings:current MERGE $settings RETURN VALUE id);
  RETURN fn::pack_settings_get();
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'store Settings → Packs members; the table permissions keep this to administrators and its assertions to the ceilings';

DEFINE FUNCTION fn::ui_settings_defaults() -> object {
  RETURN { live_frame_max_bytes: 33554432, live_operation_secs: 3600 };
} PERMISSIONS FULL
  COMMENT 'Settings → Interface ceilings of the record live channel, which are also the defaults';

DEFINE FUNCTION fn::ui_settings_get() -> object {
  RETURN fn::ui_settings_defaults() + ((SELECT * OMIT id FROM ONLY ui_settings:current) ?? {});
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'Settings → Interface: live_frame_max_bytes, live_operation_secs';

DEFINE FUNCTION fn::ui_settings_set($settings: object) -> object {
  fn::limit_settings_written(UPSERT ui_settings:current MERGE $settings RETURN VALUE id);
  RETURN fn::ui_settings_get();
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'store Settings → Interface members; the table permissions keep this to administrators and its assertions to the ceilings';

DEFINE FUNCTION fn::advanced_settings_defaults() -> object {
  RETURN { web_app_output_bytes: 67108864, web_app_output_files: 4096 };
} PERMISSIONS FULL
  COMMENT 'Settings → Advanced ceilings, which are also the defaults';

DEFINE FUNCTION fn::advanced_settings_get() -> object {
  RETURN fn::advanced_settings_defaults() + ((SELECT * OMIT id, storage_cap_bytes FROM ONLY advanced_settings:current) ?? {});
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'Settings → Advanced: web_app_output_bytes, web_app_output_files';

DEFINE FUNCTION fn::advanced_settings_set($settings: object) -> object {
  IF $settings.storage_cap_bytes != NONE { THROW 'the storage cap is set through fn::module_storage_cap_set' };
  fn::limit_settings_written(UPSERT advanced_settings:current MERGE $settings RETURN VALUE id);
  RETURN fn::advanced_settings_get();
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'store Settings → Advanced members; the table permissions keep this to administrators and its assertions to the ceilings';
