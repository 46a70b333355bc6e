-- Record-level guards of the module registry tree.

DEFINE EVENT OVERWRITE module_parent_required ON module
  WHEN $event IN ['CREATE', 'UPDATE'] AND $after.id != module:root AND $after.parent = NONE
  THEN {
    THROW 'only module:root may have parent NONE';
  }
  COMMENT 'an absent optional parent is never asserted, so the one parentless row is guarded here';

DEFINE EVENT OVERWRITE module_parent_incarnation_rebind_guard ON module
  WHEN $event = 'UPDATE' AND $before.parent = $after.parent
    AND $before.parent_incarnation != $after.parent_incarnation
  THEN {
    THROW 'module parent lifetime changed without explicit re-parenting';
  }
  COMMENT 'an unrelated update of a child must not attach a recreated parent lifetime to it';

DEFINE EVENT OVERWRITE module_id_form ON module
  WHEN $event = 'CREATE'
    AND !(type::is_string(record::id($after.id))
      AND string::matches(record::id($after.id), '^[a-z0-9][a-z0-9_-]{0,63}$'))
  THEN {
    THROW 'module id must be 1 to 64 characters of a-z, 0-9, _ and -, the first a letter or a digit';
  }
  COMMENT 'the service reads, addresses and names namespaces by module ids of this form only; rows already stored are left as they are';
