-- Path grants: one ordinary account, one access level, one path prefix.

DEFINE TABLE access_grant TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        -- The own rows first: the grant lookup of every path test reads them.
        FOR select WHERE (user = $auth AND fn::session_live()) OR fn::session_admin()
        FOR create, update, delete WHERE fn::session_admin()
    COMMENT "administrator-managed path grant for one ordinary principal";

DEFINE FIELD user ON access_grant TYPE record<user> REFERENCE ON DELETE CASCADE
    PERMISSIONS FOR select FULL FOR create, update WHERE fn::session_admin()
    COMMENT "the principal receiving the grant; the grant is deleted with the account";

DEFINE FIELD path_prefix ON access_grant TYPE string
    ASSERT $value = string::trim($value) AND $value != "" AND !string::starts_with($value, "/") AND !string::contains($value, "//") AND !string::contains($value, "\\") AND string::split(IF string::ends_with($value, "/") { string::slice($value, 0, string::len($value) - 1) } ELSE { $value }, "/").all(|$s| $s NOTINSIDE ["", ".", ".."])
    PERMISSIONS FOR select FULL FOR create, update WHERE fn::session_admin()
    COMMENT "repository path prefix, relative; a directory grant ends with a slash";

DEFINE FIELD access ON access_grant TYPE string DEFAULT "summary"
    ASSERT $value IN ["summary", "file", "write"]
    PERMISSIONS FOR select FULL FOR create, update WHERE fn::session_admin()
    COMMENT "grant level: summary (listings), file (read bytes) or write";

DEFINE FIELD enabled ON access_grant TYPE bool DEFAULT true
    PERMISSIONS FOR select FULL FOR create, update WHERE fn::session_admin()
    COMMENT "a disabled grant is ignored without being deleted";

DEFINE INDEX access_grant_user_idx ON access_grant FIELDS user
    COMMENT "grants by user";

DEFINE INDEX access_grant_user_prefix_idx ON access_grant FIELDS user, path_prefix
    COMMENT "one user's grant on one path prefix, for the path tests of the permission clauses";

-- The accounts that have had their default capability grants
-- (fn::grant_capability_paths): defaults come once, so a grant an
-- administrator removes afterwards is not given again.
DEFINE TABLE capability_grant_given TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select, create, delete WHERE fn::session_admin()
        FOR update NONE
    COMMENT "one row per account whose default capability grants were given, keyed like the account";

DEFINE FIELD user ON capability_grant_given TYPE record<user> REFERENCE ON DELETE CASCADE
    COMMENT "the account; the row is deleted with it";

DEFINE FIELD at ON capability_grant_given TYPE datetime DEFAULT time::now()
    COMMENT "when the defaults were given";

DEFINE INDEX capability_grant_given_user_unique ON capability_grant_given FIELDS user UNIQUE
    COMMENT "one mark per account";
