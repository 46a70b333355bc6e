-- File conversion commands: an administrator asks for one file to be turned
-- into text, or the module's automatic policy notes indexed PDFs and images
-- for local OCR; the watcher claims one live command at a time and settles it.
-- A result is accepted only while the source file, the asking administrator
-- and the policy are still exactly the ones the command was given under.

-- The projection's identity of a path: directory key, name and file type.
-- Unknown or upper-case suffixes keep the whole leaf as the name.
DEFINE FUNCTION OVERWRITE fn::conversion_path_parts($path: string) -> object {
	LET $pieces = string::split($path, "/");
	LET $leaf = array::last($pieces);
	LET $dir = array::join(array::slice($pieces, 0, -1), "/");
	LET $dir_key = IF array::len($pieces) > 1 { $dir + "/" } ELSE { "" };
	LET $dotted = string::split($leaf, ".");
	LET $suffix = array::last($dotted);
	LET $base = IF array::len($dotted) > 1 { array::join(array::slice($dotted, 0, -1), ".") } ELSE { "" };
	LET $typed = array::len($dotted) > 1 AND $base != "" AND $base != "." AND $base != ".."
		AND string::trim($base) = $base
		AND string::matches($suffix, "^[a-z0-9]{1,16}$");
	RETURN IF $typed { { dir: $dir_key, name: $base, file_type: $suffix } }
		ELSE { { dir: $dir_key, name: $leaf, file_type: "" } };
} COMMENT "split a module path into the projection's directory key, name and file type" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The automatic-conversion policy, with absent members read as off, generation
-- 0 and no excluded prefixes.
DEFINE FUNCTION OVERWRITE fn::conversion_policy() -> object {
	LET $settings = fn::ai_settings_get();
	LET $object = IF type::is_array($settings) { $settings[0] } ELSE { $settings };
	LET $prefixes = $object.conversion_excluded_path_prefixes;
	RETURN {
		automatic: $object.conversion_automatic = true,
		generation: IF type::is_int($object.conversion_policy_generation) { $object.conversion_policy_generation } ELSE { 0 },
		excluded: IF type::is_array($prefixes) { $prefixes } ELSE { [] }
	};
} COMMENT "the automatic-conversion policy of the AI settings, read fail-closed" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Whether an account is still a live administrator: enabled, administrator and
-- not resetting its password, read from the row.
DEFINE FUNCTION OVERWRITE fn::conversion_actor_live($actor: option<record<user>>) -> bool {
	IF $actor = NONE { RETURN false; };
	LET $row = (SELECT enabled, is_admin, must_reset_password FROM ONLY $actor);
	RETURN $row != NONE AND $row.enabled = true AND $row.is_admin = true AND $row.must_reset_password != true;
} COMMENT "true while an account is an enabled, non-resetting administrator" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- Overdue live commands give up the slot: a pending one becomes expired, a
-- processing one interrupted. Status reads apply the same test.
DEFINE FUNCTION OVERWRITE fn::retire_overdue_conversions() {
	UPDATE conversion_request
		SET state = IF state = "pending" { "expired" } ELSE { "interrupted" }
		WHERE active_slot = "active" AND state IN ["pending", "processing"] AND expires_at < time::now()
		RETURN NONE;
} COMMENT "free the module's live conversion slot from a command past its deadline" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The request and its node, compared with the claim or settle metadata.
DEFINE FUNCTION OVERWRITE fn::conversion_source_matches($request: object, $metadata: object) -> bool {
	LET $node = (SELECT created_at, dir, name, file_type, content_sha256, byte_size FROM ONLY $request.node);
	RETURN $node != NONE
		AND <string>$node.created_at = $metadata.node_created_at
		AND fn::grant_path($node.dir, $node.name, $node.file_type) = $request.path
		AND $node.content_sha256 = $metadata.source_sha256
		AND $node.byte_size = $metadata.size;
} COMMENT "true while a conversion command's node is still the source the watcher captured" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION OVERWRITE fn::request_file_conversion($path: string, $operation: string) -> object {
	LET $who = fn::session_user();
	IF $who = NONE OR !fn::conversion_actor_live($who) { THROW "administrator required"; };
	IF $operation NOTINSIDE ["pdf_text", "ocr", "describe", "transcribe"] { THROW "unsupported operation"; };
	LET $parts = fn::conversion_path_parts($path);
	LET $dir = $parts.dir;
	LET $name = $parts.name;
	LET $file_type = $parts.file_type;
	LET $node = (SELECT VALUE id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $file_type LIMIT 1)[0];
	IF $node = NONE { RETURN { path: $path, state: "source_not_reconciled" }; };
	fn::retire_overdue_conversions();
	LET $active = (SELECT path FROM conversion_request WHERE active_slot = "active" LIMIT 1)[0];
	IF $active != NONE { RETURN { path: $path, state: "busy", active_path: $active.path }; };
	LET $existing = (SELECT id, attempt FROM conversion_request WHERE node = $node LIMIT 1)[0];
	LET $attempt = ($existing.attempt ?? 0) + 1;
	IF $existing = NONE {
		CREATE conversion_request SET
			node = $node, path = $path, operation = $operation, actor = $who,
			authority = "administrator", policy_generation = NONE, state = "pending",
			attempt = $attempt, requested_at = time::now(), expires_at = time::now() + 120s
			RETURN NONE;
	} ELSE {
		UPDATE $existing.id SET
			path = $path, operation = $operation, actor = $who,
			authority = "administrator", policy_generation = NONE, state = "pending",
			attempt = $attempt, requested_at = time::now(), expires_at = time::now() + 120s
			RETURN NONE;
	};
	RETURN { path: $path, state: "pending", operation: $operation, attempt: $attempt };
} COMMENT "admin command handoff only; no provider dispatch or repo body mutation" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION OVERWRITE fn::claim_file_conversion($request: string, $attempt: int, $metadata: object) -> bool {
	IF !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	IF !string::starts_with($request, "conversion_request:") { RETURN false; };
	LET $rid = fn::record_from_text($request);
	LET $row = (SELECT * FROM ONLY $rid);
	IF $row = NONE OR $row.state != "pending" OR $row.attempt != $attempt OR $row.expires_at <= time::now() { RETURN false; };
	IF $row.authority = "module_policy" {
		LET $policy = fn::conversion_policy();
		IF !$policy.automatic OR $policy.generation != ($row.policy_generation ?? -1) OR $row.operation != "local_ocr" { RETURN false; };
	} ELSE IF !fn::conversion_actor_live($row.actor) {
		RETURN false;
	};
	IF !fn::conversion_source_matches($row, $metadata) { RETURN false; };
	UPDATE $rid SET state = "processing" RETURN NONE;
	UPDATE type::record("repo_node_body", record::id($row.node)) SET conversion = $metadata RETURN NONE;
	RETURN true;
} COMMENT "claim one explicit request under exact projection authority and matching current node provenance" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION OVERWRITE fn::settle_file_conversion($request: string, $attempt: int, $metadata: object, $body: option<string>) -> bool {
	IF !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	IF !string::starts_with($request, "conversion_request:") { RETURN false; };
	LET $rid = fn::record_from_text($request);
	LET $row = (SELECT * FROM ONLY $rid);
	IF $row = NONE OR $row.attempt != $attempt OR $row.state NOTINSIDE ["pending", "processing"] { RETURN false; };
	LET $policy = fn::conversion_policy();
	LET $policy_current = $row.authority = "module_policy" AND $policy.automatic
		AND $policy.generation = ($row.policy_generation ?? -1) AND $row.operation = "local_ocr";
	LET $admin_live = $row.authority != "module_policy" AND fn::conversion_actor_live($row.actor);
	LET $copy = type::record("repo_node_body", record::id($row.node));
	LET $stored = (SELECT VALUE conversion FROM ONLY $copy);
	LET $same_source = fn::conversion_source_matches($row, $metadata)
		AND $stored.attempt = $attempt AND $stored.request = $request;
	LET $settled = IF $row.expires_at <= time::now() { "interrupted" }
		ELSE IF $policy_current OR $admin_live { $metadata.state }
		ELSE { "stale" };
	IF $same_source {
		LET $conversion = object::extend($metadata, { state: $settled });
		IF $settled = "ready" AND $body != NONE {
			UPDATE $copy SET conversion = $conversion, body = $body, body_len = string::len($body), embedding_body = NONE RETURN NONE;
		} ELSE {
			UPDATE $copy SET conversion = $conversion, body = NONE, body_len = 0, embedding_body = NONE RETURN NONE;
		};
	};
	UPDATE $rid SET state = IF $same_source { $settled } ELSE { "stale" } RETURN NONE;
	RETURN $same_source AND $settled = $metadata.state;
} COMMENT "settle the matching source attempt; an administrator must still be live, and module policy must still be current" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION OVERWRITE fn::note_indexed_conversion($path: string) {
	IF !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	LET $policy = fn::conversion_policy();
	IF !$policy.automatic { RETURN { noted: false }; };
	IF fn::enrichment_path_excluded($path) { RETURN { noted: false }; };
	LET $blocked = $policy.excluded[WHERE type::is_string($this) AND (
		$this = $path
		OR string::starts_with($path, $this + "/")
		OR (string::ends_with($this, "/") AND string::starts_with($path, $this))
	)];
	IF array::len($blocked) > 0 { RETURN { noted: false }; };
	LET $parts = fn::conversion_path_parts($path);
	IF $parts.file_type NOTINSIDE ["pdf", "png", "jpg", "jpeg"] { RETURN { noted: false }; };
	LET $dir = $parts.dir;
	LET $name = $parts.name;
	LET $file_type = $parts.file_type;
	LET $found = (SELECT id, content_sha256 FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $file_type LIMIT 1)[0];
	-- The watcher notes inside the write that made the row, and the index
	-- answers a row its own transaction wrote without its id.
	LET $node = IF $found != NONE AND $found.id = NONE {
		(SELECT id, content_sha256 FROM repo_node WITH NOINDEX WHERE dir = $dir AND name = $name AND file_type = $file_type)[0]
	} ELSE { $found };
	IF $node = NONE OR $node.id = NONE OR $node.content_sha256 = NONE { RETURN { noted: false }; };
	LET $existing = (SELECT VALUE id FROM conversion_eligibility WHERE node = $node.id LIMIT 1)[0];
	IF $existing = NONE {
		CREATE conversion_eligibility SET node = $node.id, path = $path, operation = "local_ocr",
			source_sha256 = $node.content_sha256, policy_generation = $policy.generation, noted_at = time::now() RETURN NONE;
	} ELSE {
		UPDATE $existing SET path = $path, operation = "local_ocr",
			source_sha256 = $node.content_sha256, policy_generation = $policy.generation, noted_at = time::now() RETURN NONE;
	};
	RETURN { noted: true };
} COMMENT "note one supplied indexed PDF or PNG/JPEG for local OCR while automatic processing is on; other paths and a disabled policy write nothing" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION OVERWRITE fn::promote_indexed_conversion() {
	IF !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	LET $policy = fn::conversion_policy();
	IF !$policy.automatic {
		-- Live automatic commands are fenced before any note is deleted.
		UPDATE conversion_request SET state = "interrupted"
			WHERE authority = "module_policy" AND state IN ["pending", "processing"] RETURN NONE;
		LET $generation = $policy.generation;
		LET $old = SELECT VALUE id FROM conversion_eligibility WHERE policy_generation != $generation LIMIT 8;
		DELETE $old;
		RETURN { promoted: false, fenced: true, skipped: array::len($old) = 8 };
	};
	fn::retire_overdue_conversions();
	IF (SELECT VALUE id FROM conversion_request WHERE active_slot = "active" LIMIT 1)[0] != NONE {
		RETURN { promoted: false, skipped: false, fenced: false };
	};
	LET $note = (SELECT * FROM conversion_eligibility ORDER BY noted_at LIMIT 1)[0];
	IF $note = NONE { RETURN { promoted: false, skipped: false, fenced: false }; };
	LET $node = (SELECT dir, name, file_type, content_sha256 FROM ONLY $note.node);
	IF $node = NONE
		OR $node.file_type NOTINSIDE ["pdf", "png", "jpg", "jpeg"]
		OR $note.operation != "local_ocr"
		OR $node.content_sha256 != $note.source_sha256
		OR ($note.policy_generation ?? -1) != $policy.generation
		OR fn::grant_path($node.dir, $node.name, $node.file_type) != $note.path {
		DELETE $note.id;
		RETURN { promoted: false, skipped: true, fenced: false };
	};
	LET $existing = (SELECT id, attempt, state FROM conversion_request WHERE node = $note.node LIMIT 1)[0];
	IF $existing.state IN ["pending", "processing"] { RETURN { promoted: false, skipped: false, fenced: false }; };
	LET $attempt = ($existing.attempt ?? 0) + 1;
	IF $existing = NONE {
		CREATE conversion_request SET
			node = $note.node, path = $note.path, operation = "local_ocr", actor = NONE,
			authority = "module_policy", policy_generation = $policy.generation, state = "pending",
			attempt = $attempt, requested_at = time::now(), expires_at = time::now() + 110s
			RETURN NONE;
	} ELSE {
		UPDATE $existing.id SET
			path = $note.path, operation = "local_ocr",
			authority = "module_policy", policy_generation = $policy.generation, state = "pending",
			attempt = $attempt, requested_at = time::now(), expires_at = time::now() + 110s
			RETURN NONE;
	};
	DELETE $note.id;
	RETURN { promoted: true, skipped: false, fenced: false };
} COMMENT "promote one eligible PDF or PNG/JPEG into the existing Dedidiv slot, or fence automatic work and delete one batch of older eligibility when policy is off" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- A conversion describes the file at the path it was made for: a move keeps
-- the record but leaves the converted text, its length and vector behind.
-- A row without a conversion is left unwritten: the watcher calls this for
-- every file a move reaches, and a write of the same values costs the row's
-- permission checks again. The engine works out the values before it
-- tests the condition, so each keeps its own.
DEFINE FUNCTION OVERWRITE fn::stale_moved_conversion($id: record<repo_node>) {
	UPDATE type::record("repo_node_body", record::id($id)) SET
		body = IF conversion != NONE { NONE } ELSE { body },
		body_len = IF conversion != NONE { 0 } ELSE { body_len },
		embedding_body = IF conversion != NONE { NONE } ELSE { embedding_body },
		conversion = IF conversion != NONE { object::extend(conversion, { state: "stale" }) } ELSE { NONE }
		WHERE conversion != NONE
		RETURN NONE;
} COMMENT "mark a moved node's conversion stale and drop what it derived" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();
