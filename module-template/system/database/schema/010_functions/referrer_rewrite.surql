-- Re-spelling of links after files and folders move: notes that linked to a
-- moved file or folder are rewritten so their links still resolve, and a
-- moved note's own path-shaped links are re-spelled from its new folder.
-- Only links that resolved to the moved file (or into the moved folder) are
-- touched; a link that merely contains the old path as text, or that reaches
-- another file of the same name, keeps its exact bytes.

DEFINE FUNCTION fn::markdown_link_escape_path($path: string) -> string {
	RETURN string::replace($path, " ", "%20");
} COMMENT "percent-encode spaces in a markdown link destination so decoded and %20 spellings both match" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::link_target_without_default_extension($path: string, $file_type: string) -> string {
	IF $file_type = "md" AND string::ends_with($path, ".md") {
		RETURN string::slice($path, 0, string::len($path) - 3);
	};
	RETURN $path;
} COMMENT "strip a trailing .md so md link targets render without the default extension" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::relative_link_target($from_dir: string, $to_path: string) -> string {
	LET $from = string::split(fn::dir_key($from_dir), "/")[WHERE $this != ""];
	LET $to = string::split($to_path, "/")[WHERE $this != ""];
	LET $shared = array::fold($from, { count: 0, open: true }, |$acc, $piece|
		IF $acc.open AND $acc.count < array::len($to) AND $to[$acc.count] = $piece {
			{ count: $acc.count + 1, open: true }
		} ELSE {
			{ count: $acc.count, open: false }
		}
	).count;
	LET $ups = array::map(array::slice($from, $shared), |$piece| "..");
	RETURN array::join(array::concat($ups, array::slice($to, $shared)), "/");
} COMMENT "spell to_path from from_dir; a slash path is relative to the referring note, and the repo root keeps the module path" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::relative_link_prefix($from_dir: string, $to_prefix: string) -> string {
	LET $relative = fn::relative_link_target($from_dir, $to_prefix);
	RETURN IF $relative = "" OR string::ends_with($relative, "/") { $relative } ELSE { $relative + "/" };
} COMMENT "directory-prefix replacement relative to the referring note, with the slash that preceded the unmatched remainder" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::rewrite_link_target_in_body($body: string, $old_target: string, $new_wiki_target: string, $new_markdown_target: string) -> string {
	LET $wiki_plain = string::replace($body, "[[" + $old_target + "]]", "[[" + $new_wiki_target + "]]");
	LET $wiki_shown = string::replace($wiki_plain, "[[" + $old_target + "|", "[[" + $new_wiki_target + "|");
	LET $markdown = string::replace($wiki_shown, "](" + $old_target + ")", "](" + $new_markdown_target + ")");
	RETURN string::replace($markdown,
		"](" + fn::markdown_link_escape_path($old_target) + ")",
		"](" + fn::markdown_link_escape_path($new_markdown_target) + ")");
} COMMENT "rewrite all wikilink and markdown spellings of one link target within a body" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();

-- The text of a note as the projection holds it. The bucket is not asked:
-- it follows symbolic links, so it may hand another file's text.
DEFINE FUNCTION fn::projected_note_text($id: record<repo_node>) -> string {
	RETURN (SELECT VALUE body FROM ONLY type::record("repo_node_body", record::id($id))) ?? "";
} COMMENT "the projected body of a note, empty when none is held" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();

-- Writes one rewritten note to its projected row, whose vector is cleared so
-- that enrichment computes a new one, and queues the text for the watcher,
-- which writes the file only while it still has the digest the row had
-- before the first rewrite of the pass.
DEFINE FUNCTION fn::write_rewritten_note($id: record<repo_node>, $text: string) {
	LET $row = (SELECT dir, name, file_type, content_sha256 FROM ONLY $id);
	IF $row = NONE { RETURN NONE; };
	LET $path = fn::grant_path($row.dir, $row.name, $row.file_type);
	LET $queued = type::record("repo_note_rewrite", $path);
	-- A note that links to several moved files is rewritten once for each:
	-- the later rewrites keep the digest the first queued, the one of the
	-- file on disk (the row has the first rewrite's by then). Not an UPSERT
	-- reading its own `sha256`: this engine reads a stored field as NONE in
	-- an UPSERT's SET. Read whole, not asked with record::exists, which
	-- answers false for a row this transaction wrote.
	IF (SELECT path FROM ONLY $queued) != NONE {
		UPDATE $queued SET text = $text RETURN NONE;
	} ELSE {
		CREATE $queued SET path = $path, sha256 = $row.content_sha256, text = $text RETURN NONE;
	};
	LET $properties = fn::project_frontmatter($text, $row.file_type).properties;
	UPDATE $id SET
		body_len = string::len($text),
		content_sha256 = crypto::sha256($text),
		properties = $properties;
	fn::note_pass_row($id);
	UPDATE type::record("repo_node_body", record::id($id)) SET
		body = $text,
		embedding_body = NONE,
		properties.summary = $properties.summary;
} COMMENT "write a rewritten note to its canonical file and its projected row, clearing the stale vector" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();

-- Whether a link target, written in a note of folder from_dir, resolved to the
-- file at old_path before it moved. The resolution order is the one of
-- fn::wikilink_id (explicit path, same folder, unique name anywhere), replayed
-- for the layout before the move: the moved file counts at its old path, and
-- a row already at the new path is that same file.
DEFINE FUNCTION fn::link_target_reached_moved_file($target: string, $from_dir: string, $old_path: string, $old_name: string, $old_type: string, $new_path: string) -> bool {
	LET $parts = fn::normalize_link_parts($target, $from_dir);
	IF $parts = NONE { RETURN false; };
	LET $leaf = fn::split_link_leaf($parts.leaf);
	IF $leaf = NONE { RETURN false; };
	IF $parts.rooted { RETURN fn::grant_path($parts.dir, $leaf.name, $leaf.file_type) = $old_path; };
	IF $leaf.name != $old_name OR $leaf.file_type != $old_type { RETURN false; };
	LET $old_leaf = IF $old_type = "" { $old_name } ELSE { $old_name + "." + $old_type };
	LET $old_dir = string::slice($old_path, 0, string::len($old_path) - string::len($old_leaf));
	IF $parts.dir = $old_dir { RETURN true; };
	LET $here_dir = $parts.dir;
	LET $name = $leaf.name;
	LET $file_type = $leaf.file_type;
	LET $same_folder = (SELECT VALUE fn::grant_path(dir, name, file_type) FROM repo_node
		WHERE dir = $here_dir AND name = $name AND file_type = $file_type LIMIT 2)[WHERE $this != $new_path];
	IF array::len($same_folder) > 0 { RETURN false; };
	LET $elsewhere = (SELECT VALUE fn::grant_path(dir, name, file_type) FROM repo_node
		WHERE name = $name AND file_type = $file_type LIMIT 3)[WHERE $this != $new_path AND $this != $old_path];
	RETURN array::len($elsewhere) = 0;
} COMMENT "true when a link target resolved to a moved file at its old path, replaying resolution for the layout before the move" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();

DEFINE FUNCTION fn::rewrite_path_prefix_referrers($old_prefix: string, $new_prefix: string, $source: string) {
	LET $old = array::join(string::split($old_prefix, "/")[WHERE $this != ""], "/");
	LET $new = array::join(string::split($new_prefix, "/")[WHERE $this != ""], "/");
	IF $old = "" OR $new = "" OR $old = $new { RETURN NONE; };
	LET $plain = $old + "/";
	-- Every link into the folder, resolved or not, left a path key under it
	-- (fn::link_reference_keys), so the key range names the referrers: a
	-- pass that moves many folders does not read every body once a folder.
	-- The ids are the ones the link sources gave (see the file moves). The
	-- range is two comparisons, which the key index answers (`key IN a..b`
	-- reads every reference of the module).
	LET $first = "path:" + $plain;
	LET $end = "path:" + $old + "0";
	LET $referrers = array::distinct(SELECT VALUE source FROM repo_link_reference WHERE key >= $first AND key < $end);
	FOR $referrer IN $referrers {
		LET $row = (SELECT dir, name, file_type FROM ONLY $referrer);
		IF $row = NONE OR $row.file_type != "md" { CONTINUE; };
		LET $from = fn::dir_key($row.dir);
		LET $text = fn::projected_note_text($referrer);
		LET $rewritten = array::fold(array::distinct(fn::extract_link_targets($text)), $text, |$acc, $target| {
			LET $parts = fn::normalize_link_parts($target, $from);
			IF $parts = NONE OR !$parts.rooted { RETURN $acc; };
			LET $written = $parts.dir + $parts.leaf;
			IF !string::starts_with($written, $plain) { RETURN $acc; };
			LET $moved = $new + "/" + string::slice($written, string::len($plain));
			LET $spelled = IF string::starts_with(string::trim($target), "/") { "/" + $moved } ELSE { fn::relative_link_target($from, $moved) };
			IF $spelled = "" OR $spelled = $target { RETURN $acc; };
			RETURN fn::rewrite_link_target_in_body($acc, $target, $spelled, $spelled);
		});
		IF $rewritten != $text { fn::write_rewritten_note($referrer, $rewritten); };
	};
} COMMENT "rewrite link targets sharing an old path prefix to a new prefix across referring node bodies" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();

DEFINE FUNCTION fn::rewrite_git_move_referrers($moves: object) {
	LET $incremental = $moves.incremental = true;
	FOR $move IN ($moves.files ?? []) {
		IF $move.old_path = NONE OR $move.old_path = "" OR $move.old_name = NONE { CONTINUE; };
		LET $old_path = $move.old_path;
		LET $old_name = $move.old_name;
		LET $old_type = $move.old_extension ?? "";
		LET $new_name = $move.name;
		LET $new_type = $move.extension ?? "";
		LET $new_path = fn::grant_path($move.dir, $new_name, $new_type);
		IF $new_path = $old_path { CONTINUE; };
		LET $old_leaf = IF $old_type = "" { $old_name } ELSE { $old_name + "." + $old_type };
		LET $new_leaf = IF $new_type = "" { $new_name } ELSE { $new_name + "." + $new_type };
		LET $old_dir = string::slice($old_path, 0, string::len($old_path) - string::len($old_leaf));
		LET $new_path_short = fn::link_target_without_default_extension($new_path, $new_type);
		-- Candidates only narrow the search; every link is resolved again below.
		LET $plain = $old_name;
		LET $escaped = fn::markdown_link_escape_path($old_name);
		-- The ids are the ones the link sources gave: a note this pass wrote
		-- before (an edit in the same pass) reads back without its id.
		LET $referrers = IF $incremental {
			fn::affected_link_sources($old_dir, $old_name, $old_type, true).filter(|$source| (SELECT VALUE file_type FROM ONLY $source) = "md")
		} ELSE {
			(SELECT VALUE type::record("repo_node", record::id(id)) FROM repo_node_body WHERE file_type = "md" AND (body CONTAINS $plain OR body CONTAINS $escaped))
		};
		FOR $referrer IN $referrers {
			LET $row = (SELECT dir, name, file_type FROM ONLY $referrer);
			LET $from = fn::dir_key($row.dir);
			LET $text = fn::projected_note_text($referrer);
			LET $rel = fn::relative_link_target($from, $new_path);
			LET $rel_short = fn::relative_link_target($from, $new_path_short);
			LET $rewritten = array::fold(array::distinct(fn::extract_link_targets($text)), $text, |$acc, $target| {
				IF !fn::link_target_reached_moved_file($target, $from, $old_path, $old_name, $old_type, $new_path) { RETURN $acc; };
				LET $trimmed = string::trim($target);
				LET $rooted = fn::normalize_link_parts($target, $from).rooted;
				LET $with_leaf = string::ends_with($trimmed, $old_leaf);
				-- A bare name stays a bare name (only the name changes) while it
				-- still reaches the moved file from this note; otherwise it
				-- becomes a path, so the link is never left pointing elsewhere.
				LET $bare = IF $trimmed = $old_name AND $new_type = "md" { $new_name } ELSE { $new_leaf };
				LET $bare_reaches = !$rooted AND fn::link_target_reached_moved_file($bare, $from, $new_path, $new_name, $new_type, $old_path);
				LET $wiki = IF $bare_reaches {
					$bare
				} ELSE IF !$rooted {
					IF $with_leaf { $rel } ELSE { $rel_short }
				} ELSE IF string::starts_with($trimmed, "/") {
					"/" + IF $with_leaf { $new_path } ELSE { $new_path_short }
				} ELSE {
					IF $with_leaf { $rel } ELSE { $rel_short }
				};
				LET $markdown = IF string::starts_with($trimmed, "/") { "/" + $new_path } ELSE { $rel };
				IF $wiki = "" OR $markdown = "" { RETURN $acc; };
				RETURN fn::rewrite_link_target_in_body($acc, $target, $wiki, $markdown);
			});
			IF $rewritten != $text {
				fn::write_rewritten_note($referrer, $rewritten);
				IF $incremental { fn::sync_node_links($referrer, $rewritten, $from, $moves.known); };
			};
		};
	};
	FOR $folder IN ($moves.dirs ?? []) {
		IF $folder.old_path = NONE OR $folder.old_path = "" { CONTINUE; };
		fn::rewrite_path_prefix_referrers($folder.old_path, $folder.path, "fn::rewrite_git_move_referrers");
	};
	fn::rebase_moved_file_outgoing_links($moves);
} COMMENT "rewrite on-disk referrer link text for Git-judged file and directory moves; empty moves are a no-op" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();

DEFINE FUNCTION fn::rebase_moved_file_outgoing_links($moves: object) {
	FOR $move IN ($moves.files ?? []) {
		IF $move.old_path = NONE OR $move.old_path = "" OR $move.extension != "md" { CONTINUE; };
		LET $old_type = $move.old_extension ?? "";
		LET $old_leaf = IF $old_type = "" { $move.old_name ?? "" } ELSE { ($move.old_name ?? "") + "." + $old_type };
		LET $old_dir = string::slice($move.old_path, 0, string::len($move.old_path) - string::len($old_leaf));
		LET $new_dir = fn::dir_key($move.dir);
		IF fn::dir_key($old_dir) = $new_dir { CONTINUE; };
		LET $new_name = $move.name;
		-- Inside the write that moved it the row reads back without its id,
		-- so the id is the one the move names, or the one the write noted.
		LET $note = IF $move.id != NONE { fn::record_from_text($move.id) } ELSE {
			fn::answered_node_id((SELECT id FROM repo_node WHERE dir = $new_dir AND name = $new_name AND file_type = "md" LIMIT 1)[0],
				fn::grant_path($new_dir, $new_name, "md"), $moves.known)
		};
		IF $note = NONE { CONTINUE; };
		LET $text = fn::projected_note_text($note);
		IF $text = "" { CONTINUE; };
		LET $targets = array::distinct(fn::extract_link_targets($text))[WHERE
			string::contains($this, "/") OR string::starts_with($this, "./") OR string::starts_with($this, "../")];
		IF array::len($targets) = 0 { CONTINUE; };
		-- Longest first, so a short target that begins a longer one cannot change it.
		LET $ordered = (SELECT target, length FROM array::map($targets, |$target| { target: $target, length: string::len($target) })
			ORDER BY length DESC).target;
		LET $rewritten = array::fold($ordered, $text, |$acc, $target| {
			LET $parts = fn::normalize_link_parts($target, $old_dir);
			IF $parts = NONE { RETURN $acc; };
			LET $leaf = fn::split_link_leaf($parts.leaf);
			IF $leaf = NONE { RETURN $acc; };
			LET $absolute = fn::grant_path($parts.dir, $leaf.name, $leaf.file_type);
			LET $markdown = fn::relative_link_target($new_dir, $absolute);
			IF $markdown = "" OR $markdown = $target { RETURN $acc; };
			LET $wiki = IF string::ends_with($target, ".md") { $markdown } ELSE { fn::link_target_without_default_extension($markdown, "md") };
			RETURN fn::rewrite_link_target_in_body($acc, $target, $wiki, $markdown);
		});
		IF $rewritten = $text { CONTINUE; };
		fn::write_rewritten_note($note, $rewritten);
	};
} COMMENT "rebase path-shaped outgoing links in a moved Markdown file from its old parent directory to its new one" PERMISSIONS WHERE $auth = NONE OR fn::session_admin() OR fn::repo_projection_writer();
