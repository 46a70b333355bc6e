-- Whether a pack tool is open to the signed-in account. It never grants a
-- read: a file grant must still match.

DEFINE FUNCTION fn::pack_tool_open($dir: string, $name: string, $file_type: string, $properties: object) -> bool {
    LET $root = IF string::starts_with($dir, "system/packs/") { "system/packs/" } ELSE IF string::starts_with($dir, "packs/") { "packs/" } ELSE { NONE };
    IF $file_type != "md" OR $root = NONE OR !string::ends_with($dir, "/tools/") {
        RETURN true;
    };
    LET $rest = string::slice($dir, string::len($root));
    IF string::len($rest) <= 7 OR !string::ends_with($rest, "/tools/") {
        RETURN true;
    };
    LET $pack = string::slice($rest, 0, string::len($rest) - 7);
    IF $pack = "" OR string::contains($pack, "/") {
        RETURN true;
    };
    -- Only a pack tool's path asks who the session is: every other path
    -- answers true for anyone, and the permission clauses of every row
    -- call this.
    IF $auth = NONE OR fn::repo_projection_writer() OR (fn::session_admin()) {
        RETURN true;
    };
    LET $declared = IF type::is_string($properties.audience) { $properties.audience } ELSE { "admin" };
    -- This runs in the caller's session and the install records are for
    -- administrators only, so the rules are read from their member-readable
    -- copy (pack_tool_audience).
    LET $rules = (SELECT VALUE audience_override FROM pack_tool_audience WHERE name = $pack LIMIT 1)[0];
    LET $rules = IF type::is_array($rules) { $rules } ELSE { [] };
    LET $rule = $rules.find(|$r| type::is_object($r) AND $r.kind = "tool" AND $r.name = $name AND type::is_string($r.audience));
    LET $audience = IF $rule != NONE { $rule.audience } ELSE { $declared };
    RETURN $audience = "member";
} COMMENT "true when this path is not a pack tool closed to the signed-in user; a membership list grants nothing" PERMISSIONS FULL;
