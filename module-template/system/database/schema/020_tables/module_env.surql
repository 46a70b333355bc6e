-- The one store of this module's private settings and credentials: the AI,
-- git and outbound MCP credentials and custom Secrets are views over it.

DEFINE TABLE module_env TYPE NORMAL SCHEMAFULL
    PERMISSIONS FOR select, create, update, delete WHERE fn::session_admin() AND $auth.must_reset_password != true
    COMMENT "the module's private settings and credentials; built-in integrations and custom Secrets are views over it";

DEFINE FIELD name ON module_env TYPE string
    ASSERT string::matches($value, "^[A-Za-z0-9_]{1,128}$")
    COMMENT "setting name, unique within the module";

DEFINE FIELD value ON module_env TYPE string
    ASSERT string::len($value) > 0
    COMMENT "the private value; an enabled administrator can select it";

DEFINE FIELD group ON module_env TYPE option<string>
    ASSERT $value = NONE OR $value IN ["ai", "git", "mcp"]
    COMMENT "built-in credential group; NONE means a custom Secret; mcp is a bot's outbound MCP credential";

DEFINE FIELD value_length ON module_env COMPUTED IF value = NONE { NONE } ELSE { string::len(value) }
    COMMENT "length of the value in Unicode scalar values, for listings that never fetch the value itself";

-- The attribution fields are derived in the write itself, not by a second
-- update from an event: a nested event's notification would reach live
-- queries before the change that caused it.
DEFINE FIELD created_by ON module_env TYPE option<record<user>>
    VALUE {
        LET $stored = (SELECT VALUE { created_by: created_by } FROM ONLY $this.id);
        RETURN IF $stored != NONE { $stored.created_by } ELSE IF $auth.id != NONE AND record::tb($auth.id) = "user" { $auth.id } ELSE { NONE };
    }
    COMMENT "who first set the value, when known";

DEFINE FIELD created_at ON module_env TYPE option<datetime>
    VALUE {
        LET $stored = (SELECT VALUE { created_at: created_at } FROM ONLY $this.id);
        RETURN IF $stored != NONE { $stored.created_at } ELSE { time::now() };
    }
    COMMENT "when the value was first set";

DEFINE FIELD updated_by ON module_env TYPE option<record<user>>
    VALUE {
        LET $stored = (SELECT name, value, updated_by FROM ONLY $this.id);
        RETURN IF $stored = NONE OR $stored.name != $this.name OR $stored.value != $this.value { IF $auth.id != NONE AND record::tb($auth.id) = "user" { $auth.id } ELSE { NONE } } ELSE { $stored.updated_by };
    }
    COMMENT "who last changed the value, when known";

DEFINE FIELD updated_at ON module_env TYPE option<datetime>
    VALUE {
        LET $stored = (SELECT name, value, updated_at FROM ONLY $this.id);
        RETURN IF $stored = NONE { $this.created_at ?? time::now() } ELSE IF $stored.name != $this.name OR $stored.value != $this.value { time::now() } ELSE { $stored.updated_at };
    }
    COMMENT "when the value last changed";

DEFINE INDEX module_env_name ON module_env FIELDS name UNIQUE
    COMMENT "one row per setting name";

DEFINE EVENT reserve_mcp_credential_names ON TABLE module_env
    WHEN $event = "CREATE" OR $event = "UPDATE"
    THEN {
        IF (string::matches($after.name, "^mcp_[a-z][a-z0-9]{0,31}$") OR string::matches($after.name, "^mcp_[a-z][a-z0-9]{0,31}_secret$")) AND ($after.group ?? "") != "mcp" {
            THROW "connection credential name is already used";
        };
    }
    COMMENT "keep the names of outbound MCP connection credentials for group mcp";
