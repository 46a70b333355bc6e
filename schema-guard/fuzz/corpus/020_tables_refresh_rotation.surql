-- Rotations of refresh credentials, keyed by the presented credential's
-- SHA-256, so that a second presentation is recognised as reuse.

DEFINE TABLE refresh_rotation TYPE NORMAL SCHEMAFULL
    PERMISSIONS NONE
    COMMENT "one row records that a refresh credential was rotated; the record key is the SHA-256 of the presented credential";

DEFINE FIELD successor_hash ON refresh_rotation TYPE string
    PERMISSIONS NONE
    COMMENT "SHA-256 of the successor credential";

DEFINE FIELD successor ON refresh_rotation TYPE option<string>
    PERMISSIONS NONE
    COMMENT "the sealed successor while it is still the active grant; cleared once it rotates in turn or a reuse retires it";

DEFINE FIELD expires_at ON refresh_rotation TYPE int
    PERMISSIONS NONE
    COMMENT "unix time after which the row no longer decides a live presentation";

DEFINE FIELD rotated_at ON refresh_rotation TYPE option<int>
    PERMISSIONS NONE
    COMMENT "unix time of the rotation; absent on rows written before it was recorded";
