-- Default saved views need an owner, so they are completed when the first
-- administrator is created or an account is promoted.

DEFINE EVENT create_default_views ON TABLE user
    WHEN $after.is_admin = true AND ($event = "CREATE" OR ($event = "UPDATE" AND $before.is_admin != true))
    THEN fn::ensure_default_views()
    COMMENT "create the missing default view definitions when an administrator is created or promoted; saved definitions are never replaced";
