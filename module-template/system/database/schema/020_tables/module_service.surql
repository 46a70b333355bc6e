-- Record principals of long-running module services. Rows are placed by the
-- trusted provisioner in a system session; no record session writes them.

DEFINE TABLE OVERWRITE module_service SCHEMAFULL
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update, delete NONE
  COMMENT 'record principal of one long-running module service in this module database, placed by the provisioner only';

DEFINE FIELD OVERWRITE module_id ON module_service TYPE string READONLY
  ASSERT string::len($value) >= 1 AND string::len($value) <= 64
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'stable module address stamped by trusted placement; attested against the session namespace';

DEFINE FIELD OVERWRITE module_incarnation ON module_service TYPE uuid READONLY
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'the module incarnation shared with the registry, stamped by trusted placement';

DEFINE FIELD OVERWRITE stage ON module_service TYPE string READONLY
  ASSERT string::len($value) >= 1 AND string::len($value) <= 64
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'the exact target database (stage); attested against the session database';

DEFINE FIELD OVERWRITE service ON module_service TYPE string READONLY
  ASSERT $value IN ['DEDIDIV']
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'closed service identity; no caller-defined service names';

DEFINE FIELD OVERWRITE enabled ON module_service TYPE bool READONLY
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'admission state fixed by the provisioner; a disabled principal never authenticates';

DEFINE FIELD OVERWRITE is_admin ON module_service TYPE bool READONLY
  ASSERT $value = true
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'the permission shape existing target schemas require; a non-administrator service principal cannot be provisioned';

DEFINE INDEX OVERWRITE module_service_exact_identity_unique ON module_service
  FIELDS module_id, module_incarnation, stage, service UNIQUE
  COMMENT 'at most one principal per exact module lifetime, stage and service';

DEFINE ACCESS OVERWRITE module_service ON DATABASE TYPE RECORD
  WITH REFRESH
  AUTHENTICATE {
    -- A refresh sign-in runs this before the session has a subject ($auth is
    -- NONE); every later use of the session is checked here.
    IF $auth != NONE AND $auth.enabled != true { THROW 'This service is not enabled' };
    RETURN $auth;
  }
  DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m
  COMMENT 'short-lived session of a long-running module service, entered only through a record grant minted after root admission revalidation';

DEFINE FIELD OVERWRITE can_project_repo ON module_service COMPUTED service = 'DEDIDIV'
  PERMISSIONS
    FOR select WHERE $auth.id = id
  COMMENT 'authority to write this module repository projection; derived from the service kind, never stored or supplied';
