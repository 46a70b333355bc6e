-- The editable key of a person's home directory, users/<home_key>.

DEFINE FIELD home_key ON user TYPE string
  -- In a field clause $before and $value are this field's own stored and new
  -- values, and every statement form (SET, MERGE, CONTENT, PATCH, UPSERT,
  -- INSERT ... ON DUPLICATE KEY UPDATE) hands a key it does not name through
  -- as the stored one or as none: the stored key stays unless a statement
  -- names a new one, and only an account without a key gets one derived.
  VALUE IF $value != NONE { $value }
    ELSE IF $before != NONE { $before }
    -- The slug keeps underscores, which the key form refuses; they become
    -- word breaks first, so an address like jo_lee@... still gets a key. A
    -- name of symbols or marks alone (a star, an ellipsis, dashes) slugs to
    -- nothing, and the address gives the key then.
    -- A second person of the same name gets the first key of key-2, key-3,
    -- … that no account holds and, for a person, whose home nothing lies at
    -- (the folder a deleted account left behind, say), cut to stay within 80
    -- characters, whatever road creates the account. Written out here
    -- rather than in a function: the registry carries this file without the
    -- module's functions, so the homes are looked at only where the module
    -- defines the look, and only for a session that may create the account
    -- (a member's create is refused by the table without a word).
    ELSE {
      LET $named = string::slug(string::replace($this.name ?? '', /_+/, ' '));
      LET $key = IF $named != '' { $named } ELSE {
        string::slug(string::replace(string::split($this.email ?? '', '@')[0] ?? '', /_+/, ' '))
      };
      IF $key = '' { RETURN $key; };
      LET $homes = IF ($this.kind ?? 'person') = 'agent' OR $user_home_occupied_defined != true { false }
        ELSE { $auth = NONE OR fn::session_admin() };
      FOR $n IN 1..1000 {
        LET $suffix = IF $n = 1 { '' } ELSE { string::concat('-', <string> $n) };
        LET $next = IF $n = 1 { $key } ELSE {
          string::concat(string::replace(string::slice($key, 0, 80 - string::len($suffix)), /-+$/, ''), $suffix)
        };
        IF array::len(SELECT VALUE id FROM user WHERE home_key = $next LIMIT 1) = 0
          AND (IF $homes { !fn::user_home_occupied($next) } ELSE { true }) {
          RETURN $next;
        };
      };
      RETURN $key;
    }
  ASSERT string::len($value) <= 80 AND string::matches($value, '^[a-z0-9]+(-[a-z0-9]+)*$')
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin() OR id = $auth.id
  COMMENT 'key of the home directory users/<home_key>: a new given value wins, else the stored one, else a slug of the name or, when that is empty, of the address before the @ (numbered when an account or what lies at its home takes it); a later rename or a write of other fields in any statement form keeps it';

DEFINE INDEX user_home_key_unique ON user FIELDS home_key UNIQUE
  COMMENT 'one home directory per key';
