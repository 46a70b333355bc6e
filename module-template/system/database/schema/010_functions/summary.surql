-- Summary enrichment: the watcher captures one text note at a time, asks a
-- provider for a short abstract and publishes it into properties.summary. A
-- summary the author wrote in the note's frontmatter always wins, and a
-- generated one is accepted only while the note is unchanged.

DEFINE FUNCTION fn::properties_keeping_generated_summary($projected: option<object>, $previous: option<string>) -> object {
	LET $properties = $projected ?? {};
	IF $properties.summary != NONE { RETURN $properties; };
	IF type::is_string($previous) AND string::trim($previous) != "" {
		RETURN object::extend($properties, { summary: string::slice(string::trim($previous), 0, 2000) });
	};
	RETURN $properties;
} COMMENT "keep a generated properties.summary when this projection has no authored summary, capped at 2000 characters" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::capture_repo_node_summary($after: string) -> object {
	IF $auth != NONE AND !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	LET $row = fn::enrichment_next_row($after);
	IF $row = NONE { RETURN { status: "none", next: "" }; };
	LET $body = $row.body ?? "";
	LET $hash = crypto::sha256($body);
	LET $changed = $row.content_sha256 != $hash;
	LET $projection = fn::project_frontmatter($row.body, $row.file_type);
	LET $authored = $projection.summary;
	IF $changed {
		UPDATE $row.id SET content_sha256 = $hash;
		fn::set_node_properties($row.id, $projection.properties);
		UPDATE type::record("repo_node_body", record::id($row.id)) SET embedding_body = NONE;
	};
	LET $next = $row.key;
	LET $path = fn::grant_path($row.dir, $row.name, $row.file_type);
	IF fn::enrichment_path_excluded($path) { RETURN { status: "excluded", next: $next, path: $path }; };
	IF string::trim($body) = "" { RETURN { status: "empty", next: $next, path: $path }; };
	LET $stored = IF $changed { $authored }
		ELSE IF type::is_string($row.properties.summary) { $row.properties.summary }
		ELSE { NONE };
	IF $authored != NONE {
		IF $stored != $authored { fn::set_node_properties($row.id, $projection.properties); };
		RETURN { status: "current", next: $next, path: $path };
	};
	-- A person's own summary line wins even when the rest of the frontmatter
	-- does not parse or its value is not a text.
	IF $row.file_type = "md" AND fn::frontmatter_names_summary($row.body) {
		RETURN { status: "current", next: $next, path: $path };
	};
	IF !$changed AND type::is_string($stored) AND string::trim($stored) != "" {
		RETURN { status: "current", next: $next, path: $path };
	};
	RETURN {
		status: "candidate",
		next: $next,
		id: $next,
		path: $path,
		content_sha256: $hash,
		body: string::slice($body, 0, 1000000)
	};
} COMMENT "capture one rotating summary candidate; authored frontmatter summary wins and is stored in properties.summary" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

DEFINE FUNCTION fn::publish_repo_node_summary($id: string, $path: string, $content_sha256: string, $summary: string) -> object {
	IF $auth != NONE AND !fn::repo_projection_writer() { THROW "exact projection authority required"; };
	LET $text = string::trim($summary);
	IF !string::matches($content_sha256, "^[0-9a-f]{64}$") OR $text = "" OR string::len($summary) > 2000 {
		THROW "invalid summary publication";
	};
	IF !string::starts_with($id, "repo_node:") { RETURN { status: "stale" }; };
	LET $rid = fn::record_from_text($id);
	IF record::tb($rid) != "repo_node" { RETURN { status: "stale" }; };
	LET $row = (SELECT dir, name, file_type, body, content_sha256, conversion, properties FROM ONLY type::record("repo_node_body", record::id($rid)));
	IF $row = NONE { RETURN { status: "deleted" }; };
	IF $row.file_type IN $described_file_types OR $row.conversion != NONE { RETURN { status: "excluded" }; };
	IF fn::grant_path($row.dir, $row.name, $row.file_type) != $path
		OR $row.content_sha256 != $content_sha256
		OR crypto::sha256($row.body ?? "") != $content_sha256 {
		RETURN { status: "stale" };
	};
	LET $projection = fn::project_frontmatter($row.body, $row.file_type);
	IF $projection.summary != NONE {
		IF $row.properties.summary != $projection.summary { fn::set_node_properties($rid, $projection.properties); };
		RETURN { status: "authored" };
	};
	UPDATE type::record("repo_node_body", record::id($rid)) SET properties.summary = $summary;
	RETURN { status: "applied" };
} COMMENT "publish a generated summary into properties.summary only; canonical bytes, body, hash and embedding stay; an authored frontmatter summary is not replaced" PERMISSIONS WHERE $auth = NONE OR fn::session_live();

-- The public row drops the abstract; its copy on repo_node_body takes it.
DEFINE FUNCTION fn::set_node_properties($id: record<repo_node>, $properties: object) {
	UPDATE $id SET properties = $properties RETURN NONE;
	UPDATE type::record("repo_node_body", record::id($id)) SET properties.summary = $properties.summary RETURN NONE;
} COMMENT "write a node's frontmatter properties, the abstract onto repo_node_body only" PERMISSIONS WHERE $auth = NONE OR fn::repo_projection_writer();

REMOVE FUNCTION IF EXISTS fn::properties_without_summary;
REMOVE FUNCTION IF EXISTS fn::relocate_summary_off_properties;
