-- People's home folders: "users/" followed by the account's home key. These
-- functions name the caller's home, move a home when its key changes and let
-- a person change their own key.

-- The signed-in account, or NONE for a system session or a service. In a
-- record session $auth is the record itself; inside events its fields may not
-- be reachable, so the record is taken as it is.
DEFINE FUNCTION fn::session_user() -> option<record<user>> {
	LET $who = IF type::is_record($auth) { $auth } ELSE IF type::is_record($auth.id) { $auth.id } ELSE { NONE };
	RETURN IF $who != NONE AND record::tb($who) = "user" AND fn::session_live() { $who } ELSE { NONE };
} COMMENT "the signed-in user record while its session may still act, or NONE for system and service sessions" PERMISSIONS FULL;

-- The engine runs an access's AUTHENTICATE only at sign-in and on
-- `authenticate`, so an open websocket would keep a disabled account or a
-- replaced password working. Every permission that admits a record session
-- asks this instead, on each use: the account is enabled, is not waiting for
-- a password reset, and its token was issued under the current key
-- generation. System sessions ($auth NONE) are not record sessions: false.
DEFINE FUNCTION fn::session_live() -> bool {
	IF $auth = NONE OR !type::is_record($auth) { RETURN false; };
	IF record::tb($auth) = "module_service" { RETURN (SELECT VALUE enabled FROM ONLY $auth) = true; };
	IF record::tb($auth) != "user" { RETURN false; };
	LET $me = (SELECT enabled, must_reset_password, key_epoch FROM ONLY $auth);
	RETURN $me != NONE AND $me.enabled = true AND $me.must_reset_password != true AND fn::token_generation_current($me.key_epoch);
} COMMENT "true while the session's principal may still act: enabled, not resetting, token of the current key generation" PERMISSIONS FULL;

-- A token is noted with the generation it was first used under (the
-- accesses' AUTHENTICATE does it at sign-in). A token never noted, such as one
-- minted by a refresh grant and not yet used with its subject, has nothing to
-- compare and passes; the broker that minted it checks the generation itself.
DEFINE FUNCTION fn::token_generation_current($epoch: option<int>) -> bool {
	-- One expression: a LET costs a permission clause, which runs this for
	-- every row, more than the lookup itself.
	RETURN $token.jti = NONE OR ((SELECT VALUE key_epoch FROM ONLY type::record("token_generation", <string>$token.jti)) ?? ($epoch ?? 0)) = ($epoch ?? 0);
} COMMENT "true when the session's token was issued under the given key generation" PERMISSIONS FULL;

-- One read of the own row and its checks, where fn::session_live and then
-- `$auth.is_admin` read it twice.
DEFINE FUNCTION fn::session_admin() -> bool {
	IF $auth = NONE OR !type::is_record($auth) { RETURN false; };
	IF record::tb($auth) != "user" { RETURN fn::session_live() AND $auth.is_admin = true; };
	LET $me = (SELECT enabled, must_reset_password, key_epoch, is_admin FROM ONLY $auth);
	RETURN $me != NONE AND $me.is_admin = true AND $me.enabled = true AND $me.must_reset_password != true AND fn::token_generation_current($me.key_epoch);
} COMMENT "true when the session's principal may still act and is an administrator" PERMISSIONS FULL;

DEFINE FUNCTION fn::session_is_admin() -> bool {
	LET $who = fn::session_user();
	IF $who = NONE { RETURN false; };
	RETURN (SELECT VALUE is_admin FROM ONLY $who) = true;
} COMMENT "true when the signed-in account is an administrator, read from its row" PERMISSIONS FULL;

-- Permission clauses call this for every file a session touches, so it
-- answers NONE rather than throwing.
DEFINE FUNCTION fn::user_home() -> option<string> {
	-- fn::session_user's checks on the same read of the own row, which
	-- they would otherwise read once more.
	IF $auth = NONE OR !type::is_record($auth) OR record::tb($auth) != "user" { RETURN NONE; };
	LET $row = (SELECT enabled, must_reset_password, key_epoch, home_key, kind FROM ONLY $auth);
	IF $row = NONE OR $row.enabled != true OR $row.must_reset_password = true OR $row.home_key = NONE OR $row.home_key = "" OR ($row.kind ?? "person") = "agent" {
		RETURN NONE;
	};
	IF !fn::token_generation_current($row.key_epoch) { RETURN NONE; };
	RETURN "users/" + $row.home_key;
} COMMENT "current enabled person home from the stored key; agents have none; README content never grants authority" PERMISSIONS FULL;

-- Whatever lies at a home belongs to someone: a file or folder of that name
-- (the file check answers for a folder whatever lies below it), a recorded
-- symbolic link at or above it, a projected row below it or a path grant
-- into it. Both the key a new account is given (020_tables/user/020_home.surql)
-- and the account's creation (040_events/user.surql) ask this, in the
-- creating session: a system session looks at the bucket itself, an
-- administrator's through the bucket functions. Every folder below the home
-- sorts from its prefix up to the prefix with the final '/' raised to '0':
-- a range of the path index, where a prefix test would read every projected
-- row of the module. Path grants are few (an administrator makes each one)
-- and have no such index.
DEFINE FUNCTION fn::user_home_occupied($key: string) -> bool {
	LET $home = "users/" + $key;
	LET $prefix = $home + "/";
	LET $prefix_end = $home + "0";
	RETURN fn::repo_key_under_link($home)
		OR fn::bucket_exists(type::file("repo", $home))
		OR array::len(SELECT VALUE id FROM repo_node WHERE dir >= $prefix AND dir < $prefix_end LIMIT 1) > 0
		OR array::len(SELECT VALUE id FROM access_grant WHERE path_prefix = $home OR string::starts_with(path_prefix, $prefix) LIMIT 1) > 0;
} COMMENT "true when users/<key> holds a file or folder, lies under a recorded link, or has projected rows or path grants: a new account may not take that home" PERMISSIONS FULL;

-- The account table's key field also lives where the module's functions do
-- not (the registry carries its file alone), so it asks fn::user_home_occupied
-- only where this is defined beside it.
DEFINE PARAM OVERWRITE $user_home_occupied_defined VALUE true
  COMMENT "fn::user_home_occupied is defined in this database, so a derived home key passes over occupied homes"
  PERMISSIONS FULL;

DEFINE FUNCTION fn::user_home_relocate($from_key: string, $to_key: string) {
	IF $from_key = $to_key { RETURN NONE; };
	LET $form = "^[a-z0-9]+(-[a-z0-9]+)*$";
	IF !string::matches($from_key, $form) OR !string::matches($to_key, $form) { THROW "invalid user home key"; };
	-- Counted: the key's index answers an account this transaction made
	-- without its id.
	IF array::len(SELECT VALUE id FROM user WHERE home_key = $from_key LIMIT 1) > 0 { THROW "cannot relocate a living home"; };
	-- The relocation event of the account table runs this in the writer's session.
	IF $auth != NONE {
		LET $who = fn::session_user();
		LET $me = IF $who != NONE { (SELECT home_key, is_admin FROM ONLY $who) } ELSE { NONE };
		IF $me = NONE OR ($me.is_admin != true AND $me.home_key != $to_key) { THROW "cannot relocate into another home"; };
	};
	LET $old_home = "users/" + $from_key;
	LET $new_home = "users/" + $to_key;
	-- The bucket follows symbolic links: a recorded link on either side would
	-- carry the home out of, or into, what lies beyond the module tree.
	IF fn::repo_key_under_link($old_home) OR fn::repo_key_under_link($new_home) {
		THROW "user home lies under a symbolic link of the module tree";
	};
	LET $old = type::file("repo", $old_home);
	LET $new = type::file("repo", $new_home);
	-- Checked before the move, so a refusal moves nothing.
	IF file::exists($new) { THROW "user home destination is occupied"; };
	IF !file::exists($old) { RETURN NONE; };
	-- One rename of the folder moves everything below it at once, files the
	-- watcher has not projected yet included.
	file::rename_if_not_exists($old, $new_home);
	IF file::exists($old) OR !file::exists($new) { THROW "user home did not move"; };
} COMMENT "move one user home tree with the stored key; refuse living sources and occupied destinations" PERMISSIONS FULL;

DEFINE FUNCTION fn::user_change_home_key($new_key: string) -> string {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not a record user"; };
	LET $row = (SELECT enabled FROM ONLY $who);
	IF $row = NONE OR $row.enabled != true { THROW "not an enabled record user"; };
	IF !string::matches($new_key, "^[a-z0-9]+(-[a-z0-9]+)*$") OR string::len($new_key) > 80 { THROW "invalid user home key"; };
	-- The unique index and the relocation event of the account table stay in
	-- charge: a taken key fails this update, and the event moves the home.
	UPDATE $who SET home_key = $new_key RETURN NONE;
	LET $stored = (SELECT VALUE home_key FROM ONLY $who);
	IF $stored != $new_key { THROW "could not change home key"; };
	RETURN $stored;
} COMMENT "ordinary self-key change; unique index and relocate event remain authoritative" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
