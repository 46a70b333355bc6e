-- Keeps repo_node_body in step with repo_node inside the same transaction:
-- a table view's full-text indexes go stale when the source rows change.

DEFINE EVENT repo_node_body_projection ON TABLE repo_node WHEN true THEN {
    IF $event = "DELETE" {
        DELETE type::record("repo_node_body", record::id($before.id));
        DELETE conversion_request WHERE node = $before.id;
    } ELSE {
        -- Only the shipped searchable fields travel: a field a module adds to
        -- repo_node keeps its own read policy and never shows up here.
        UPSERT type::record("repo_node_body", record::id($after.id)) CONTENT $after.{dir, name, file_type, properties, searchable_name, created_at, updated_at, body_len, byte_size, content_sha256, conversion, embedding_body, body};
    };
} COMMENT "derive the repo_node_body row of a repo_node in the same transaction; delete it and the node's conversion command with the node";
