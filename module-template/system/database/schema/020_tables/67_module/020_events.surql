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
