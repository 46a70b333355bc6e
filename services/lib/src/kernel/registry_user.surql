-- Accounts of the root registry: the kernel account table with the home
-- module of request admission, creation and change times, the credential
-- matcher and the two record accesses, all replacing what is stored.

-- Used by the permission clauses below; a subquery written inline there does
-- not see the account row on this engine.
DEFINE FUNCTION OVERWRITE fn::created_bot_account($account: record<user>) -> bool {
  RETURN $auth != NONE AND array::len(SELECT VALUE id FROM bot WHERE db_user = $account AND created_by = $auth LIMIT 1) > 0;
} PERMISSIONS FULL
  COMMENT 'true when the signed-in principal created a bot whose principal is this account, so it may archive and restore that account';

DEFINE TABLE OVERWRITE user SCHEMAFULL
  PERMISSIONS
    FOR select WHERE $auth.is_admin = true OR ($auth != NONE AND enabled = true)
    FOR create, delete WHERE $auth.is_admin = true
    FOR update WHERE $auth.is_admin = true
      OR id = $auth.id
      OR (kind = 'agent' AND $auth != NONE AND $auth.enabled = true AND fn::created_bot_account(id))
  COMMENT 'root registry account: the record principal of a person or an agent, with its home module';

DEFINE FIELD OVERWRITE name ON user TYPE string
  ASSERT string::len($value) >= 1 AND string::len($value) <= 200
  PERMISSIONS
    FOR select WHERE $auth != NONE
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'display name of the account, 1 to 200 characters';

DEFINE FIELD avatar ON user TYPE option<object> FLEXIBLE DEFAULT NONE
  ASSERT fn::avatar_valid($value)
  PERMISSIONS
    FOR select WHERE $auth != NONE AND $auth.enabled = true
    FOR create, update WHERE $auth != NONE AND $auth.enabled = true AND ($auth.is_admin = true OR id = $auth.id)
  COMMENT 'optional raster avatar shown in the module; only the person or an administrator changes it';

DEFINE FIELD OVERWRITE email ON user TYPE string
  VALUE string::lowercase(string::trim($value))
  ASSERT string::is_email($value)
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'sign-in identity, stored trimmed and lower-case, unique per module';

DEFINE FIELD OVERWRITE password_hash ON user TYPE string
  PERMISSIONS
    FOR select NONE
    FOR create FULL
    FOR update WHERE $auth.is_admin = true
  COMMENT 'argon2 hash compared by the user access; never readable; a person changes their own only through fn::change_own_password, which proves the current password';

DEFINE FIELD OVERWRITE key_epoch ON user TYPE option<int> DEFAULT 0
  VALUE $value ?? $before.key_epoch ?? 0
  ASSERT $value = NONE OR $value >= 0
  PERMISSIONS
    FOR select, create, update NONE
  COMMENT 'credential generation carried by tokens and sessions; raised by every password change so older sessions refuse';

DEFINE FIELD OVERWRITE must_reset_password ON user TYPE bool DEFAULT false
  VALUE $value ?? $before.must_reset_password ?? false
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create WHERE $auth.is_admin = true
    FOR update WHERE $auth.is_admin = true AND $value = true
  COMMENT 'blocks the session until an administrator-issued temporary password is replaced';

DEFINE FIELD OVERWRITE is_admin ON user TYPE bool DEFAULT false
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'module administrator with unrestricted module-local authority';

DEFINE FIELD OVERWRITE enabled ON user TYPE bool DEFAULT true
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update WHERE $auth.is_admin = true
      OR (kind = 'agent' AND $auth != NONE AND $auth.enabled = true AND fn::created_bot_account(id))
  COMMENT 'a disabled account cannot sign in; the creator of a bot may archive and restore its agent account';

DEFINE FIELD OVERWRITE kind ON user TYPE string DEFAULT 'person'
  ASSERT $value IN ['person', 'agent']
  PERMISSIONS
    FOR select WHERE $auth != NONE AND $auth.enabled = true
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'person receives a home directory; agent is the principal of a bot and receives none';

DEFINE FIELD OVERWRITE home_module ON user TYPE option<record<module>> DEFAULT NONE
  ASSERT $value = $before.home_module OR $value = NONE OR record::exists($value)
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'root-registry home module used for request admission; a new assignment must name an existing module';

DEFINE FIELD OVERWRITE home_module_incarnation ON user TYPE option<uuid>
  VALUE IF $this.home_module = NONE { NONE } ELSE { $this.home_module.incarnation }
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'exact lifetime of the home module, recomputed on every write';

DEFINE FIELD OVERWRITE root_subject ON user TYPE option<string> DEFAULT NONE
  ASSERT $value = NONE OR ($value != NULL AND string::len($value) >= 1 AND string::len($value) <= 200)
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'the root-module subject this local principal mirrors, for identity across modules';

DEFINE FIELD OVERWRITE module_incarnation ON user TYPE option<uuid> DEFAULT NONE
  VALUE $before.module_incarnation ?? $value
  ASSERT $value = NONE OR $value != NULL
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update NONE
  COMMENT 'the placement lifetime this principal belongs to; fixed once set, stamped by the provisioner';

DEFINE FIELD OVERWRITE timezone ON user TYPE option<string> DEFAULT $default_user_timezone
  ASSERT $value = NONE OR (string::len($value) >= 1 AND string::len($value) <= 40)
  PERMISSIONS
    FOR select WHERE id = $auth.id OR $auth.is_admin = true
    FOR create, update WHERE $auth.is_admin = true
  COMMENT 'IANA timezone for display only; times are stored in UTC';

DEFINE FIELD OVERWRITE created_at ON user TYPE datetime DEFAULT time::now()
  READONLY
  PERMISSIONS
    FOR select, create, update WHERE $auth.is_admin = true
  COMMENT 'account creation time';

DEFINE FIELD OVERWRITE updated_at ON user TYPE datetime
  VALUE time::now()
  PERMISSIONS
    FOR select, create, update WHERE $auth.is_admin = true
  COMMENT 'last change of the account';

DEFINE INDEX OVERWRITE user_email_unique ON user FIELDS email UNIQUE
  COMMENT 'one account per address';

DEFINE INDEX OVERWRITE user_is_admin_idx ON user FIELDS is_admin
  COMMENT 'administrators of the registry';

DEFINE INDEX OVERWRITE user_root_subject_idx ON user FIELDS root_subject, module_incarnation
  COMMENT 'the local principal of a root subject within one module lifetime';

DEFINE FUNCTION OVERWRITE fn::match_private_credential($email: string, $password: string) {
  LET $address = string::lowercase(string::trim($email));
  LET $row = (SELECT id, enabled, must_reset_password, password_hash FROM ONLY user WHERE email = $address LIMIT 1);
  IF $row = NONE OR $row.enabled != true OR !crypto::argon2::compare($row.password_hash, $password) {
    RETURN { ok: false, must_reset: false, subject: NONE };
  };
  RETURN { ok: true, must_reset: $row.must_reset_password = true, subject: $row.id };
} PERMISSIONS WHERE $auth = NONE
  COMMENT 'prove a password for an enabled account without issuing a session; the result never holds the hash; callable only without a record principal (the sign-in itself and system sessions)';

DEFINE ACCESS OVERWRITE user ON DATABASE TYPE RECORD
  SIGNIN {
    LET $match = fn::match_private_credential($email, $password);
    IF $match.ok != true { RETURN NONE };
    RETURN (SELECT * FROM ONLY $match.subject);
  }
  AUTHENTICATE {
    IF $auth.enabled != true { THROW 'This user is not enabled' };
    IF $auth.must_reset_password = true { THROW 'Password reset required before accessing this account' };
    RETURN $auth;
  }
  DURATION FOR TOKEN 1h30m, FOR SESSION 12h
  COMMENT 'password sign-in of an enabled module-local account; administrators create accounts, so there is no sign-up';

DEFINE ACCESS OVERWRITE module_session ON DATABASE TYPE RECORD
  WITH REFRESH
  AUTHENTICATE {
    -- A refresh sign-in runs this before the session has a subject ($auth is
    -- NONE); every later use of the session is checked here, so a disabled
    -- account's brokered session ends with its next request.
    IF $auth != NONE AND $auth.enabled != true { THROW 'This user is not enabled' };
    IF $auth != NONE AND $auth.must_reset_password = true { THROW 'Password reset required before accessing this account' };
    RETURN $auth;
  }
  DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m
  COMMENT 'short-lived, server-brokered session of an attested module-local user, entered only through a record grant';
