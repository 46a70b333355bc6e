-- Explicit, bounded conversion commands: one current command per file and
-- at most one pending or processing command per module.

DEFINE TABLE conversion_request TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_live() AND (fn::session_admin() OR fn::has_grant(path, "file"))
        FOR create, update WHERE fn::repo_projection_writer() OR (fn::session_admin())
        FOR delete WHERE fn::repo_projection_writer()
    COMMENT "an explicit, bounded conversion command that the watcher consumes once; never grants permission to update repo_node";

DEFINE FIELD node ON conversion_request TYPE record<repo_node>
    COMMENT "the exact source node; one current command per file";

DEFINE FIELD path ON conversion_request TYPE string
    COMMENT "the module-relative path whose current content is to be captured";

DEFINE FIELD operation ON conversion_request TYPE string
    ASSERT $value IN ["pdf_text", "ocr", "describe", "transcribe", "local_ocr"]
    COMMENT "the conversion; local_ocr is the automatic local route and never a manual command";

DEFINE FIELD actor ON conversion_request TYPE option<record<user>>
    VALUE IF $auth = NONE OR fn::repo_projection_writer() { $before ?? $value } ELSE IF $before = NONE OR $value != $before { $auth.id } ELSE { $before }
    COMMENT "the live user who asked; a module-policy command has none; a caller cannot name another actor";

DEFINE FIELD authority ON conversion_request TYPE option<string>
    ASSERT $value = NONE OR $value IN ["administrator", "module_policy"]
    COMMENT "absent means an administrator's command; module_policy is the authority of the saved settings";

DEFINE FIELD policy_generation ON conversion_request TYPE option<int>
    ASSERT $value = NONE OR $value >= 0
    COMMENT "the module-policy generation copied at promotion; a command of an older generation cannot publish";

DEFINE FIELD state ON conversion_request TYPE string
    -- A new command starts pending. This is an assertion, not a create
    -- permission: the engine drops a denied field without checking its type,
    -- which would store a command without any state.
    ASSERT $value IN ["pending", "processing", "ready", "empty", "failed", "stale", "expired", "interrupted", "source_not_reconciled"] AND ($auth = NONE OR $before != NONE OR $value = "pending")
    PERMISSIONS
        FOR select, create FULL
        FOR update WHERE fn::repo_projection_writer() OR (fn::session_admin() AND (($value = "pending" AND $before NOTINSIDE ["pending", "processing"]) OR ($value IN ["expired", "interrupted"] AND (SELECT VALUE expires_at FROM ONLY $this.id) < time::now())))
    COMMENT "the disposition of the attempt; only the watcher claims or publishes, and an expired command is never replayed";

DEFINE FIELD attempt ON conversion_request TYPE int
    ASSERT $value > 0
    COMMENT "explicit retry count of this per-file command";

DEFINE FIELD requested_at ON conversion_request TYPE datetime DEFAULT time::now()
    COMMENT "when the command was given";

DEFINE FIELD expires_at ON conversion_request TYPE datetime
    ASSERT $value <= time::now() + 2m
    COMMENT "deadline of the pending and processing states, read the same way on reading and on admission";

DEFINE FIELD active_slot ON conversion_request TYPE option<string>
    VALUE IF state IN ["pending", "processing"] { "active" } ELSE { NONE }
    COMMENT "the module's single live slot; a finished command holds none";

DEFINE INDEX conversion_request_node_unique ON conversion_request FIELDS node UNIQUE
    COMMENT "one current command per file, without history";

DEFINE INDEX conversion_request_live_unique ON conversion_request FIELDS active_slot UNIQUE
    COMMENT "at most one pending or processing command per module; rows without a slot never collide";
