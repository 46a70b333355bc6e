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

DEFINE FUNCTION fn::repo_path_excluded($path: string) -> bool {
    IF $path = "" {
        RETURN true;
    };
    LET $segments = string::split($path, "/");
    IF ".git" IN $segments OR "surrealdb-data-rocksdb" IN $segments {
        RETURN true;
    };
    IF $path IN ["database/snapshots", "system/database/snapshots"] OR string::starts_with($path, "database/snapshots/") OR string::starts_with($path, "system/database/snapshots/") {
        RETURN true;
    };
    IF $segments.any(|$s| $s IN ["dist", ".vite", "target", ".kavro", ".pnpm-store", "dist-verify", ".playwright", "node_modules", "test-results", "e2e-artifacts", ".kavro-placement", "playwright-report"]) {
        RETURN true;
    };
    IF $segments[0] = "modules" OR (array::len($segments) >= 2 AND $segments[0] = "system" AND $segments[1] = "modules") {
        RETURN true;
    };
    RETURN $path IN [".DS_Store", ".env"] OR string::ends_with($path, "/.DS_Store") OR string::ends_with($path, "/.env") OR string::ends_with($path, "~") OR string::ends_with($path, ".tmp");
} COMMENT "true for a relative path outside the canonical projection: git metadata, database snapshots and data, build output, module state, child modules, local-only files" PERMISSIONS FULL;

DEFINE FUNCTION fn::repo_path_allowed($path: string) -> bool {
    -- One leading slash (a bucket key) and one trailing slash (a directory
    -- probe) are spelling; everything else must be a clean relative path
    -- inside the canonical projection.
    LET $clean = IF string::starts_with($path, "/") { string::slice($path, 1) } ELSE { $path };
    LET $bare = IF string::ends_with($clean, "/") { string::slice($clean, 0, string::len($clean) - 1) } ELSE { $clean };
    IF $bare = "" OR string::contains($bare, "\\") OR string::contains($bare, "\0") {
        RETURN false;
    };
    IF string::split($bare, "/").any(|$s| $s IN ["", ".", ".."] OR string::trim($s) != $s) {
        RETURN false;
    };
    RETURN !fn::repo_path_excluded($bare);
} COMMENT "true for a clean relative repository path (or bucket key) inside the canonical projection; refuses empty, dot and blank-edged segments, backslashes and excluded paths" PERMISSIONS FULL;

DEFINE FUNCTION fn::has_grant($path: string, $need: string) -> bool {
    -- A record session that may no longer act holds no grant at all.
    IF $auth != NONE AND !fn::session_live() {
        RETURN false;
    };
    IF !fn::repo_path_allowed($path) {
        RETURN false;
    };
    LET $clean = IF string::starts_with($path, "/") { string::slice($path, 1) } ELSE { $path };
    LET $segments = string::split(IF string::ends_with($clean, "/") { string::slice($clean, 0, string::len($clean) - 1) } ELSE { $clean }, "/");
    -- Reading treats an unterminated path as the folder of that name;
    -- writing stays on the exact path, so "X/" never allows writing "X".
    LET $probe = IF $need = "write" { $clean } ELSE { fn::dir_key($clean) };
    LET $home = fn::user_home();
    IF $home != NONE AND string::starts_with($probe, fn::dir_key($home)) {
        RETURN true;
    };
    LET $rank = fn::grant_rank($need);
    IF $auth != NONE AND $auth.kind = "agent" AND $rank <= 2 AND string::starts_with($clean, "users/") AND string::ends_with($clean, "/README.md") AND array::len($segments) = 3 {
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
    LET $grants = SELECT path_prefix, access FROM access_grant WHERE user = $auth.id AND enabled = true;
    RETURN $grants.any(|$g| fn::grant_rank($g.access) >= $rank AND (IF string::ends_with($g.path_prefix, "/") { string::starts_with($probe, $g.path_prefix) } ELSE { $g.path_prefix = $clean }));
} COMMENT "test current-principal path grants; a slash-terminated directory probe covers its contents, while an unterminated write stays exact" PERMISSIONS FULL;

DEFINE FUNCTION fn::node_granted($path: option<string>, $name: string, $file_type: string, $need: string) -> bool {
    IF $path = NONE {
        RETURN false;
    };
    RETURN fn::has_grant(fn::grant_path($path, $name, $file_type), $need);
} COMMENT "test current-principal access to one repo file projection" PERMISSIONS FULL;

DEFINE FUNCTION fn::grant_capability_paths($user: record<user>) {
    IF !file::exists(f"repo:/system/declaration.json") {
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
} COMMENT "give one user default file grants on system/tools, system/techniques, system/heartbeats and system/packs only where no exact grant exists, copying a packs/ decision onto system/packs/ and otherwise preserving administrator decisions; a new row id is the hash of that user and prefix so an admission can remove those rows and leave another grant; reading the tool file is permission to run it; the heartbeat grant is read only" PERMISSIONS FULL;
