-- The module's default saved views, Files and Graph, created once an
-- administrator exists and never replaced afterwards.

-- System sessions pass as well: the engine checks function permissions for
-- them too, and placement seeds run in one.
DEFINE FUNCTION fn::ensure_default_views() {
	-- This engine answers a row its own transaction wrote without its id,
	-- through an index (the root registry's on is_admin) or a lookup by record
	-- id alike: the administrator whose creation runs this is such a row, and
	-- so is a view an earlier administrator of the same transaction made. The
	-- owner then comes from a scan, which has the id, and a view is looked
	-- for whole.
	LET $first = (SELECT id, created_at FROM user WHERE is_admin = true ORDER BY created_at LIMIT 1)[0];
	LET $owner = IF $first != NONE AND $first.id = NONE {
		(SELECT id, created_at FROM user WITH NOINDEX WHERE is_admin = true ORDER BY created_at LIMIT 1)[0].id
	} ELSE { $first.id };
	IF $owner = NONE { RETURN NONE; };
	IF (SELECT * FROM ONLY view:links) = NONE {
		CREATE view:links SET name = "Graph", renderer = "graph", query = "LIVE SELECT * FROM repo_link",
			spec = {}, visibility = "module", owner = $owner RETURN NONE;
	};
	IF (SELECT * FROM ONLY view:files) = NONE {
		CREATE view:files SET name = "Files", renderer = "files",
			query = "LIVE SELECT id, dir, name, file_type, type::record('repo_node_body', record::id(id)).properties.summary AS summary, byte_size, body_len, updated_at, created_at FROM repo_node",
			spec = {}, visibility = "module", owner = $owner RETURN NONE;
	};
} COMMENT "creates missing Files and Graph definitions once an administrator exists, preserving saved views" PERMISSIONS WHERE $auth = NONE OR fn::session_is_admin();
