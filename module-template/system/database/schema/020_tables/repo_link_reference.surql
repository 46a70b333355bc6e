-- Private resolution keys of links, unresolved and ambiguous ones included:
-- these names must never reveal targets a reader may not see.

DEFINE TABLE repo_link_reference TYPE NORMAL SCHEMAFULL
    PERMISSIONS FOR select, create, update, delete WHERE fn::repo_projection_writer()
    COMMENT "derived link resolution dependencies, private to the projection";

DEFINE FIELD source ON repo_link_reference TYPE record<repo_node>
    COMMENT "the projected node whose text holds the reference";

DEFINE FIELD key ON repo_link_reference TYPE string
    COMMENT "the normalised path or bare-name key the reference depends on";

DEFINE INDEX repo_link_reference_source ON repo_link_reference FIELDS source
    COMMENT "replace the dependencies of one changed source without scanning others";

DEFINE INDEX repo_link_reference_key ON repo_link_reference FIELDS key
    COMMENT "find the referrers of a changed target without scanning the corpus";
