-- Retired refresh credentials, keyed by the credential's SHA-256; the
-- credential itself is never stored. System sessions only.

DEFINE TABLE refresh_revocation TYPE NORMAL SCHEMAFULL
    PERMISSIONS NONE
    COMMENT "one row retires one issued refresh credential; the record key is its SHA-256";

DEFINE FIELD expires_at ON refresh_revocation TYPE int
    PERMISSIONS NONE
    COMMENT "unix expiry copied from the sealed grant";
