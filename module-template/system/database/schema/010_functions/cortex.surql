-- Cortexes: folders whose README.md carries a cortex: frontmatter marker, the
-- working memory of a person or a bot. A Cortex is started from the template
-- and never written over an existing README.

DEFINE FUNCTION fn::cortex_home($kind: string, $key: string) -> string {
	IF !string::matches($key, "^[a-z0-9]+(-[a-z0-9]+)*$") { THROW "invalid cortex owner key"; };
	IF $kind = "user" { RETURN "users/" + $key + "/cortex/"; };
	IF $kind = "bot" { RETURN "bots/" + $key + "/cortex/"; };
	THROW "unknown cortex owner kind " + $kind;
} COMMENT "the one place a user or bot Cortex folder is spelled" PERMISSIONS FULL;

DEFINE FUNCTION fn::cortex_fork($dir: string) -> object {
	LET $trimmed = IF string::starts_with($dir, "/") { string::slice($dir, 1) } ELSE { $dir };
	LET $key = fn::dir_key($trimmed);
	LET $pieces = IF $key = "" { [""] } ELSE { string::split(string::slice($key, 0, -1), "/") };
	IF $key = "" OR string::contains($key, "\\") OR array::len($pieces[WHERE $this = "" OR $this = "." OR $this = ".."]) > 0 {
		THROW "invalid cortex directory " + $dir;
	};
	IF string::starts_with($key, "modules/") OR string::starts_with($key, "templates/")
		OR string::starts_with($key, "cortex/") OR string::starts_with($key, "system/") {
		THROW "reserved cortex directory " + $key;
	};
	LET $template = fn::cortex_template();
	IF array::len($template) = 0 { THROW "cortex template is empty"; };
	LET $files = array::map($template, |$file| { path: $file.path, text: $file.text, to: $key + $file.path });
	LET $destinations = $files.to;
	LET $too_long = $destinations[WHERE string::len($this) > 180 OR string::len(array::last(string::split($this, "/"))) > 80];
	IF array::len($too_long) > 0 { THROW "cortex path too long " + $too_long[0]; };
	-- Administrators and system hooks (no principal) pass.
	IF $auth != NONE AND !fn::session_is_admin() {
		LET $refused = $destinations[WHERE !fn::has_grant($this, "write")];
		IF array::len($refused) > 0 { THROW "no write grant for " + $refused[0]; };
	};
	IF fn::bucket_exists(type::file("repo", $key + "README.md")) {
		THROW "occupied " + $key + ": it already has a README.md; add a cortex: frontmatter block to that README to make it a Cortex";
	};
	LET $present = $destinations[WHERE fn::bucket_exists(type::file("repo", $this))];
	IF array::len($present) > 0 { THROW "foreign or stale file " + $present[0]; };
	-- The marked README goes last: it proves every other file was written.
	FOR $file IN $files[WHERE $this.path != "README.md"] {
		fn::bucket_put_new_text(type::file("repo", $file.to), $file.text);
	};
	FOR $file IN $files[WHERE $this.path = "README.md"] {
		fn::bucket_put_new_text(type::file("repo", $file.to), $file.text);
	};
	RETURN { dir: $key, written: $destinations };
} COMMENT "start a Cortex in one folder by writing its marked README from the template stub; refuses a folder that has a README and never overwrites" PERMISSIONS FULL;

DEFINE FUNCTION fn::cortex_create($args: object) -> object {
	LET $who = fn::session_user();
	IF $who = NONE { THROW "not an enabled record user"; };
	IF (SELECT VALUE enabled FROM ONLY $who) != true { THROW "not an enabled record user"; };
	IF !type::is_string($args.dir) { THROW "dir is required"; };
	RETURN fn::cortex_fork($args.dir);
} COMMENT "tool handler: create a Cortex in a folder the caller may write" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
