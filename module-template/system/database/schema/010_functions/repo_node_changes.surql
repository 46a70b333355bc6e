-- A bounded look at one directory of the projection: a name-sorted snapshot
-- and, given a time, the rows changed since. Both run in the caller's
-- session, so each reader sees only the rows its grants show.

DEFINE FUNCTION fn::repo_node_scope_changes($dir: string, $since: option<datetime>) -> object {
    IF $dir != "" AND (!string::ends_with($dir, "/") OR string::starts_with($dir, "/") OR string::contains($dir, "//")) {
        THROW "dir must be a repo_node directory key: the empty text for the repository root, else a folder path ending in /";
    };
    -- One probe beyond the bound tells a complete answer from a cut one.
    LET $rows = SELECT id, name, file_type, updated_at, content_sha256, byte_size FROM repo_node WHERE dir = $dir ORDER BY name, file_type LIMIT 51;
    LET $changed = IF $since = NONE { [] } ELSE { SELECT id, name, file_type, updated_at, content_sha256, byte_size FROM repo_node WHERE dir = $dir AND updated_at > $since ORDER BY updated_at LIMIT 51 };
    RETURN {
        dir: $dir,
        since: $since,
        checked_at: time::now(),
        snapshot: array::slice($rows, 0, 50),
        snapshot_complete: array::len($rows) <= 50,
        changes: array::slice($changed, 0, 50),
        changes_complete: array::len($changed) <= 50
    };
} COMMENT "check one directory: at most 50 name-sorted visible rows (not filtered by since) and the rows changed since a time; a 51st row sets the matching complete flag false" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
