-- A person's own password change. A record session cannot read
-- password_hash, so the current-password proof runs in an event, which can;
-- the one-shot row that carries the proof is removed in the same statement.

DEFINE TABLE OVERWRITE own_password_change TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR create WHERE $auth != NONE AND record::tb($auth) = 'user' AND fn::session_live() AND $auth.must_reset_password != true
    FOR select, update, delete NONE
  COMMENT 'one-shot carrier of a current-password proof for the signed-in account; its event applies the change and removes it';

DEFINE FIELD OVERWRITE current_password ON own_password_change TYPE string
  ASSERT string::len($value) >= 1
  PERMISSIONS FOR select NONE
  COMMENT 'the current password in plain text, seen only by the apply event';

DEFINE FIELD OVERWRITE next_password ON own_password_change TYPE string
  ASSERT string::len($value) >= 8
  PERMISSIONS FOR select NONE
  COMMENT 'the new password in plain text, seen only by the apply event';

DEFINE EVENT OVERWRITE own_password_change_apply ON own_password_change WHEN $event = 'CREATE' THEN {
  IF $auth = NONE OR record::tb($auth) != 'user' { THROW 'not a record user' };
  LET $me = $auth;
  LET $key = type::record('user_credential', record::id($me));
  LET $old = (SELECT enabled, must_reset_password, key_epoch, (SELECT VALUE password_hash FROM ONLY $key) AS password_hash FROM ONLY $me);
  IF $old = NONE OR $old.enabled != true OR $old.must_reset_password = true { THROW 'not an enabled account' };
  IF !crypto::argon2::compare($old.password_hash, $after.current_password) { THROW 'current password does not match' };
  LET $epoch = ($old.key_epoch ?? 0) + 1;
  UPSERT $key SET user = $me, password_hash = crypto::argon2::generate($after.next_password) RETURN NONE;
  UPDATE $me SET key_epoch = $epoch RETURN NONE;
  LET $new = (SELECT enabled, must_reset_password, key_epoch, (SELECT VALUE password_hash FROM ONLY $key) AS password_hash FROM ONLY $me);
  IF $new = NONE OR $new.enabled != true OR $new.must_reset_password = true OR $new.key_epoch != $epoch
      OR !crypto::argon2::compare($new.password_hash, $after.next_password) {
    THROW 'password change did not stay on this account';
  };
  DELETE $after.id;
} COMMENT 'prove the current password, replace the hash, raise key_epoch so older sessions refuse, check the write and remove the one-shot row';

DEFINE FUNCTION OVERWRITE fn::change_own_password($current: string, $next: string) -> object {
  IF $auth = NONE OR record::tb($auth) != 'user' OR $auth.enabled != true OR $auth.must_reset_password = true {
    THROW 'not an enabled account';
  };
  IF string::len($current) = 0 OR string::len($next) < 8 { THROW 'password is not acceptable' };
  -- A statement of its own: inside parentheses the event's error would be
  -- swallowed and a wrong password would look like an empty write.
  CREATE own_password_change SET current_password = $current, next_password = $next RETURN NONE;
  -- $auth itself is the record id; a field read through it after the
  -- event's write in this statement comes back empty on this engine.
  RETURN { id: $auth };
} PERMISSIONS WHERE $auth = NONE OR fn::session_live()
  COMMENT 'change the signed-in account password after proving the current one; raises key_epoch';
