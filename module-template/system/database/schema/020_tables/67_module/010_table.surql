-- The root registry of modules. A module has a stable address (record id and
-- key) and a lifetime (incarnation) minted by the database; references carry
-- both, so a module recreated under the same address is never the old one.
--
-- The same table in a module's own database holds copies of registry rows:
-- the module's own row and its child list (rows whose parent is the module).
-- Their parents have no row there, and they carry the lifetimes the registry
-- minted. Only a system session outside the registry (namespace root) writes
-- such copies.

DEFINE TABLE OVERWRITE module SCHEMAFULL
  PERMISSIONS
    FOR select, create, update WHERE fn::session_admin()
    FOR delete NONE
  COMMENT 'node of the root module registry; deletion stays closed until a bounded removal protocol owns it';

DEFINE FIELD OVERWRITE incarnation ON module TYPE uuid
  VALUE $before.incarnation
    ?? (IF $auth = NONE AND session::ns() != 'root'
          AND type::record('module', session::ns()) IN [$this.id, $this.parent] { $value })
    ?? rand::uuid::v7()
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'lifetime of this stable module address, minted by the database; a value given by a caller is ignored, except the registry lifetime a system session copies into a module database';

DEFINE FIELD OVERWRITE parent ON module TYPE option<record<module>> DEFAULT NONE
  ASSERT {
    IF $this.id = module:root { THROW 'module:root parent must be NONE' };
    IF $value = $this.id { THROW 'module.parent cannot point to itself' };
    IF !record::exists($value)
      AND !($auth = NONE AND session::ns() != 'root' AND type::record('module', session::ns()) IN [$this.id, $value]) {
      THROW 'module.parent must exist'
    };
    RETURN true;
  }
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'parent in the registry tree; NONE only for module:root';

DEFINE FIELD OVERWRITE parent_incarnation ON module TYPE option<uuid>
  VALUE IF $this.parent = NONE { NONE } ELSE { $this.parent.incarnation }
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'exact lifetime of the parent, derived by the server whenever the parent changes';

DEFINE FIELD OVERWRITE enabled ON module TYPE bool DEFAULT true
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'whether the module takes part in request admission';

DEFINE FIELD OVERWRITE initial_release ON module TYPE option<string> DEFAULT NONE
  ASSERT $value = NONE OR string::matches($value, '^[a-f0-9]{64}$')
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'the exact initial release chosen by root storage; fixed after the first placement';

DEFINE FIELD OVERWRITE created_at ON module TYPE datetime DEFAULT time::now()
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'registry creation time';

DEFINE FIELD OVERWRITE updated_at ON module TYPE datetime
  VALUE time::now()
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'registry last change';

DEFINE FIELD OVERWRITE name ON module TYPE string
  VALUE $value ?? <string> record::id($this.id)
  ASSERT string::len(string::trim($value)) > 0 AND string::len($value) <= 256
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'display name; presentation only';

DEFINE FIELD OVERWRITE key ON module TYPE string
  VALUE $before.key ?? $value ?? <string> record::id($this.id)
  ASSERT string::matches($value, '^[a-z0-9][a-z0-9_-]{0,63}$')
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'URL segment of the module under its parent (/modules/<key>/); fixed once set';

DEFINE FIELD OVERWRITE repository ON module TYPE option<string> DEFAULT NONE
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'repository address from the module Git settings, shown on listing tiles; presentation only, never an input of admission';

DEFINE INDEX OVERWRITE module_parent_idx ON module FIELDS parent, parent_incarnation
  COMMENT 'the children beneath one exact parent lifetime';

DEFINE INDEX OVERWRITE module_enabled_idx ON module FIELDS enabled
  COMMENT 'enabled modules for admission and the watcher';

DEFINE INDEX OVERWRITE module_key_unique ON module FIELDS key UNIQUE
  COMMENT 'one module per key in this database';
