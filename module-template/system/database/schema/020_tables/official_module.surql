-- The catalog of official module repositories offered when a new module is
-- created; the web app reads it live.

DEFINE TABLE official_module SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_live()
        FOR create, update, delete WHERE fn::session_admin() AND $auth.must_reset_password != true
    COMMENT "catalog of module repositories offered when a new module is created; the rows are not installed children";

DEFINE FIELD name ON official_module TYPE string
    ASSERT string::len(string::trim($value)) > 0 AND string::len($value) <= 128
    COMMENT "catalog display name";

DEFINE FIELD description ON official_module TYPE string DEFAULT ""
    ASSERT string::len($value) <= 512
    COMMENT "one-paragraph description shown in the catalog";

DEFINE FIELD repository ON official_module TYPE string DEFAULT ""
    ASSERT string::len($value) <= 2048
    COMMENT "git repository address the module source is fetched from; never carries a token";

DEFINE FIELD branch ON official_module TYPE string DEFAULT "main"
    ASSERT string::len(string::trim($value)) > 0 AND string::len($value) <= 128
    COMMENT "branch to fetch";

DEFINE FIELD directory ON official_module TYPE option<string>
    COMMENT "optional directory of the repository that holds the module";

DEFINE FIELD upstream ON official_module TYPE option<string>
    ASSERT $value = NONE OR string::len($value) <= 2048
    COMMENT "optional upstream repository this entry forks from";

DEFINE FIELD enabled ON official_module TYPE bool DEFAULT true
    COMMENT "a disabled entry is hidden from the catalog without being deleted";

DEFINE FIELD sort ON official_module TYPE int DEFAULT 0
    COMMENT "ascending catalog order";
