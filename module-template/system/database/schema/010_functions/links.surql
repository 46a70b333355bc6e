-- Links between repository notes: extraction of wikilinks and relative
-- Markdown destinations, their resolution to repo_node rows, and the writers
-- of the repo_link edges and repo_link_reference keys.

DEFINE FUNCTION fn::decode_link_dest($dest: string) -> string {
	RETURN string::replace($dest, "%20", " ");
} COMMENT "decode a common markdown link-destination spelling" PERMISSIONS FULL;

DEFINE FUNCTION fn::extract_markdown_link_targets($text: string) -> array<string> {
	IF $text = "" OR !string::contains($text, "](") { RETURN []; };
	LET $pieces = array::slice(string::split($text, "]("), 1);
	RETURN array::fold($pieces, { out: [], stop: false }, |$acc, $piece| {
		IF $acc.stop { RETURN $acc; };
		IF !string::contains($piece, ")") { RETURN { out: $acc.out, stop: true }; };
		LET $raw = string::trim(string::split($piece, ")")[0]);
		LET $unwrapped = IF string::len($raw) >= 2 AND string::starts_with($raw, "<") AND string::ends_with($raw, ">") {
			string::slice($raw, 1, string::len($raw) - 1)
		} ELSE { $raw };
		LET $dest = fn::decode_link_dest(string::trim($unwrapped));
		IF $dest = "" OR string::starts_with($dest, "http://") OR string::starts_with($dest, "https://")
			OR string::starts_with($dest, "mailto:") OR string::starts_with($dest, "#") OR string::starts_with($dest, "/") {
			RETURN $acc;
		};
		RETURN { out: array::append($acc.out, $dest), stop: false };
	}).out;
} COMMENT "relative markdown destinations in document order; skipped tokens do not recurse" PERMISSIONS FULL;

DEFINE FUNCTION fn::extract_link_targets($body: option<string>) -> array<string> {
	IF $body = NONE OR $body = "" { RETURN []; };
	IF !string::contains($body, "[[") { RETURN fn::extract_markdown_link_targets($body); };
	LET $pieces = string::split($body, "[[");
	LET $first = fn::extract_markdown_link_targets($pieces[0]);
	RETURN array::fold(array::slice($pieces, 1), { out: $first, stop: false }, |$acc, $piece| {
		IF $acc.stop { RETURN $acc; };
		IF !string::contains($piece, "]]") { RETURN { out: $acc.out, stop: true }; };
		LET $parts = string::split($piece, "]]");
		LET $inner = $parts[0];
		LET $target = string::trim(string::split(string::split($inner, "|")[0], "#")[0]);
		LET $with_wiki = IF $target = "" { $acc.out } ELSE { array::append($acc.out, $target) };
		LET $rest = array::join(array::slice($parts, 1), "]]");
		RETURN { out: array::concat($with_wiki, fn::extract_markdown_link_targets($rest)), stop: false };
	}).out;
} COMMENT "extract [[wikilink]] and relative markdown destinations by folding disjoint split segments (linear in tokens, not recursive)" PERMISSIONS FULL;

DEFINE FUNCTION fn::split_link_leaf($leaf: string) -> option<object> {
	LET $pieces = string::split($leaf, ".");
	LET $last = array::last($pieces);
	LET $typed = array::len($pieces) > 1 AND string::len($last) >= 1 AND string::len($last) <= 16
		AND string::matches($last, "^[a-z0-9]+$");
	LET $name = IF $typed { array::join(array::slice($pieces, 0, -1), ".") } ELSE { $leaf };
	IF $name = "" OR $name = "." OR $name = ".." OR string::contains($name, "/") { RETURN NONE; };
	RETURN { name: $name, file_type: IF $typed { $last } ELSE { "md" } };
} COMMENT "split a link leaf into name and file_type; unknown suffixes stay md" PERMISSIONS FULL;

DEFINE FUNCTION fn::normalize_link_parts($target: string, $context_dir: string) -> option<object> {
	LET $context = fn::dir_key($context_dir);
	LET $trimmed = string::trim($target);
	IF $trimmed = "" { RETURN NONE; };
	LET $repo_rooted = string::starts_with($trimmed, "/");
	LET $explicit = string::contains($trimmed, "/");
	LET $dot_relative = string::starts_with($trimmed, "./") OR string::starts_with($trimmed, "../");
	LET $pieces = string::split($trimmed, "/")[WHERE $this != ""];
	IF array::len($pieces) = 0 { RETURN NONE; };
	IF !$explicit AND !$dot_relative { RETURN { dir: $context, leaf: $pieces[0], rooted: false }; };
	LET $start = IF $repo_rooted OR $context = "" { [] } ELSE { string::split($context, "/")[WHERE $this != ""] };
	LET $walked = array::fold($pieces, $start, |$acc, $piece|
		IF $piece = "." { $acc }
		ELSE IF $piece = ".." { array::slice($acc, 0, -1) }
		ELSE { array::append($acc, $piece) }
	);
	IF array::len($walked) = 0 { RETURN NONE; };
	LET $parents = array::slice($walked, 0, -1);
	RETURN {
		dir: IF array::len($parents) = 0 { "" } ELSE { array::join($parents, "/") + "/" },
		leaf: array::last($walked),
		rooted: true
	};
} COMMENT "resolve a link target to parent dir plus leaf; paths are relative to the note directory, and a leading / is repo-rooted" PERMISSIONS FULL;

-- Functions that only the projection writer may call also admit system
-- sessions ($auth NONE): the engine checks function permissions for root,
-- namespace and database users too, who are the programs themselves.

-- The id of a row an index answered (NONE for no row). This engine answers
-- a row written earlier in the same transaction without its id. The
-- projection write passes the ids of the rows at the paths it writes, drawn
-- before it writes anything, as `known` (path to id), and notes the rows a
-- move of the write reaches (fn::note_pass_row); the id comes from there.
-- Only a row of the caller's own transaction is answered without its id, so
-- no caller learns or changes anything through either.
DEFINE FUNCTION fn::answered_node_id($row: option<object>, $path: string, $known: option<object>) -> option<record<repo_node>> {
	IF $row = NONE { RETURN NONE; };
	RETURN $row.id ?? $known[$path] ?? (SELECT VALUE node FROM ONLY type::record("repo_pass_node", $path));
} COMMENT "the id of a repo_node row an index answered, through the projection write's own ids when the engine left it out" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::note_pass_row($id: record<repo_node>) {
	LET $row = (SELECT dir, name, file_type FROM ONLY $id);
	IF $row = NONE { RETURN NONE; };
	UPSERT type::record("repo_pass_node", fn::grant_path($row.dir, $row.name, $row.file_type)) SET node = $id RETURN NONE;
} COMMENT "note a repo_node row the projection write wrote, under its path, for fn::answered_node_id" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();

-- Every lookup compares columns with plain variables so that the exact-match
-- indexes on (dir, name, file_type) and (name, file_type) serve it.
-- One link target against a note's folder: its normalised path and the row
-- at that path, which the reference keys and the resolution both need, so
-- a note's sync normalises and looks up each target once.
DEFINE FUNCTION fn::link_target_lookup($target: string, $context_dir: string) -> option<object> {
	LET $parts = fn::normalize_link_parts($target, $context_dir);
	IF $parts = NONE { RETURN NONE; };
	LET $leaf = fn::split_link_leaf($parts.leaf);
	IF $leaf = NONE { RETURN NONE; };
	LET $dir = $parts.dir;
	LET $name = $leaf.name;
	LET $file_type = $leaf.file_type;
	RETURN {
		rooted: $parts.rooted,
		dir: $dir,
		name: $name,
		file_type: $file_type,
		path: fn::grant_path($dir, $name, $file_type),
		row: (SELECT id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $file_type LIMIT 1)[0]
	};
} COMMENT "a link target normalised against a note folder, with the row at its path" PERMISSIONS FULL;

-- The reference keys of a looked-up target: its path, and its bare name
-- when it is a bare name no file of the note's folder has. A row this
-- transaction wrote reads back without its id, but it is there.
DEFINE FUNCTION fn::link_target_keys($found: object) -> array<string> {
	LET $path_key = "path:" + $found.path;
	RETURN IF $found.rooted OR $found.row != NONE { [$path_key] } ELSE { [$path_key, "name:" + fn::grant_path("", $found.name, $found.file_type)] };
} COMMENT "the path and global-fallback keys of a looked-up link target" PERMISSIONS FULL;

-- The row a looked-up target resolves to: the one at its path, else for a
-- bare name the one file of that name anywhere.
DEFINE FUNCTION fn::link_target_id($found: object, $known: option<object>) -> option<record<repo_node>> {
	LET $here = fn::answered_node_id($found.row, $found.path, $known);
	IF $found.rooted OR $here != NONE { RETURN $here; };
	LET $name = $found.name;
	LET $file_type = $found.file_type;
	LET $anywhere = SELECT id, dir FROM repo_node WHERE name = $name AND file_type = $file_type LIMIT 2;
	RETURN IF array::len($anywhere) = 1 { fn::answered_node_id($anywhere[0], fn::grant_path($anywhere[0].dir, $name, $file_type), $known) } ELSE { NONE };
} COMMENT "the repo_node a looked-up link target resolves to: its path, then a unique global name" PERMISSIONS FULL;

DEFINE FUNCTION fn::wikilink_id($target: string, $context_dir: string, $known: option<object>) -> option<record<repo_node>> {
	LET $found = fn::link_target_lookup($target, $context_dir);
	RETURN IF $found = NONE { NONE } ELSE { fn::link_target_id($found, $known) };
} COMMENT "resolve a wikilink or relative markdown target: explicit path, same directory, then unique global name" PERMISSIONS FULL;

DEFINE FUNCTION fn::resolve_link_targets($targets: array<string>, $context_dir: string, $known: option<object>) -> array<record<repo_node>> {
	RETURN array::distinct(array::map($targets, |$target| fn::wikilink_id($target, $context_dir, $known))[WHERE $this != NONE]);
} COMMENT "resolve extracted link targets to distinct repo_node ids" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();

DEFINE FUNCTION fn::set_node_links($id: record<repo_node>, $links: array<record<repo_node>>) {
	-- Duplicates are dropped too: the unique index allows one edge per pair.
	LET $wanted = array::distinct($links[WHERE $this != NONE AND $this != $id]);
	LET $current = (SELECT out, ordinal FROM repo_link WHERE in = $id ORDER BY ordinal).out;
	IF $current = $wanted { RETURN NONE; };
	DELETE repo_link WHERE in = $id;
	FOR $position IN 0..array::len($wanted) {
		LET $target = $wanted[$position];
		RELATE $id->repo_link->$target SET ordinal = $position;
	};
} COMMENT "replace a node outgoing repo_link edges with an ordered target list; equal lists stay in place" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();

DEFINE FUNCTION fn::link_reference_keys($body: option<string>, $dir: string) -> array<string> {
	LET $found = fn::extract_link_targets($body).map(|$target| fn::link_target_lookup($target, $dir))[WHERE $this != NONE];
	RETURN array::distinct(array::flatten($found.map(|$target| fn::link_target_keys($target))));
} COMMENT "indexed path and global-fallback dependencies, even when resolution currently finds no target" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();

DEFINE FUNCTION fn::global_link_target($name: string, $file_type: string, $known: option<object>) -> option<record<repo_node>> {
	LET $found = SELECT id, dir FROM repo_node WHERE name = $name AND file_type = $file_type LIMIT 2;
	RETURN IF array::len($found) = 1 { fn::answered_node_id($found[0], fn::grant_path($found[0].dir, $name, $file_type), $known) } ELSE { NONE };
} COMMENT "unique bare-name target, or none when absent or ambiguous" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();

DEFINE FUNCTION fn::affected_link_sources($dir: string, $name: string, $file_type: string, $global_changed: bool) -> array<record<repo_node>> {
	LET $path_key = "path:" + fn::grant_path($dir, $name, $file_type);
	LET $name_key = "name:" + fn::grant_path("", $name, $file_type);
	LET $by_path = SELECT VALUE source FROM repo_link_reference WHERE key = $path_key;
	LET $by_name = IF $global_changed { (SELECT VALUE source FROM repo_link_reference WHERE key = $name_key) } ELSE { [] };
	RETURN array::distinct(array::concat($by_path, $by_name));
} COMMENT "indexed referrers affected by a path or unique global target change" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();

-- The keys and the links of fn::link_reference_keys and
-- fn::resolve_link_targets, from one extraction and one lookup a target.
DEFINE FUNCTION fn::sync_node_links($id: option<record<repo_node>>, $body: option<string>, $dir: string, $known: option<object>) {
	IF $id = NONE { RETURN NONE; };
	LET $found = fn::extract_link_targets($body).map(|$target| fn::link_target_lookup($target, $dir))[WHERE $this != NONE];
	LET $keys = array::distinct(array::flatten($found.map(|$target| fn::link_target_keys($target))));
	LET $stored = SELECT VALUE key FROM repo_link_reference WHERE source = $id;
	IF array::sort($keys) != array::sort($stored) {
		DELETE repo_link_reference WHERE source = $id;
		FOR $key IN $keys { CREATE repo_link_reference SET source = $id, key = $key; };
	};
	fn::set_node_links($id, array::distinct($found.map(|$target| fn::link_target_id($target, $known)))[WHERE $this != NONE]);
} COMMENT "rebuild one node outgoing edges from its canonical body" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();

-- Permission clauses call this for every edge, so it answers and never throws.
DEFINE FUNCTION fn::link_granted($source: record<repo_node>, $target: record<repo_node>, $need: string) -> bool {
	LET $from = (SELECT dir, name, file_type FROM ONLY $source);
	LET $to = (SELECT dir, name, file_type FROM ONLY $target);
	IF $from = NONE OR $to = NONE { RETURN false; };
	RETURN fn::node_granted($from.dir, $from.name, $from.file_type, $need)
		AND fn::node_granted($to.dir, $to.name, $to.file_type, $need);
} COMMENT "both-endpoints grant check for a repo_link; an edge is visible only when both nodes are" PERMISSIONS FULL;
