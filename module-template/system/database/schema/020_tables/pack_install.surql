-- Installed packs: one row per pack with its install record. The record's
-- audience_override rules decide which pack tools are open to members.
-- Readable by administrators only; other callers learn only whether a tool
-- is open (fn::pack_tool_open).

DEFINE TABLE pack_install TYPE NORMAL SCHEMAFULL
	PERMISSIONS
		FOR select, create, update, delete WHERE fn::session_admin()
	COMMENT "installed packs of this module";

DEFINE FIELD name ON pack_install TYPE string ASSERT $value = /^[a-z0-9][a-z0-9_-]{0,63}$/ COMMENT "the pack's name";
DEFINE FIELD body ON pack_install TYPE object FLEXIBLE DEFAULT {} COMMENT "the install record, audience overrides included";
DEFINE FIELD installed_at ON pack_install TYPE datetime DEFAULT time::now() COMMENT "when the pack was installed";
DEFINE FIELD updated_at ON pack_install TYPE datetime VALUE time::now() COMMENT "last change";

DEFINE INDEX pack_install_name_unique ON pack_install FIELDS name UNIQUE COMMENT "one install per pack";
