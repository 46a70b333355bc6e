-- Path keys and the grant ladder: who may see or change which repository
-- path. Permission clauses call these for every row and file a record
-- session touches, so each answers true or false and never throws.

DEFINE FUNCTION fn::grant_rank($level: string) -> int {
    RETURN IF $level = "write" { 3 } ELSE IF $level = "file" { 2 } ELSE { 1 };
} COMMENT "rank the fixed summary, file, write grant ladder" PERMISSIONS FULL;

DEFINE FUNCTION fn::dir_key($disk: option<string>) -> string {
    IF $disk = NONE OR $disk = "" {
        RETURN "";
    };
    RETURN IF string::ends_with($disk, "/") { $disk } ELSE { $disk + "/" };
} COMMENT "slash-terminate a non-root parent directory key; root stays empty" PERMISSIONS FULL;

DEFINE FUNCTION fn::dir_depth($dir: option<string>) -> int {
    IF $dir = NONE OR $dir = "" {
        RETURN 0;
    };
    LET $bare = IF string::ends_with($dir, "/") { string::slice($dir, 0, string::len($dir) - 1) } ELSE { $dir };
    RETURN array::len(string::split($bare, "/"));
} COMMENT "slug count of a dir key, ignoring the trailing slash terminator" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::grant_path($dir: option<string>, $name: string, $file_type: string) -> string {
    LET $leaf = IF $file_type = "" { $name } ELSE { $name + "." + $file_type };
    LET $parent = fn::dir_key($dir);
    RETURN IF $parent = "" { $leaf } ELSE { $parent + $leaf };
} COMMENT "compose disk/bucket path from a slash-terminated dir key plus leaf; no extra slash" PERMISSIONS FULL;

-- Permission clauses ask these two for every row a session reads, so each
-- is one or two regular expressions: split, lambdas and lists cost several
-- times as much a call on this engine.
DEFINE FUNCTION fn::repo_path_excluded($path: string) -> bool {
    IF $path = "" {
        RETURN true;
    };
    RETURN string::matches($path, "^(?:modules|system/modules|(?:system/)?database/snapshots)(?:/|$)|(?:^|/)(?:\\.git|surrealdb-data-rocksdb|dist|\\.vite|target|\\.kavro|\\.pnpm-store|dist-verify|\\.playwright|node_modules|test-results|e2e-artifacts|\\.kavro-placement|playwright-report)(?:/|$)|(?:^|/)(?:\\.DS_Store|\\.env)$|~$|\\.tmp$");
} COMMENT "true for a relative path outside the canonical projection: git metadata, database snapshots and data, build output, module state, child modules, local-only files" PERMISSIONS FULL;

DEFINE FUNCTION fn::repo_path_allowed($path: string) -> bool {
    -- One leading slash (a bucket key) and one trailing slash (a directory
    -- probe) are spelling; everything else must be a clean relative path
    -- inside the canonical projection.
    LET $clean = IF string::starts_with($path, "/") { string::slice($path, 1) } ELSE { $path };
    LET $bare = IF string::ends_with($clean, "/") { string::slice($clean, 0, string::len($clean) - 1) } ELSE { $clean };
    -- Every segment is non-empty, has no blank at either edge and holds no
    -- backslash or NUL; then none is "." or "..".
    IF !string::matches($bare, "^[^/\\s\\\\\\x00](?:[^/\\\\\\x00]*[^/\\s\\\\\\x00])?(?:/[^/\\s\\\\\\x00](?:[^/\\\\\\x00]*[^/\\s\\\\\\x00])?)*$") OR string::matches($bare, "(?:^|/)\\.\\.?(?:/|$)") {
        RETURN false;
    };
    RETURN !fn::repo_path_excluded($bare);
} COMMENT "true for a clean relative repository path (or bucket key) inside the canonical projection; refuses empty, dot and blank-edged segments, backslashes and excluded paths" PERMISSIONS FULL;

-- The path ladder for a principal already known to be able to act, given
-- its home folder (or NONE) and whether it is a bot's agent account. Only
-- the permission functions below call it, with the session's own account
-- read once; it reads the session's own grants, never the caller's word.
DEFINE FUNCTION fn::path_in_reach($path: string, $need: string, $home: option<string>, $agent: bool) -> bool {
    IF !fn::repo_path_allowed($path) {
        RETURN false;
    };
    LET $clean = IF string::starts_with($path, "/") { string::slice($path, 1) } ELSE { $path };
    -- Reading treats an unterminated path as the folder of that name;
    -- writing stays on the exact path, so "X/" never allows writing "X".
    LET $probe = IF $need = "write" { $clean } ELSE IF $clean = "" OR string::ends_with($clean, "/") { $clean } ELSE { $clean + "/" };
    IF $home != NONE AND string::starts_with($probe, $home + "/") {
        RETURN true;
    };
    LET $rank = IF $need = "write" { 3 } ELSE IF $need = "file" { 2 } ELSE { 1 };
    IF $agent AND $rank <= 2 AND string::matches($clean, "^users/[^/]*/README\\.md$") {
        RETURN true;
    };
    IF string::starts_with($probe, "bots/") {
        RETURN fn::bot_path_granted($probe, $need) = true;
    };
    IF $rank <= 2 AND (string::starts_with($probe, "system/cortex/") OR string::starts_with($probe, "system/templates/cortex/")) {
        RETURN true;
    };
    IF $auth = NONE {
        RETURN false;
    };
    -- Only the grants that can match are read, one indexed lookup per
    -- candidate (each folder of the probe, then the exact path): the
    -- grant table's own clause runs for every row a read reaches, so
    -- reading all of a member's grants cost each path test that clause
    -- once per grant.
    LET $parts = string::split($probe, "/");
    LET $candidates = array::push(array::range(1, array::len($parts)).map(|$n| array::join(array::slice($parts, 0, $n), "/") + "/"), $clean);
    LET $grants = array::flatten($candidates.map(|$c| (SELECT path_prefix, access FROM access_grant WHERE user = $auth AND path_prefix = $c AND enabled = true)));
    RETURN $grants.any(|$g| (IF $g.access = "write" { 3 } ELSE IF $g.access = "file" { 2 } ELSE { 1 }) >= $rank AND (IF string::ends_with($g.path_prefix, "/") { string::starts_with($probe, $g.path_prefix) } ELSE { $g.path_prefix = $clean }));
} COMMENT "the grant ladder for an able principal with the given home and kind; a slash-terminated directory probe covers its contents, while an unterminated write stays exact" PERMISSIONS FULL;

DEFINE FUNCTION fn::has_grant($path: string, $need: string) -> bool {
    -- A person's or agent's own row is read once: whether it may still act,
    -- its home and its kind all come from that read.
    IF type::is_record($auth) AND record::tb($auth) = "user" {
        LET $me = (SELECT enabled, must_reset_password, key_epoch, home_key, kind FROM ONLY $auth);
        IF $me = NONE OR $me.enabled != true OR $me.must_reset_password = true OR !fn::token_generation_current($me.key_epoch) {
            RETURN false;
        };
        LET $agent = ($me.kind ?? "person") = "agent";
        LET $home = IF $agent OR $me.home_key = NONE OR $me.home_key = "" { NONE } ELSE { "users/" + $me.home_key };
        RETURN fn::path_in_reach($path, $need, $home, $me.kind = "agent");
    };
    -- A record session that may no longer act holds no grant at all.
    IF $auth != NONE AND !fn::session_live() {
        RETURN false;
    };
    RETURN fn::path_in_reach($path, $need, NONE, $auth != NONE AND $auth.kind = "agent");
} COMMENT "test current-principal path grants; a slash-terminated directory probe covers its contents, while an unterminated write stays exact" PERMISSIONS FULL;

DEFINE FUNCTION fn::node_granted($path: option<string>, $name: string, $file_type: string, $need: string) -> bool {
    IF $path = NONE {
        RETURN false;
    };
    RETURN fn::has_grant(fn::grant_path($path, $name, $file_type), $need);
} COMMENT "test current-principal access to one repo file projection" PERMISSIONS FULL;

-- The select clause of a note and of its text, for every row a session
-- reads: an administrator, or a path grant of the level and a pack tool open
-- to the session. A person's or agent's own row is read once for all of it.
DEFINE FUNCTION fn::node_visible($dir: option<string>, $name: string, $file_type: string, $properties: any, $need: string) -> bool {
    IF type::is_record($auth) AND record::tb($auth) = "user" {
        LET $me = (SELECT enabled, must_reset_password, key_epoch, is_admin, home_key, kind FROM ONLY $auth);
        IF $me = NONE OR $me.enabled != true OR $me.must_reset_password = true OR !fn::token_generation_current($me.key_epoch) {
            RETURN false;
        };
        IF $me.is_admin = true {
            RETURN true;
        };
        IF $dir = NONE {
            RETURN false;
        };
        LET $agent = ($me.kind ?? "person") = "agent";
        LET $home = IF $agent OR $me.home_key = NONE OR $me.home_key = "" { NONE } ELSE { "users/" + $me.home_key };
        RETURN fn::path_in_reach(fn::grant_path($dir, $name, $file_type), $need, $home, $me.kind = "agent") AND fn::pack_tool_open($dir ?? "", $name, $file_type, $properties);
    };
    RETURN fn::session_admin() OR (fn::node_granted($dir, $name, $file_type, "summary") AND ($need = "summary" OR fn::node_granted($dir, $name, $file_type, $need)) AND fn::pack_tool_open($dir ?? "", $name, $file_type, $properties));
} COMMENT "true when the session may see this repository file at the given level (summary for the note, file for its text)" PERMISSIONS FULL;

-- Whether this module has a system package. The file alone is not enough to
-- go by: the bucket names the module root it was defined with, so a root
-- that was moved or placed again, a child still addressed at its earlier
-- folder, or a root whose path holds a capital letter under a bucket defined
-- before keys kept their case (that backend lower-cases the whole path)
-- answers false for a declaration that lies on disk. The projected row says
-- the same from the watcher, which reads the module root itself.
DEFINE FUNCTION fn::capability_declaration_visible() -> bool {
    RETURN file::exists(f"repo:/system/declaration.json")
        OR array::len(SELECT VALUE id FROM repo_node WHERE dir = "system/" AND name = "declaration" AND file_type = "json" LIMIT 1) > 0;
} COMMENT "true when system/declaration.json is in the repo bucket or projected: the module has a system package" PERMISSIONS FULL;

DEFINE FUNCTION fn::grant_capability_paths($user: record<user>) {
    IF !fn::capability_declaration_visible() {
        RETURN NONE;
    };
    -- An account has its defaults once: a grant an administrator removed
    -- afterwards stays removed. Asked of the index: a lookup by record id
    -- misses a row written earlier in the same transaction on this engine.
    IF array::len(SELECT VALUE id FROM capability_grant_given WHERE user = $user LIMIT 1) > 0 {
        RETURN NONE;
    };
    LET $packs = (SELECT access, enabled FROM access_grant WHERE user = $user AND path_prefix = "packs/" LIMIT 1)[0];
    FOR $prefix IN ["system/tools/", "system/techniques/", "system/heartbeats/", "system/packs/"] {
        -- An existing row on the exact prefix is an administrator's decision.
        IF array::len(SELECT VALUE id FROM access_grant WHERE user = $user AND path_prefix = $prefix) = 0 {
            LET $copy = $prefix = "system/packs/" AND $packs != NONE;
            CREATE type::record("access_grant", crypto::sha256(<string>$user + "|" + $prefix)) SET
                user = $user,
                path_prefix = $prefix,
                access = IF $copy { $packs.access } ELSE { "file" },
                enabled = IF $copy { $packs.enabled } ELSE { true }
            RETURN NONE;
        };
    };
    CREATE type::record("capability_grant_given", record::id($user)) SET user = $user RETURN NONE;
} COMMENT "give one user default file grants on system/tools, system/techniques, system/heartbeats and system/packs only where no exact grant exists, copying a packs/ decision onto system/packs/ and otherwise preserving administrator decisions; a new row id is the hash of that user and prefix so an admission can remove those rows and leave another grant; reading the tool file is permission to run it; the heartbeat grant is read only; given once per account, and only once the module's declaration is visible" PERMISSIONS FULL;

-- Called when the declaration is projected and after every schema apply, so
-- no account depends on the moment it was created at.
DEFINE FUNCTION fn::grant_capability_paths_missing() {
    IF !fn::capability_declaration_visible() {
        RETURN NONE;
    };
    -- Named first: a FOR over a subquery that finds nothing fails on this engine.
    LET $given = SELECT VALUE user FROM capability_grant_given;
    LET $lacking = SELECT VALUE id FROM user WHERE id NOTINSIDE $given;
    FOR $user IN $lacking {
        fn::grant_capability_paths($user);
    };
} COMMENT "give every account that has not had its default capability grants those grants, once the module's declaration is visible" PERMISSIONS FULL;
