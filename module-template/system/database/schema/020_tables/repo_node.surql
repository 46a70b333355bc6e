-- The repository projection: one row per file on disk. Only the projection
-- writer writes it; readers see what their path grants allow.

DEFINE TABLE repo_node TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::node_visible(dir, name, file_type, properties, "summary")
        FOR create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "one entry backed by a file; its searchable text is a projection of the canonical file";

-- The table's write clause admits the projection writer alone, and it is
-- asked of every write: a field clause that asked it again would run the
-- check once more for each field of each row written. A field whose rule
-- differs keeps its own (created_at is fixed at the first projection).

DEFINE FIELD dir ON repo_node TYPE string
    ASSERT $value = "" OR ($value = string::trim($value) AND !string::starts_with($value, "/") AND string::ends_with($value, "/") AND !string::contains($value, "\\") AND !string::contains($value, "//") AND string::split(string::slice($value, 0, string::len($value) - 1), "/").all(|$s| $s NOTINSIDE ["", ".", ".."]))
    COMMENT "parent directory key ending in a slash; the empty text is the repository root";

DEFINE FIELD name ON repo_node TYPE string
    ASSERT $value = string::trim($value) AND $value NOTINSIDE ["", ".", ".."] AND !string::contains($value, "/") AND !string::contains($value, "\\")
    COMMENT "the file's name within its directory, without the extension";

DEFINE FIELD file_type ON repo_node TYPE string
    ASSERT $value = "" OR (string::len($value) <= 16 AND string::matches($value, "^[a-z0-9]+$"))
    COMMENT "lower-case extension without the dot; empty for a file without extension";

-- Indexed and sorted reads skip field permissions on this engine, so the
-- public row holds nothing a summary grant may not see: the abstract, the
-- body, its vector and any conversion live on repo_node_body only.
DEFINE FIELD properties ON repo_node TYPE object FLEXIBLE DEFAULT {}
    COMMENT "key/value bag taken from the frontmatter, aliases and tags included; the abstract is kept on repo_node_body";

-- The kernel's names stay defined so that no module takes them over; the
-- engine drops any value written to them.
DEFINE FIELD properties.summary ON repo_node TYPE any VALUE NONE
    COMMENT "always empty: the abstract is kept on repo_node_body";

DEFINE FIELD body ON repo_node TYPE option<string> VALUE NONE
    COMMENT "always empty: the searchable text is kept on repo_node_body";

DEFINE FIELD embedding_body ON repo_node TYPE option<array<float>> VALUE NONE
    ASSERT $value = NONE OR array::len($value) = $embedding_dims
    COMMENT "always empty: the embedding is kept on repo_node_body";

DEFINE FIELD conversion ON repo_node TYPE option<object> FLEXIBLE VALUE NONE
    COMMENT "always empty: a conversion record is kept on repo_node_body";

DEFINE FIELD searchable_name ON repo_node TYPE string
    VALUE (name ?? "") + " " + array::join((IF type::is_array(properties.aliases) { properties.aliases } ELSE { [] }).filter(|$a| type::is_string($a)), " ")
    COMMENT "name plus aliases, for substring and full-text lookup";

DEFINE FIELD created_at ON repo_node TYPE datetime DEFAULT time::now()
    PERMISSIONS FOR update NONE
    COMMENT "time of the first projection";

DEFINE FIELD updated_at ON repo_node TYPE datetime VALUE time::now()
    COMMENT "time of the last projection write";

DEFINE FIELD body_len ON repo_node TYPE int DEFAULT 0
    COMMENT "length in Unicode scalar values of the file's own text; a count derived from a conversion is kept on repo_node_body";

DEFINE FIELD byte_size ON repo_node TYPE option<int> DEFAULT NONE
    ASSERT $value = NONE OR $value >= 0
    COMMENT "size on disk at the last projection, when known";

DEFINE FIELD content_sha256 ON repo_node TYPE option<string> DEFAULT NONE
    ASSERT $value = NONE OR string::matches($value, "^[0-9a-f]{64}$")
    COMMENT "SHA-256 of the canonical bytes at the last projection, for change detection";

DEFINE INDEX repo_node_path_unique ON repo_node FIELDS dir, name, file_type UNIQUE
    COMMENT "one row per path";

DEFINE INDEX repo_node_dir_updated_idx ON repo_node FIELDS dir, updated_at
    COMMENT "changes within one directory by time";

DEFINE INDEX repo_node_name_file_type_idx ON repo_node FIELDS name, file_type
    COMMENT "exact name and type lookup for the global-name fallback of wikilinks and for listing README.md nodes";

DEFINE INDEX repo_node_searchable_name_ft ON repo_node FIELDS searchable_name FULLTEXT ANALYZER body_text BM25
    COMMENT "lexical lookup of names and aliases";

DEFINE INDEX repo_node_updated_at_idx ON repo_node FIELDS updated_at
    COMMENT "change checks without scanning every row";

-- The audience rules of installed packs, for fn::pack_tool_open. That
-- function runs in the reader's session, and the install records are for
-- administrators only: without a copy members may read, a rule that closes
-- a tool would never apply to the members it is meant to close it to. The
-- copy holds the rules and nothing else of the record.
DEFINE TABLE pack_tool_audience TYPE NORMAL AS SELECT name, body.audience_override AS audience_override FROM pack_install
    PERMISSIONS FOR select WHERE fn::session_live()
    COMMENT "audience override rules of installed packs, readable by enabled principals so pack tool gates apply to them";

-- Symbolic links inside the module tree. The projection walks the tree
-- without following them and records each one here; the bucket backend
-- would follow them, so the bucket functions refuse every key at or below a
-- recorded link (fn::repo_key_under_link), wherever the link points.
DEFINE TABLE repo_tree_link TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_live()
        FOR create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "a symbolic link found in the module tree; keys at or below it are out of the bucket's reach";

DEFINE FIELD path ON repo_tree_link TYPE string
    ASSERT $value != "" AND !string::starts_with($value, "/") AND !string::ends_with($value, "/")
    COMMENT "module-relative path of the link itself, without a trailing slash";

DEFINE FIELD seen_at ON repo_tree_link TYPE datetime VALUE time::now()
    COMMENT "when the projection last found the link";

DEFINE INDEX repo_tree_link_path_unique ON repo_tree_link FIELDS path UNIQUE
    COMMENT "one row per link";

-- A note whose link text a move rewrote, queued inside the watcher's write
-- for the watcher to put on disk; the same write hands the rows back and
-- removes them, so the table is empty between passes.
DEFINE TABLE repo_note_rewrite TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select, create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "a rewritten note waiting, within one projection write, to be handed to the watcher";

DEFINE FIELD path ON repo_note_rewrite TYPE string
    COMMENT "module-relative path of the note";

DEFINE FIELD sha256 ON repo_note_rewrite TYPE option<string>
    COMMENT "the digest the file must still have on disk for the rewrite to replace it";

DEFINE FIELD text ON repo_note_rewrite TYPE string
    COMMENT "the rewritten text";

-- A row the watcher's write moved or rewrote, or changed at a path a move
-- of the same write leaves or reaches, under its path. This engine answers a row
-- written earlier in the same transaction through an index without its id,
-- so link resolution inside the write takes the id from here (the rows at
-- the other paths the write names itself); the watcher removes the rows
-- after the write, so the table is empty between passes.
DEFINE TABLE repo_pass_node TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select, create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "a repo_node row written within one projection write, keyed by its path";

DEFINE FIELD node ON repo_pass_node TYPE record<repo_node>
    COMMENT "the row now at the path this record is keyed by";
