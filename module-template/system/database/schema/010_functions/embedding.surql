-- Embedding enrichment: the watcher captures one text note at a time, asks a
-- provider for its vector and publishes it back; a vector is accepted only
-- while the note's path and full body hash are still the ones it was
-- computed from. Also the folder exclusions that keep files away from
-- providers.

DEFINE FUNCTION fn::enrichment_folder_prefix($prefix: string) -> string {
	LET $value = string::trim($prefix);
	IF $value = "" OR string::starts_with($value, "/") OR string::contains($value, "\\")
		OR string::contains($value, "..") OR string::contains($value, "//") {
		RETURN "";
	};
	RETURN IF string::ends_with($value, "/") { $value } ELSE { $value + "/" };
} COMMENT "a slash-terminated enrichment exclusion, or empty when the value cannot name a folder" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::enrichment_path_excluded($path: string) -> bool {
	LET $prefixes = array::map($enrichment_excluded_dirs ?? [], |$entry| fn::enrichment_folder_prefix(<string>$entry));
	RETURN array::len($prefixes[WHERE $this != "" AND string::starts_with($path, $this)]) > 0;
} COMMENT "true when this repo path sits in a folder the module admin excluded from enrichment" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The next enrichment-eligible row after $after in record-id text order,
-- wrapping around to the first; NONE when no row is eligible.
DEFINE FUNCTION fn::enrichment_next_row($after: string) -> option<object> {
	IF $auth != NONE AND !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	LET $later = (SELECT type::record("repo_node", record::id(id)) AS id, <string>type::record("repo_node", record::id(id)) AS key, dir, name, file_type, body, content_sha256, embedding_body, properties
		FROM repo_node_body
		WHERE file_type IN $body_file_types AND file_type NOTINSIDE $described_file_types AND conversion = NONE
			AND <string>type::record("repo_node", record::id(id)) > $after
		ORDER BY key LIMIT 1)[0];
	IF $later != NONE { RETURN $later; };
	RETURN (SELECT type::record("repo_node", record::id(id)) AS id, <string>type::record("repo_node", record::id(id)) AS key, dir, name, file_type, body, content_sha256, embedding_body, properties
		FROM repo_node_body
		WHERE file_type IN $body_file_types AND file_type NOTINSIDE $described_file_types AND conversion = NONE
		ORDER BY key LIMIT 1)[0];
} COMMENT "the next enrichment-eligible repo_node after a record id, wrapping around" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The space File search is bound to now; NONE when it is not set up.
DEFINE FUNCTION fn::embedding_space_selected() -> option<object> {
	RETURN (SELECT VALUE space FROM ai_feature_use WHERE feature_key = "knowledge.embedding" LIMIT 1)[0];
} COMMENT "the embedding space of File search's selection, or NONE" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::capture_repo_node_embedding($after: string) -> object {
	IF $auth != NONE AND !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	LET $row = fn::enrichment_next_row($after);
	IF $row = NONE { RETURN { status: "none", next: "" }; };
	LET $body = $row.body ?? "";
	LET $hash = crypto::sha256($body);
	LET $changed = $row.content_sha256 != $hash;
	-- A vector is never left standing for a body it was not computed from.
	IF $changed {
		UPDATE $row.id SET content_sha256 = $hash;
		fn::set_node_properties($row.id, fn::project_frontmatter($row.body, $row.file_type).properties);
		UPDATE type::record("repo_node_body", record::id($row.id)) SET embedding_body = NONE;
	};
	LET $next = $row.key;
	LET $path = fn::grant_path($row.dir, $row.name, $row.file_type);
	IF fn::enrichment_path_excluded($path) { RETURN { status: "excluded", next: $next, path: $path }; };
	IF string::trim($body) = "" { RETURN { status: "empty", next: $next, path: $path }; };
	-- Constant vectors are fixtures or imported placeholders, never derived data.
	LET $vector = $row.embedding_body;
	LET $derived = $vector != NONE AND array::len($vector) = $embedding_dims AND math::max($vector) != math::min($vector);
	-- A vector of another space (or of none recorded) is computed again.
	LET $space = (SELECT VALUE embedding_space FROM ONLY type::record("repo_node_body", record::id($row.id)));
	LET $same_space = $space != NONE AND $space = fn::embedding_space_selected();
	IF !$changed AND $derived AND $same_space { RETURN { status: "current", next: $next, path: $path }; };
	RETURN {
		status: "candidate",
		next: $next,
		id: $next,
		path: $path,
		content_sha256: $hash,
		body: string::slice($body, 0, 200000)
	};
} COMMENT "capture one rotating text candidate and atomically clear a vector whose canonical body SHA changed" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::publish_repo_node_embedding($id: string, $path: string, $content_sha256: string, $embedding: array<float>, $space: option<object>) -> object {
	IF $auth != NONE AND !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	IF !string::matches($content_sha256, "^[0-9a-f]{64}$") OR array::len($embedding) != $embedding_dims {
		THROW "invalid embedding publication";
	};
	IF !string::starts_with($id, "repo_node:") { RETURN { status: "stale" }; };
	LET $rid = fn::record_from_text($id);
	IF record::tb($rid) != "repo_node" { RETURN { status: "stale" }; };
	LET $row = (SELECT dir, name, file_type, body, content_sha256, conversion FROM ONLY type::record("repo_node_body", record::id($rid)));
	IF $row = NONE { RETURN { status: "deleted" }; };
	IF $row.file_type IN $described_file_types OR $row.conversion != NONE { RETURN { status: "excluded" }; };
	IF fn::grant_path($row.dir, $row.name, $row.file_type) != $path
		OR $row.content_sha256 != $content_sha256
		OR crypto::sha256($row.body ?? "") != $content_sha256 {
		RETURN { status: "stale" };
	};
	UPDATE type::record("repo_node_body", record::id($rid)) SET embedding_body = $embedding, embedding_space = $space;
	RETURN { status: "applied" };
} COMMENT "publish one vector, with the space it was computed in, only while exact path and full canonical body SHA still match its capture" PERMISSIONS WHERE $auth = NONE OR fn::session_live();
