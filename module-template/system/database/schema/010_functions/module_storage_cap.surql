-- The module's canonical storage cap: a byte count the file-write check
-- compares with the module's own canonical file bytes, or none for no cap.
-- Kept on the advanced settings row.

DEFINE FUNCTION fn::module_storage_cap_get() -> option<int> {
  RETURN (SELECT VALUE storage_cap_bytes FROM ONLY advanced_settings:current) ?? NONE;
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'the canonical storage cap in bytes, or NONE when there is no cap';

DEFINE FUNCTION fn::module_storage_cap_set($bytes: any) -> option<int> {
  IF $bytes != NONE AND $bytes != NULL AND (!type::is_int($bytes) OR $bytes < 0) {
    THROW 'the canonical storage cap must be zero or a positive number of bytes';
  };
  LET $cap = IF $bytes = NULL { NONE } ELSE { $bytes };
  fn::limit_settings_written(UPSERT advanced_settings:current SET storage_cap_bytes = $cap RETURN VALUE id);
  RETURN fn::module_storage_cap_get();
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'set the canonical storage cap in bytes, or clear it with NONE or null; administrators only, through the table permissions';
