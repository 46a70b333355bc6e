-- The module's GitHub device approval: the single row github_enrollment:current
-- publishes the code a person enters at GitHub and how the enrollment
-- stands, so the web app can show it. The service writes it in its system
-- session; tokens never appear here.

DEFINE TABLE github_enrollment TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_admin()
		FOR create, update, delete NONE
	COMMENT "the module's GitHub device enrollment, one row";

DEFINE FIELD state ON github_enrollment TYPE string ASSERT $value IN ["pending", "approved", "denied", "expired", "failed"]
	COMMENT "where the enrollment stands";
DEFINE FIELD user_code ON github_enrollment TYPE option<string> COMMENT "the code to enter at GitHub";
DEFINE FIELD verification_uri ON github_enrollment TYPE option<string> COMMENT "where to enter it";
DEFINE FIELD expires_at ON github_enrollment TYPE option<datetime> COMMENT "when the code lapses";
DEFINE FIELD account ON github_enrollment TYPE option<string> COMMENT "the GitHub account once approved";
DEFINE FIELD started_by ON github_enrollment TYPE option<record<user>> COMMENT "the administrator who began it";
DEFINE FIELD updated_at ON github_enrollment TYPE datetime VALUE time::now() COMMENT "last change";
