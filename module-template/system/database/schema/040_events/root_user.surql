-- Events on accounts of the root registry: root accounts are bound to the
-- root module's lifetime, reset flags are stored at creation, and a home
-- module's lifetime changes only with an explicit reassignment.

DEFINE EVENT OVERWRITE user_root_admission_identity ON user
  WHEN $event = 'CREATE' AND $auth != NONE AND session::ns() = 'root'
  THEN {
    LET $root = (SELECT enabled, incarnation FROM ONLY module:root);
    IF $root = NONE OR $root.enabled != true OR $root.incarnation = NONE {
      THROW 'root account admission requires an active root module';
    };
    UPDATE $after.id SET
      home_module = $after.home_module ?? module:root,
      -- The token bare: a cast of the id quotes one that is no plain identifier.
      root_subject = 'user:' + <string> record::id($after.id),
      module_incarnation = $root.incarnation
      RETURN NONE;
  }
  COMMENT 'bind a root account created by a signed-in caller to the active root module lifetime and its own subject';

DEFINE EVENT OVERWRITE user_record_create_initialize_reset_flag ON user
  WHEN $event = 'CREATE' AND $auth != NONE AND $after.is_admin = false
  THEN {
    UPDATE $after.id SET must_reset_password = $after.must_reset_password ?? false RETURN NONE;
  }
  COMMENT 'store the reset flag of a new account without clearing a temporary credential an administrator issued';

DEFINE EVENT OVERWRITE user_home_module_incarnation_rebind_guard ON user
  WHEN $event = 'UPDATE' AND $before.home_module = $after.home_module
    AND $before.home_module_incarnation != $after.home_module_incarnation
  THEN {
    THROW 'user home-module lifetime changed without explicit reassignment';
  }
  COMMENT 'an unrelated update must not bind a stable home module id to its recreated lifetime';
