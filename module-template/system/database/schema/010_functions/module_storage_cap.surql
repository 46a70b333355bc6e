-- The module's canonical storage cap: a byte count the file-write check
-- compares with the module's own canonical file bytes, or none for no cap.
-- Kept on the advanced settings row.

DEFINE FUNCTION fn::module_storage_cap_get() -> option<int> {
  RETURN (SELECT VALUE storage_cap_bytes FROM ONLY advanced_settings:current) ?? NONE;
} PERMISSIONS FULL
  COMMENT 'the canonical storage cap in bytes, or NONE when there is no cap';

DEFINE FUNCTION fn::module_storage_cap_set($bytes: option<int>) -> option<int> {
  UPSERT advanced_settings:current SET storage_cap_bytes = $bytes RETURN NONE;
  RETURN fn::module_storage_cap_get();
} PERMISSIONS FULL
  COMMENT 'set the canonical storage cap in bytes, or clear it with NONE or null; the table permissions keep this to administrators';
