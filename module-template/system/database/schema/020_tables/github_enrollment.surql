-- The module's GitHub device approval: the single row github_enrollment:current
-- publishes the code a person enters at GitHub and how the approval stands,
-- so the web app can show it. The administrator's own session writes it
-- (the background approval runs on a copy of that session); tokens never
-- appear here.

DEFINE TABLE github_enrollment TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select, create, update, delete WHERE fn::session_admin() AND $auth.must_reset_password != true
	COMMENT "the module's GitHub device enrollment, one row";

-- "approved" and "failed" are the earlier states, kept so an existing database
-- takes this definition as a widening; nothing writes them any more.
DEFINE FIELD state ON github_enrollment TYPE string ASSERT $value IN ["idle", "unconfigured", "pending", "ready", "expired", "denied", "error", "cancelled", "approved", "failed"]
	COMMENT "where the approval stands";
DEFINE FIELD attempt ON github_enrollment TYPE int COMMENT "the current approval attempt; a newer one supersedes it";
DEFINE FIELD user_code ON github_enrollment TYPE option<string> COMMENT "the code to enter at GitHub";
DEFINE FIELD verification_uri ON github_enrollment TYPE option<string> COMMENT "where to enter it";
DEFINE FIELD account_login ON github_enrollment TYPE option<string> COMMENT "the GitHub account once connected";
DEFINE FIELD detail ON github_enrollment TYPE option<string> COMMENT "the sentence shown with the state";
DEFINE FIELD connection_id ON github_enrollment TYPE option<string> COMMENT "the Git connection the approval saves";
DEFINE FIELD expires_at ON github_enrollment TYPE option<datetime> COMMENT "retired; nothing writes it";
DEFINE FIELD account ON github_enrollment TYPE option<string> COMMENT "retired; see account_login";
DEFINE FIELD started_by ON github_enrollment TYPE option<record<user>> COMMENT "retired; nothing writes it";
DEFINE FIELD updated_at ON github_enrollment TYPE datetime VALUE time::now() COMMENT "last change";
