-- Link edges between projected files, keyed on record ids so that they
-- survive moves. An edge is visible only when both of its ends are.

DEFINE TABLE repo_link TYPE RELATION IN repo_node OUT repo_node SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_admin() OR fn::link_granted(in, out, "summary")
        FOR create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "directed edge from the node whose body holds a link to the node it points to";

-- Select is FULL on both ends: the table already requires both to be
-- granted, and a gate on the indexed fields would keep the indexes unused.
-- The table's write clause decides every write, as on repo_node.
DEFINE FIELD OVERWRITE in ON repo_link TYPE record<repo_node>
    COMMENT "the source node";

DEFINE FIELD OVERWRITE out ON repo_link TYPE record<repo_node>
    COMMENT "the target node";

DEFINE FIELD ordinal ON repo_link TYPE int DEFAULT 0
    COMMENT "position of this outgoing link in the source body";

DEFINE INDEX repo_link_source_target_unique ON repo_link FIELDS in, out UNIQUE
    COMMENT "at most one edge per pair";

DEFINE INDEX repo_link_source ON repo_link FIELDS in
    COMMENT "outgoing edges";

DEFINE INDEX repo_link_target ON repo_link FIELDS out
    COMMENT "incoming edges";
