-- Saved view definitions of this module. The table guards only the
-- definitions; the rows a view shows keep their own permissions.

DEFINE TABLE view TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_admin() OR (fn::session_live() AND (owner = $auth.id OR visibility = "module"))
        FOR create, update, delete WHERE fn::session_admin() OR (fn::session_live() AND owner = $auth.id)
    COMMENT "an opaque view definition (renderer id, query text and renderer settings) of this module; not a repository node";

DEFINE FIELD name ON view TYPE string
    PERMISSIONS FOR select FULL FOR create WHERE fn::session_admin() OR $auth.id != NONE FOR update WHERE fn::session_admin() OR owner = $auth.id
    COMMENT "display name; not unique";

DEFINE FIELD renderer ON view TYPE string
    PERMISSIONS FOR select FULL FOR create WHERE fn::session_admin() OR $auth.id != NONE FOR update WHERE fn::session_admin() OR owner = $auth.id
    COMMENT "renderer id, resolved when the view is shown; the table does not interpret it";

DEFINE FIELD query ON view TYPE string
    PERMISSIONS FOR select FULL FOR create WHERE fn::session_admin() OR $auth.id != NONE FOR update WHERE fn::session_admin() OR owner = $auth.id
    COMMENT "the stored query text; not parsed when written";

DEFINE FIELD spec ON view TYPE object FLEXIBLE DEFAULT {}
    PERMISSIONS FOR select FULL FOR create WHERE fn::session_admin() OR $auth.id != NONE FOR update WHERE fn::session_admin() OR owner = $auth.id
    COMMENT "settings for the named renderer; the table never checks them";

DEFINE FIELD visibility ON view TYPE string DEFAULT "private"
    ASSERT $value IN ["module", "private"]
    PERMISSIONS FOR select FULL FOR create WHERE fn::session_admin() OR $auth.id != NONE FOR update WHERE fn::session_admin() OR owner = $auth.id
    COMMENT "module shares the definition with every principal bound to the module; private is for the owner and administrators";

DEFINE FIELD owner ON view TYPE record<user> DEFAULT $auth.id READONLY
    ASSERT $auth = NONE OR fn::session_admin() OR $value = $auth.id
    PERMISSIONS FOR select FULL FOR create WHERE fn::session_admin() OR $auth.id != NONE FOR update NONE
    COMMENT "the author; the default and READONLY keep a caller from naming another owner";
