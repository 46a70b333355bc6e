-- Events on repo_node: repo_node_body kept in step inside the same
-- transaction (a table view's full-text indexes go stale when the source
-- rows change), and the default grants the projected declaration gives.

DEFINE EVENT repo_node_body_projection ON TABLE repo_node WHEN true THEN {
    IF $event = "DELETE" {
        DELETE type::record("repo_node_body", record::id($before.id));
        DELETE conversion_request WHERE node = $before.id;
    } ELSE {
        -- Only the shipped public fields travel, each set whole, so that
        -- what lives on repo_node_body alone (body, vector, conversion,
        -- abstract) stays and a key the node's properties no longer hold
        -- leaves the copy too (a merge would keep it, at any depth); a field
        -- a module adds to repo_node keeps its own read policy.
        LET $copy = type::record("repo_node_body", record::id($after.id));
        LET $held = (SELECT body_len, conversion, properties FROM ONLY $copy);
        UPSERT $copy SET
            dir = $after.dir, name = $after.name, file_type = $after.file_type,
            properties = object::extend($after.properties, IF $held.properties.summary = NONE { {} } ELSE { { summary: $held.properties.summary } }),
            searchable_name = $after.searchable_name, created_at = $after.created_at, updated_at = $after.updated_at,
            body_len = IF $held.conversion = NONE { $after.body_len } ELSE { $held.body_len },
            byte_size = $after.byte_size, content_sha256 = $after.content_sha256;
    };
} COMMENT "keep the public fields of a repo_node_body row in step with its repo_node in the same transaction; delete it and the node's conversion command with the node";

-- An account made while the module's declaration was not visible to the
-- database yet gets its default capability grants when the watcher projects
-- the declaration. Kept here, apart from the account events: the root lays
-- its own form of those over the kernel's, and an apply that brings a
-- changed account events file would lay the kernel's back.
DEFINE EVENT grant_capability_paths_on_declaration ON TABLE repo_node
    WHEN $event = "CREATE" AND $after.dir = "system/" AND $after.name = "declaration" AND $after.file_type = "json"
    THEN fn::grant_capability_paths_missing()
    COMMENT "the projected declaration gives every account that has not had them its default capability grants";
