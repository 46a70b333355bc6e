-- Marks a module keeps about itself: named facts such as that a one-time
-- step of placement or migration has run, so it is not run twice. Written
-- by the programs in system sessions.

DEFINE TABLE module_mark TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select WHERE fn::session_admin()
		FOR create, update, delete NONE
	COMMENT "named one-time marks of this module; the record key is the mark's name";

DEFINE FIELD value ON module_mark TYPE option<string> COMMENT "what the mark records, when more than its presence";
DEFINE FIELD at ON module_mark TYPE datetime DEFAULT time::now() COMMENT "when the mark was set";
