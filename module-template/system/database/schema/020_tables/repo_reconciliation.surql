-- Completion markers of reconciliation passes and the one coalesced
-- request for a fresh pass.

DEFINE TABLE repo_reconciliation TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_live()
        FOR create, update WHERE fn::repo_projection_writer()
        FOR delete NONE
    COMMENT "completion marker of reconciliation passes, so consumers can observe a finished pass; neither file authority nor a work queue";

-- The table's write clause decides every write, as on repo_node; the tree
-- is the writer's alone to read as well.

DEFINE FIELD completed_at ON repo_reconciliation TYPE datetime VALUE time::now()
    COMMENT "when the pass completed";

DEFINE FIELD git_tree ON repo_reconciliation TYPE option<string>
    ASSERT $value = NONE OR string::matches($value, "^[0-9a-f]{40}$")
    PERMISSIONS FOR select WHERE fn::repo_projection_writer()
    COMMENT "the committed git tree the pass reconciled against; object contents never supply file bodies";

DEFINE TABLE repo_reconciliation_request TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select, create, update WHERE fn::session_live() AND id = repo_reconciliation_request:membership
        FOR delete NONE
    COMMENT "one coalesced demand for a fresh completed pass; carries no path, content, git tree or projection authority";

DEFINE FIELD requested_at ON repo_reconciliation_request TYPE datetime VALUE time::now()
    COMMENT "when the pass was requested";

DEFINE FIELD repair ON repo_reconciliation_request TYPE option<bool> DEFAULT false
    COMMENT "a request for a full admitted repair against the canonical files; cleared only for the exact demand that was completed";
