-- The file-readable search copy of repo_node. The full-text and vector
-- indexes live here because a conditional field permission on repo_node
-- keeps the engine from using them; this table gates the whole row instead.

DEFINE TABLE repo_node_body TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::node_visible(dir, name, file_type, properties, "file")
        FOR create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "searchable copy of a repo_node, derived in the same transaction and readable only when the file is";

-- Its write clause decides for every field, as on repo_node.
DEFINE FIELD dir ON repo_node_body TYPE string COMMENT "the source's parent directory";
DEFINE FIELD name ON repo_node_body TYPE string COMMENT "the source's file name without extension";
DEFINE FIELD file_type ON repo_node_body TYPE string COMMENT "the source's extension";
DEFINE FIELD properties ON repo_node_body TYPE object FLEXIBLE COMMENT "the source's frontmatter metadata, the abstract included";
DEFINE FIELD searchable_name ON repo_node_body TYPE string COMMENT "the source's name and aliases";
DEFINE FIELD created_at ON repo_node_body TYPE datetime COMMENT "the source's creation time, kept by the copy";
DEFINE FIELD updated_at ON repo_node_body TYPE datetime COMMENT "the source's projection time, kept by the copy";
DEFINE FIELD body_len ON repo_node_body TYPE int COMMENT "the source's body length";
DEFINE FIELD byte_size ON repo_node_body TYPE option<int> COMMENT "the source's byte count";
DEFINE FIELD content_sha256 ON repo_node_body TYPE option<string> COMMENT "the source's digest";

DEFINE FIELD conversion ON repo_node_body TYPE option<object> FLEXIBLE COMMENT "the source's conversion record";

DEFINE FIELD embedding_body ON repo_node_body TYPE option<array<float>> COMMENT "the source's embedding";

-- Vectors of two models are not comparable: a search compares a vector only
-- with queries of the space it was computed in, and the enrichment computes
-- it again once File search is bound to another.
DEFINE FIELD embedding_space ON repo_node_body TYPE option<object> FLEXIBLE
    COMMENT "the embedding space embedding_body was computed in";

DEFINE FIELD body ON repo_node_body TYPE option<string> COMMENT "the source's searchable body";

DEFINE INDEX repo_node_body_ft ON repo_node_body FIELDS body FULLTEXT ANALYZER body_text BM25
    COMMENT "lexical body search for admitted record sessions";

DEFINE INDEX repo_node_embedding_body_hnsw ON repo_node_body FIELDS embedding_body HNSW DIMENSION 768 DIST COSINE TYPE F32
    COMMENT "semantic search inside the file-read gate";

DEFINE INDEX repo_node_body_name_file_type_idx ON repo_node_body FIELDS name, file_type
    COMMENT "exact name and type prefilter for semantic search";

REMOVE FIELD IF EXISTS summary ON repo_node_body;
