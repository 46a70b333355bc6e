-- Events on accounts: homes and Cortexes for people, the guards that keep
-- account authority with administrators, default capability grants, and the
-- credential generation that follows every password change.

DEFINE EVENT create_user_home ON user WHEN $event = 'CREATE' AND ($after.kind ?? 'person') != 'agent' THEN {
  LET $readme = type::file('repo', string::concat('users/', $after.home_key, '/README.md'));
  -- A new key never takes over what an earlier account or anyone else left
  -- at the home. The admission service asks the same before it creates an
  -- account.
  IF fn::user_home_occupied($after.home_key) {
    THROW 'user home destination is occupied';
  };
  file::put_if_not_exists($readme, string::concat(
    '# ', $after.name ?? $after.email, '\n',
    '\n',
    'This is the personal directory of ', $after.email, '.\n',
    '\n',
    'Module-local user: ', <string> $after.id, '\n',
    '\n',
    'Use this README to describe who you are and how you work. ',
    'It is editable context, not account or permission configuration.\n'
  ));
  fn::cortex_fork(fn::cortex_home('user', $after.home_key));
} COMMENT 'give a new person users/<home_key>/README.md and a Cortex; refuses a home under which any file, projected row or path grant already lies';

DEFINE EVENT relocate_user_home ON user
  WHEN $event = 'UPDATE' AND $before.home_key != $after.home_key AND ($after.kind ?? 'person') != 'agent'
  THEN fn::user_home_relocate($before.home_key, $after.home_key)
  COMMENT 'move a person home when its key changes; a rename alone moves nothing';

DEFINE EVENT user_self_update_guard ON user
  WHEN $event = 'UPDATE' AND $auth != NONE AND $after.id = $auth.id AND $before.is_admin != true
  THEN {
    IF $before.is_admin != $after.is_admin
      OR $before.enabled != $after.enabled
      OR $before.email != $after.email
      OR $before.name != $after.name
      OR $before.root_subject != $after.root_subject
      OR $before.module_incarnation != $after.module_incarnation
      OR $before.must_reset_password != $after.must_reset_password
      OR ($before.kind ?? 'person') != ($after.kind ?? 'person') {
      THROW 'ordinary users may only change their own avatar, home key and password hash';
    };
  }
  COMMENT 'a non-administrator changing their own row may touch only avatar, home key and password hash';

DEFINE EVENT keep_an_enabled_administrator ON user
  WHEN $auth != NONE AND $event IN ['UPDATE', 'DELETE']
    AND $before.is_admin = true AND ($before.enabled ?? true) = true
    AND ($event = 'DELETE' OR $after.is_admin != true OR ($after.enabled ?? true) != true)
  THEN {
    IF array::len(SELECT VALUE id FROM user WHERE id != $before.id AND is_admin = true AND enabled != false) = 0 {
      THROW 'this module must keep at least one enabled administrator: make someone else an administrator first';
    };
  }
  COMMENT 'a signed-in caller cannot demote, disable or delete the last enabled administrator; system sessions are not held';

-- A promotion or demotion an administrator of this module makes (any
-- signed-in caller's; the admission writes as the system) is the module's
-- own decision: a change above neither takes it back nor gives it again.
DEFINE EVENT user_admin_decided_here ON user
  WHEN $auth != NONE AND (($event = 'CREATE' AND $after.is_admin = true)
    OR ($event = 'UPDATE' AND $before.is_admin != $after.is_admin))
  THEN {
    UPDATE $after.id SET admin_source = 'module' RETURN NONE;
  }
  COMMENT "mark a right a signed-in caller gave or took as this module's own decision, which no module above changes";

DEFINE EVENT grant_capability_paths_on_user ON user WHEN $event = 'CREATE'
  THEN fn::grant_capability_paths($after.id)
  COMMENT 'a new account can read the module layout, tools and techniques until an administrator changes that grant';

-- The hash never stays on the account row: this engine hands out fields
-- whose only guard is a field permission whenever an index answers a read,
-- so a written hash moves at once into the account's user_credential row,
-- which no record session can read. A hash written to an existing account
-- (an administrator's reset, a system write) starts a new credential
-- generation, so sessions issued under the old password stop; the
-- own-password path writes the credential row directly and raises it itself.
DEFINE EVENT user_password_hash_to_credential ON user
  WHEN $event IN ['CREATE', 'UPDATE'] AND $after.password_hash != NONE
  THEN {
    UPSERT type::record('user_credential', record::id($after.id)) SET user = $after.id, password_hash = $after.password_hash RETURN NONE;
    LET $epoch = IF $event = 'UPDATE' AND ($after.key_epoch ?? 0) <= ($before.key_epoch ?? 0) { ($before.key_epoch ?? 0) + 1 } ELSE { $after.key_epoch ?? 0 };
    UPDATE $after.id SET password_hash = NONE, key_epoch = $epoch RETURN NONE;
  }
  COMMENT 'move a written password hash into the unreadable credential row; a new hash on an existing account raises key_epoch';

REMOVE EVENT IF EXISTS user_password_hash_raises_key_epoch ON user;

-- Disabling an account ends every credential it holds, as a new password
-- does, whoever disables it (the Accounts page, an administrator's own
-- statement, a system write): a later Enable brings none of them back, and
-- the person signs in again. Tokens, the sign-in page's cookie, database
-- tokens and hosted git tokens all carry the generation they were issued
-- under. A statement that also writes a new hash raises it once.
DEFINE EVENT user_disable_raises_key_epoch ON user
  WHEN $event = 'UPDATE' AND $before.enabled = true AND $after.enabled != true
  THEN {
    IF ($after.key_epoch ?? 0) <= ($before.key_epoch ?? 0) {
      UPDATE $after.id SET key_epoch = ($before.key_epoch ?? 0) + 1 RETURN NONE;
    };
  }
  COMMENT 'a disabled account starts a new credential generation, so no session, token or cookie issued before comes back when it is enabled again';

DEFINE EVENT user_credential_follows_user ON user WHEN $event = 'DELETE'
  THEN { DELETE type::record('user_credential', record::id($before.id)); DELETE token_generation WHERE subject = $before.id; }
  COMMENT 'a deleted account leaves no credential or token rows behind';

-- Keeps the public profile of each account in step: present while the
-- account is enabled, gone when it is disabled or deleted.
DEFINE EVENT user_profile_sync ON user WHEN true THEN {
  LET $profile = type::record('user_profile', record::id($value.id));
  IF $event = 'DELETE' OR $after.enabled != true {
    DELETE $profile;
  } ELSE {
    UPSERT $profile SET user = $after.id, kind = $after.kind ?? 'person', avatar = $after.avatar RETURN NONE;
  };
} COMMENT 'mirror the kind and avatar of an enabled account into user_profile; drop the mirror otherwise';
