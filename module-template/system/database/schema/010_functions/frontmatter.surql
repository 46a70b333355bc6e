-- Frontmatter: a YAML-subset reader and the summary writer, in SurrealQL,
-- because a module database has no YAML library. Everything here is pure.

DEFINE FUNCTION fn::yaml_indent($line: string) -> int {
    RETURN string::len($line) - string::len(string::replace($line, /^[ \t]+/, ""));
} COMMENT "count leading whitespace on a YAML line" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::yaml_after_first_colon($line: string) -> string {
    LET $pieces = string::split($line, ":");
    IF array::len($pieces) < 2 {
        RETURN "";
    };
    RETURN string::trim(array::fold(array::slice($pieces, 1), "", |$acc, $piece| IF $acc = "" { $piece } ELSE { $acc + ":" + $piece }));
} COMMENT "text after the first colon on a YAML line, trimmed" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::yaml_unquote($raw: string) -> string {
    LET $v = string::trim($raw);
    IF string::len($v) >= 2 AND ((string::starts_with($v, '"') AND string::ends_with($v, '"')) OR (string::starts_with($v, "'") AND string::ends_with($v, "'"))) {
        RETURN string::replace(string::replace(string::slice($v, 1, string::len($v) - 1), '\\"', '"'), "\\'", "'");
    };
    RETURN $v;
} COMMENT "strip matching YAML quotes from a scalar" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::yaml_parse_scalar($raw: string) -> any {
    LET $v = string::trim($raw);
    IF $v IN ["", "~", "null", "Null", "NULL"] {
        RETURN NONE;
    };
    IF $v IN ["true", "True", "TRUE"] {
        RETURN true;
    };
    IF $v IN ["false", "False", "FALSE"] {
        RETURN false;
    };
    IF string::matches($v, "^-?[0-9]+$") {
        -- An integer outside 64 bits stays text: a cast would throw and take
        -- the whole projection of the note down with it.
        LET $digits = string::replace(string::replace($v, /^-/, ""), /^0+/, "");
        LET $limit = IF string::starts_with($v, "-") { "9223372036854775808" } ELSE { "9223372036854775807" };
        IF string::len($digits) < 19 OR (string::len($digits) = 19 AND $digits <= $limit) {
            RETURN <int>$v;
        };
        RETURN $v;
    };
    IF string::matches($v, "^-?[0-9]+\\.[0-9]+$") {
        RETURN <float>$v;
    };
    RETURN fn::yaml_unquote($v);
} COMMENT "YAML scalar to bool, int, float, string, or NONE" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::yaml_parse_inline_array($raw: string) -> array {
    LET $v = string::trim($raw);
    IF !(string::starts_with($v, "[") AND string::ends_with($v, "]")) OR string::len($v) < 2 {
        RETURN [];
    };
    LET $inner = string::trim(string::slice($v, 1, string::len($v) - 1));
    IF $inner = "" {
        RETURN [];
    };
    RETURN string::split($inner, ",").map(|$piece| fn::yaml_parse_scalar($piece));
} COMMENT "parse a single-line YAML [a, b] array of scalars" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::split_markdown_frontmatter($markdown: option<string>) -> object {
    LET $text = $markdown ?? "";
    LET $rest = IF string::starts_with($text, "---\n") { string::slice($text, 4) } ELSE IF string::starts_with($text, "---\r\n") { string::slice($text, 5) } ELSE { NONE };
    IF $rest = NONE {
        RETURN { has: false, yaml: "", body: $text };
    };
    LET $lines = string::split(string::replace($rest, "\r\n", "\n"), "\n");
    LET $fence = array::find_index($lines.map(|$line| string::trim($line) IN ["---", "..."]), true);
    IF $fence = NONE {
        RETURN { has: false, yaml: "", body: $text };
    };
    RETURN {
        has: true,
        yaml: array::join(array::slice($lines, 0, $fence), "\n"),
        body: array::join(array::slice($lines, $fence + 1), "\n")
    };
} COMMENT "split a Markdown document into YAML frontmatter and body; has=false when the opening fence is missing or unclosed" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::parse_frontmatter_yaml($yaml: string) -> object {
    IF string::contains($yaml, "[") AND !string::contains($yaml, "]") {
        RETURN {};
    };
    LET $lines = string::split(string::replace($yaml, "\r\n", "\n"), "\n");
    -- Group the lines into blocks: a top-level "key:" line opens one, the
    -- lines after it are its children.
    LET $with_child = |$acc: object, $line: string| IF $acc.cur = NONE { $acc } ELSE {
        { blocks: $acc.blocks, cur: { key: $acc.cur.key, head: $acc.cur.head, children: array::append($acc.cur.children, $line) } }
    };
    LET $walk = array::fold($lines, { blocks: [], cur: NONE }, |$acc, $line| {
        LET $trimmed = string::trim($line);
        IF $trimmed = "" OR string::starts_with($trimmed, "#") {
            RETURN $with_child($acc, $line);
        };
        IF fn::yaml_indent($line) = 0 AND string::contains($line, ":") {
            LET $key = string::trim(string::split($line, ":")[0]);
            IF $key = "" OR string::matches($key, "[ \t]") {
                RETURN $acc;
            };
            RETURN {
                blocks: IF $acc.cur = NONE { $acc.blocks } ELSE { array::append($acc.blocks, $acc.cur) },
                cur: { key: $key, head: fn::yaml_after_first_colon($line), children: [] }
            };
        };
        RETURN $with_child($acc, $line);
    });
    LET $blocks = IF $walk.cur = NONE { $walk.blocks } ELSE { array::append($walk.blocks, $walk.cur) };
    LET $value_of = |$block: object| {
        LET $head = string::trim($block.head);
        IF $head IN ["|", ">"] {
            RETURN string::trim(array::join($block.children.map(|$c| string::replace($c, /^[ \t]+/, "")), "\n"));
        };
        IF $head = "" AND array::len($block.children) > 0 {
            LET $kept = $block.children.map(|$c| string::trim($c)).filter(|$c| $c != "" AND !string::starts_with($c, "#"));
            IF array::len($kept) > 0 AND $kept.all(|$c| string::starts_with($c, "- ")) {
                RETURN $kept.map(|$c| fn::yaml_parse_scalar(string::slice($c, 2)));
            };
            IF array::len($kept) > 0 AND $kept.all(|$c| string::contains($c, ":")) {
                RETURN object::from_entries($kept.map(|$c| [string::trim(string::split($c, ":")[0]), fn::yaml_parse_scalar(fn::yaml_after_first_colon($c))]).filter(|$e| $e[0] != ""));
            };
            RETURN NONE;
        };
        IF string::starts_with($head, "[") {
            RETURN fn::yaml_parse_inline_array($head);
        };
        RETURN fn::yaml_parse_scalar($head);
    };
    RETURN object::from_entries($blocks.filter(|$b| $b.key != "").map(|$b| [$b.key, $value_of($b)]));
} COMMENT "parse a YAML subset into a properties object; unclosed inline arrays yield {}" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::frontmatter_aliases($properties: option<object>) -> set<string> {
    LET $p = $properties ?? {};
    LET $raw = IF $p.aliases != NONE { $p.aliases } ELSE IF $p.alias != NONE { $p.alias } ELSE { [] };
    LET $list = IF type::is_array($raw) { $raw } ELSE IF type::is_string($raw) { [$raw] } ELSE { [] };
    RETURN <set<string>>$list.filter(|$a| type::is_string($a)).map(|$a| string::trim($a)).filter(|$a| $a != "");
} COMMENT "normalized alias strings from frontmatter aliases/alias" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::normalize_frontmatter_tag($tag: string) -> string {
    RETURN string::trim(string::replace(string::trim($tag), /^#+/, ""));
} COMMENT "trim a tag and strip leading hash characters" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::frontmatter_tags($properties: option<object>) -> array<string> {
    LET $p = $properties ?? {};
    LET $raw = IF $p.tags != NONE { $p.tags } ELSE IF $p.tag != NONE { $p.tag } ELSE { [] };
    LET $list = IF type::is_array($raw) { $raw } ELSE IF type::is_string($raw) { string::split($raw, ",") } ELSE { [] };
    RETURN array::distinct($list.filter(|$t| type::is_string($t)).map(|$t| fn::normalize_frontmatter_tag($t)).filter(|$t| $t != ""));
} COMMENT "distinct normalized tag strings from frontmatter tags/tag" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::frontmatter_summary($properties: option<object>) -> option<string> {
    LET $raw = ($properties ?? {}).summary;
    IF !type::is_string($raw) {
        RETURN NONE;
    };
    LET $text = string::trim($raw);
    IF $text = "" {
        RETURN NONE;
    };
    RETURN string::slice($text, 0, 2000);
} COMMENT "authored summary from frontmatter, capped at 2000 characters in the projection" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::frontmatter_properties($parsed: object) -> object {
    LET $aliases = <array>fn::frontmatter_aliases($parsed);
    LET $tags = <array><set<string>>fn::frontmatter_tags($parsed);
    LET $summary = fn::frontmatter_summary($parsed);
    LET $authored = object::from_entries(object::entries($parsed).filter(|$e| $e[0] NOTINSIDE ["alias", "aliases", "tag", "tags", "summary", "retained_from"]));
    LET $bag = object::extend($authored, { aliases: $aliases, tags: $tags });
    RETURN IF $summary = NONE { $bag } ELSE { object::extend($bag, { summary: $summary }) };
} COMMENT "normalize aliases, tags, and the capped summary into the properties bag; retained_from is not an authored key" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::project_frontmatter($body: option<string>, $file_type: string) -> object {
    IF $file_type != "md" OR $body = NONE {
        RETURN { properties: {}, summary: NONE };
    };
    LET $split = fn::split_markdown_frontmatter($body);
    IF $split.has != true {
        RETURN { properties: {}, summary: NONE };
    };
    LET $parsed = fn::parse_frontmatter_yaml($split.yaml);
    IF object::len($parsed) = 0 {
        RETURN { properties: {}, summary: NONE };
    };
    LET $properties = fn::frontmatter_properties($parsed);
    RETURN { properties: $properties, summary: $properties.summary };
} COMMENT "project Markdown YAML; properties include the authored summary capped at 2000 characters" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::yaml_escape_scalar($value: string) -> string {
    IF string::matches($value, "^[A-Za-z0-9_./ -]+$") AND !string::starts_with($value, " ") AND !string::ends_with($value, " ") {
        RETURN $value;
    };
    RETURN '"' + string::replace(string::replace($value, "\\", "\\\\"), '"', '\\"') + '"';
} COMMENT "quote a YAML scalar when it is not a safe bare token" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::format_summary_block($summary: string) -> string {
    IF string::contains($summary, "\n") {
        RETURN "summary: |\n" + array::join(string::split($summary, "\n").map(|$line| "  " + $line + "\n"), "");
    };
    RETURN "summary: " + fn::yaml_escape_scalar($summary) + "\n";
} COMMENT "YAML block for a summary special key; multiline uses a literal scalar" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::frontmatter_names_summary($markdown: option<string>) -> bool {
    LET $split = fn::split_markdown_frontmatter($markdown);
    IF $split.has != true {
        RETURN false;
    };
    RETURN string::split($split.yaml, "\n").any(|$line| fn::yaml_indent($line) = 0 AND string::trim(string::split($line, ":")[0]) = "summary");
} COMMENT "true when the frontmatter has a top-level summary key line, whether or not the rest of the YAML parses" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::set_frontmatter_summary($markdown: string, $summary: string) -> string {
    LET $text = string::trim($summary);
    LET $split = fn::split_markdown_frontmatter($markdown);
    IF $split.has != true {
        IF $text = "" {
            RETURN $markdown;
        };
        RETURN "---\n" + fn::format_summary_block($text) + "---\n" + $markdown;
    };
    -- Drop the old summary line and its indented continuation; remember
    -- where it stood so the new one takes its place.
    LET $walk = array::fold(string::split(string::replace($split.yaml, "\r\n", "\n"), "\n"), { kept: [], at: NONE, skip: false }, |$acc, $line| {
        IF $acc.skip AND fn::yaml_indent($line) > 0 {
            RETURN $acc;
        };
        IF fn::yaml_indent($line) = 0 AND string::trim(string::split($line, ":")[0]) = "summary" {
            RETURN { kept: $acc.kept, at: $acc.at ?? array::len($acc.kept), skip: true };
        };
        RETURN { kept: array::append($acc.kept, $line), at: $acc.at, skip: false };
    });
    LET $at = $walk.at ?? 0;
    LET $summary_lines = IF $text = "" { [] } ELSE { string::split(string::trim(fn::format_summary_block($text)), "\n").filter(|$line| $line != "") };
    LET $yaml = string::trim(array::join(array::concat(array::slice($walk.kept, 0, $at), $summary_lines, array::slice($walk.kept, $at)), "\n"));
    IF $yaml = "" {
        RETURN $split.body;
    };
    RETURN "---\n" + $yaml + "\n---\n" + $split.body;
} COMMENT "insert or replace the top-level summary key in Markdown frontmatter without reserializing other keys" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
