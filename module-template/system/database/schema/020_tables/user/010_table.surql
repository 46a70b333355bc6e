-- Module-local accounts: the record principal of people and agents, the
-- password matcher behind sign-in, and the two record accesses that carry it.

-- Used by the permission clauses below; a subquery written inline there does
-- not see the account row on this engine.
DEFINE FUNCTION fn::created_bot_account($account: record<user>) -> bool {
  RETURN $auth != NONE AND array::len(SELECT VALUE id FROM bot WHERE db_user = $account AND created_by = $auth LIMIT 1) > 0;
} PERMISSIONS FULL
  COMMENT 'true when the signed-in principal created a bot whose principal is this account, so it may archive and restore that account';

DEFINE TABLE user TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    -- Whole rows, not fields: this engine skips field permissions when an
    -- index answers a read or the result is sorted, so nothing on this table
    -- may rely on a field permission to stay hidden from another member.
    -- The session's own row is also how every permission learns whether the
    -- session may still act, so it is readable only while that holds.
    -- A row read back in the statement that an event wrote it in comes
    -- without its id on this engine; the unique address still names it.
    -- Field permissions below ask `id = $auth` first: the same answer as
    -- `id = $auth.id` for the session's own row without fetching it again;
    -- `id = $auth.id` stays for the row read back without its id.
    FOR select WHERE ((id = $auth OR (id = NONE AND email = $auth.email))
        AND enabled = true AND must_reset_password != true
        -- fn::token_generation_current written out: every read of the own
        -- row pays this, and the call costs as much as the lookup.
        AND ($token.jti = NONE OR ((SELECT VALUE key_epoch FROM ONLY type::record('token_generation', <string>$token.jti)) ?? (key_epoch ?? 0)) = (key_epoch ?? 0)))
      OR (id != $auth AND fn::session_admin())
    FOR create, delete WHERE fn::session_admin()
    FOR update WHERE fn::session_admin()
      OR (id = $auth.id AND fn::session_live())
      OR (kind = 'agent' AND fn::session_live() AND fn::created_bot_account(id))
  COMMENT 'module-local account: the record principal of a person or an agent';

DEFINE FIELD name ON user TYPE option<string>
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin()
  COMMENT 'display name, visible to the person and to administrators';

DEFINE FIELD avatar ON user TYPE option<object> FLEXIBLE DEFAULT NONE
  ASSERT fn::avatar_valid($value)
  PERMISSIONS
    FOR select WHERE id = $auth OR fn::session_live()
    FOR create, update WHERE fn::session_live() AND (fn::session_admin() OR id = $auth.id)
  COMMENT 'optional raster avatar shown in the module; only the person or an administrator changes it';

DEFINE FIELD timezone ON user TYPE option<string> DEFAULT $default_user_timezone
  ASSERT $value = NONE OR (string::len($value) >= 1 AND string::len($value) <= 40)
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin()
  COMMENT 'IANA timezone for display only; times are stored in UTC';

DEFINE FIELD email ON user TYPE string
  -- An UPSERT or INSERT of an existing row first computes the fields of a
  -- new one, where an address the statement does not name is none.
  VALUE IF $value = NONE { $value } ELSE { string::lowercase(string::trim($value)) }
  ASSERT string::is_email($value)
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin()
  COMMENT 'sign-in identity, stored trimmed and lower-case, unique per module';

DEFINE FIELD password_hash ON user TYPE option<string>
  PERMISSIONS
    FOR select NONE
    FOR create FULL
    FOR update WHERE fn::session_admin()
  COMMENT 'where an argon2 hash is written; an event moves it at once into user_credential, so the row never holds it; a person changes their own only through fn::change_own_password, which proves the current password';

DEFINE FIELD is_admin ON user TYPE bool DEFAULT false
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin()
  COMMENT 'module administrator with unrestricted module-local authority';

-- An administrator's right that a module above gave (the admission makes an
-- account an administrator here because the person administers a module
-- above) ends when it ends there; one this module's administrators gave
-- stays. Written by the admission and by user_admin_decided_here alone.
DEFINE FIELD admin_source ON user TYPE option<string> DEFAULT NONE
  ASSERT $value = NONE OR $value IN ['module', 'above', 'above_ended']
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update NONE
  COMMENT "where is_admin comes from: module (this module's administrators decided it), above (the admission gave it to an administrator of a module above), above_ended (that right ended above, so the admission took it back, and gives it again once it holds); none on an account from before the mark, which counts as above for an administrator linked to a root account";

DEFINE FIELD enabled ON user TYPE bool DEFAULT true
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin()
      OR (kind = 'agent' AND fn::session_live() AND fn::created_bot_account(id))
  COMMENT 'a disabled account cannot sign in; the creator of a bot may archive and restore its agent account';

DEFINE FIELD kind ON user TYPE string DEFAULT 'person'
  ASSERT $value IN ['person', 'agent']
  PERMISSIONS
    -- The own row first: every read of a row computes every field's
    -- permission, and the own row is readable only while it may act.
    FOR select WHERE id = $auth OR fn::session_live()
    FOR create, update WHERE fn::session_admin()
  COMMENT 'person receives a home directory; agent is the principal of a bot and receives none';

DEFINE FIELD root_subject ON user TYPE option<string> DEFAULT NONE
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin()
  COMMENT 'the root-module subject this local principal mirrors, for identity across modules';

DEFINE FIELD module_incarnation ON user TYPE option<uuid> DEFAULT NONE
  -- In a field clause $before and $value are this field's own stored and new
  -- values: a stored lifetime stays whatever a write gives (CONTENT leaves
  -- it out, SET names another).
  VALUE $before ?? $value
  ASSERT $value = NONE OR $value != NULL
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update NONE
  COMMENT 'the placement lifetime this principal belongs to; fixed once set, stamped by the provisioner';

DEFINE FIELD key_epoch ON user TYPE option<int> DEFAULT 0
  -- Never lower: a token works while the account's generation is the one
  -- the token was noted under, so a write that left the field out (CONTENT)
  -- or named a lower one would bring tokens a new password retired back.
  VALUE math::max([$value ?? 0, $before ?? 0])
  ASSERT $value = NONE OR $value >= 0
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update NONE
  COMMENT 'credential generation carried by tokens and sessions; raised by every password change so older sessions refuse';

DEFINE FIELD must_reset_password ON user TYPE bool DEFAULT false
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create FULL
    FOR update WHERE fn::session_admin() AND $value = true
  COMMENT 'blocks the session until an administrator-issued temporary password is replaced';

DEFINE INDEX user_email_unique ON user FIELDS email UNIQUE
  COMMENT 'one account per address';

DEFINE INDEX user_root_subject_idx ON user FIELDS root_subject, module_incarnation
  COMMENT 'the local principal of a root subject within one module lifetime';

-- What every member may see of an enabled account, kept in step with the
-- account by the event user_profile_sync: the account row itself is private.
DEFINE TABLE user_profile TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR select WHERE fn::session_live()
    FOR create, update, delete NONE
  COMMENT 'public face of an enabled account, keyed like the account: its kind and avatar';

DEFINE FIELD user ON user_profile TYPE record<user>
  COMMENT 'the account';

DEFINE FIELD kind ON user_profile TYPE string
  COMMENT 'person or agent, as on the account';

DEFINE FIELD avatar ON user_profile TYPE option<object> FLEXIBLE
  COMMENT 'the account avatar, as on the account';

-- The password hash of an account, in a row of its own that no record
-- session can read or write (see user_password_hash_to_credential).
DEFINE TABLE user_credential TYPE NORMAL SCHEMAFULL
  PERMISSIONS NONE
  COMMENT 'argon2 password hash of one account, keyed like the account; read only by the sign-in and the own-password event';

DEFINE FIELD user ON user_credential TYPE record<user>
  COMMENT 'the account';

DEFINE FIELD password_hash ON user_credential TYPE string
  COMMENT 'argon2 hash compared by the user access';

-- The key generation each token was first used under. A token is a bearer
-- credential that outlives a password change, so the generation is noted
-- beside it instead of trusted from it; rows are swept once their token expires.
DEFINE TABLE token_generation TYPE NORMAL SCHEMAFULL
  PERMISSIONS
    FOR select WHERE subject = $auth
    FOR create, update, delete NONE
  COMMENT 'key generation of one record token, keyed by the token id, noted by the accesses at first use';

DEFINE FIELD subject ON token_generation TYPE record<user>
  COMMENT 'the account the token signs in';

DEFINE FIELD key_epoch ON token_generation TYPE int
  COMMENT 'the account key generation when the token was first used; -1, which no account reaches, once the grant it was handed out with has ended';

-- A token the service hands out with an OAuth grant names that grant, so
-- revoking the grant ends the token too: its generation becomes stale.
DEFINE FIELD grant_hash ON token_generation TYPE option<string>
  COMMENT 'SHA-256 of the OAuth grant the token was handed out with; NONE for a token the service kept to itself';

DEFINE FIELD expires_at ON token_generation TYPE datetime
  COMMENT 'the token expiry, after which the row is removed';

DEFINE INDEX token_generation_subject_idx ON token_generation FIELDS subject, expires_at
  COMMENT 'expired rows of one account';

-- The service's admissions remove expired rows beside each grant they
-- revoke. Never the accesses: concurrent first uses of one account's tokens
-- would delete the same rows and all but one fail to authenticate.
DEFINE INDEX token_generation_expiry_idx ON token_generation FIELDS expires_at
  COMMENT 'expired rows of every account, for the sweep';

DEFINE INDEX token_generation_grant_idx ON token_generation FIELDS grant_hash
  COMMENT 'the tokens of one OAuth grant, retired with it';

DEFINE FUNCTION fn::match_private_credential($email: string, $password: string) {
  LET $address = string::lowercase(string::trim($email));
  LET $row = (SELECT id, enabled, must_reset_password FROM ONLY user WHERE email = $address LIMIT 1);
  LET $hash = IF $row = NONE { NONE } ELSE { (SELECT VALUE password_hash FROM ONLY type::record('user_credential', record::id($row.id))) };
  -- Every call pays for one hash comparison: without an account (or a hash)
  -- it compares against a fixed hash of the cost the engine's own hashes
  -- have (zero salt, zero digest: no password produces it), so the time
  -- taken does not tell which addresses have accounts.
  LET $proved = crypto::argon2::compare($hash ?? '$argon2id$v=19$m=19456,t=2,p=1$AAAAAAAAAAAAAAAAAAAAAA$AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA', $password);
  IF $row = NONE OR $row.enabled != true OR $hash = NONE OR !$proved {
    RETURN { ok: false, must_reset: false, subject: NONE };
  };
  RETURN { ok: true, must_reset: $row.must_reset_password = true, subject: $row.id };
} PERMISSIONS WHERE $auth = NONE
  COMMENT 'prove a password for an enabled account without issuing a session; the result never holds the hash; callable only without a record principal (the sign-in itself and system sessions)';

DEFINE ACCESS user ON DATABASE TYPE RECORD
  SIGNIN {
    LET $match = fn::match_private_credential($email, $password);
    IF $match.ok != true { RETURN NONE };
    RETURN (SELECT * FROM ONLY $match.subject);
  }
  AUTHENTICATE {
    -- The row is read once: every `$auth.<field>` reads it again under the
    -- table's permissions, and this runs on every request of the session.
    LET $me = (SELECT enabled, must_reset_password, key_epoch FROM ONLY $auth);
    IF $me.enabled != true { THROW 'This user is not enabled' };
    IF $me.must_reset_password = true { THROW 'Password reset required before accessing this account' };
    -- Note the key generation this token is first used under; every later
    -- statement compares it (fn::token_generation_current).
    LET $noted = type::record('token_generation', <string>$token.jti);
    LET $issued = (SELECT VALUE key_epoch FROM ONLY $noted);
    IF $issued = NONE {
      CREATE $noted SET subject = $auth, key_epoch = $me.key_epoch ?? 0, expires_at = time::from_secs($token.exp) RETURN NONE;
    } ELSE IF $issued = -1 {
      -- A revoked grant marks its tokens -1: the account is unchanged.
      THROW 'The sign-in of this session has ended; sign in again';
    } ELSE IF $issued != ($me.key_epoch ?? 0) {
      THROW 'This session was issued before the credentials of this user changed';
    };
    RETURN $auth;
  }
  DURATION FOR TOKEN 1h30m, FOR SESSION 12h
  COMMENT 'password sign-in of an enabled module-local account; administrators create accounts, so there is no sign-up';

DEFINE ACCESS module_session ON DATABASE TYPE RECORD
  WITH REFRESH
  AUTHENTICATE {
    -- A refresh sign-in runs this before the session has a subject ($auth is
    -- NONE). The engine runs it again only on `authenticate`; what stops an
    -- open session of a disabled account is fn::session_live in every
    -- permission.
    -- The row is read once: every `$auth.<field>` reads it again under the
    -- table's permissions, and this runs on every request of the session.
    LET $me = IF $auth = NONE { NONE } ELSE { (SELECT enabled, must_reset_password, key_epoch FROM ONLY $auth) };
    IF $auth != NONE AND $me.enabled != true { THROW 'This user is not enabled' };
    IF $auth != NONE AND $me.must_reset_password = true { THROW 'Password reset required before accessing this account' };
    IF $auth != NONE AND $token.jti != NONE {
      -- Note the key generation this token is first used under; every later
      -- statement compares it (fn::token_generation_current).
      LET $noted = type::record('token_generation', <string>$token.jti);
      LET $issued = (SELECT VALUE key_epoch FROM ONLY $noted);
      IF $issued = NONE {
        CREATE $noted SET subject = $auth, key_epoch = $me.key_epoch ?? 0, expires_at = time::from_secs($token.exp) RETURN NONE;
      } ELSE IF $issued = -1 {
        -- A revoked grant marks its tokens -1: the account is unchanged.
        THROW 'The sign-in of this session has ended; sign in again';
      } ELSE IF $issued != ($me.key_epoch ?? 0) {
        THROW 'This session was issued before the credentials of this user changed';
      };
    };
    RETURN $auth;
  }
  DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m
  COMMENT 'short-lived, server-brokered session of an attested module-local user, entered only through a record grant';
