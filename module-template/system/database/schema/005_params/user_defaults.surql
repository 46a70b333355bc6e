-- Defaults of new accounts in this module database.

DEFINE PARAM OVERWRITE $default_user_timezone
  VALUE NONE
  COMMENT 'IANA timezone of new accounts whose create omits timezone; NONE keeps times shown in UTC'
  PERMISSIONS FULL;
