-- Secret-backed operations: an ordinary user submits one, events that the
-- module's administrators define resolve the secrets inside the database,
-- and the caller never sees a secret.

DEFINE TABLE secret_op TYPE NORMAL SCHEMAFULL
    PERMISSIONS
        FOR select WHERE fn::session_live() AND $auth.must_reset_password != true AND (fn::session_admin() OR created_by = $auth.id)
        FOR create WHERE fn::session_live() AND $auth.must_reset_password != true
        FOR update, delete WHERE fn::session_admin() AND $auth.must_reset_password != true
    COMMENT "an operation that needs a module secret, submitted by a user and resolved by administrator-defined events";

DEFINE FIELD event_name ON secret_op TYPE string
    ASSERT string::len($value) >= 1 AND string::len($value) <= 64 AND string::matches($value, "^[a-z][a-z0-9_]*$")
    COMMENT "operation name defined by an administrator; a name no event handles leaves the row pending";

DEFINE FIELD args ON secret_op TYPE object FLEXIBLE
    COMMENT "operands supplied by the caller; never secret names";

-- "Does the row exist yet" is read through the record link: inside an
-- event's update the engine's select of the same record answers without its
-- id, and the stored event_name is present on every existing row.
DEFINE FIELD created_by ON secret_op TYPE record<user>
    VALUE {
        LET $stored = IF $this.id.event_name != NONE { { created_by: $this.id.created_by } } ELSE { NONE };
        -- A system session (placement, recovery) has no caller of its own and
        -- names the creator; a record session is always its own creator.
        RETURN IF $stored != NONE { $stored.created_by } ELSE IF $auth != NONE { $auth.id } ELSE { $value };
    }
    COMMENT "the trusted creator; a supplied identity is ignored, and an event's update keeps it";

DEFINE FIELD created_at ON secret_op TYPE datetime
    VALUE {
        LET $stored = IF $this.id.event_name != NONE { { created_at: $this.id.created_at } } ELSE { NONE };
        RETURN IF $stored != NONE { $stored.created_at } ELSE { time::now() };
    }
    COMMENT "submission time";

DEFINE FIELD status ON secret_op TYPE string
    VALUE IF $this.id.event_name != NONE { $value } ELSE { "pending" }
    ASSERT $value IN ["pending", "ok", "error"]
    COMMENT "completion marker; always pending at creation, so a caller cannot forge a completion";

DEFINE FIELD result ON secret_op TYPE option<object> FLEXIBLE
    VALUE IF $this.id.event_name != NONE { $value } ELSE { NONE }
    COMMENT "the operation's output";

DEFINE FUNCTION fn::submit_secret_op($event_name: string, $args: object) -> object {
    IF $auth = NONE OR record::tb($auth.id) != "user" OR $auth.enabled != true OR $auth.must_reset_password = true {
        THROW "enabled user required";
    };
    -- The administrator-defined events for this name run inside this
    -- statement and may already have set status and result.
    LET $created = CREATE ONLY secret_op SET event_name = $event_name, args = $args RETURN id;
    LET $row = $created.id.*;
    RETURN { id: $created.id, event_name: $row.event_name, args: $row.args, created_by: $row.created_by, created_at: $row.created_at, status: $row.status, result: $row.result };
} COMMENT "submit one secret-backed operation as the signed-in user and return its row after the events of the creation have run" PERMISSIONS WHERE fn::session_live() AND $auth.must_reset_password != true;
