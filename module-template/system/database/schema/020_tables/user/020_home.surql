-- The editable key of a person's home directory, users/<home_key>.

DEFINE FIELD home_key ON user TYPE string
  VALUE IF $input != NONE AND $input != $before.home_key { $input }
    ELSE IF $before.home_key != NONE { $before.home_key }
    -- The slug keeps underscores, which the key form refuses; they become
    -- word breaks first, so an address like jo_lee@... still gets a key.
    -- A second person of the same name gets the next free numbered key.
    ELSE { fn::user_home_key_free(string::slug(string::replace($this.name ?? string::split($this.email ?? '', '@')[0] ?? '', /_+/, ' '))) }
  ASSERT string::len($value) <= 80 AND string::matches($value, '^[a-z0-9]+(-[a-z0-9]+)*$')
  PERMISSIONS
    FOR select WHERE id = $auth OR id = $auth.id OR fn::session_admin()
    FOR create, update WHERE fn::session_admin() OR id = $auth.id
  COMMENT 'key of the home directory users/<home_key>: a new given value wins, else the stored one, else a slug of the name or of the address before the @ (numbered when taken); a later rename keeps it';

DEFINE INDEX user_home_key_unique ON user FIELDS home_key UNIQUE
  COMMENT 'one home directory per key';
