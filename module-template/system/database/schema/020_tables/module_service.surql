-- (c) The Kavro authors
-- All rights reserved.

-- Target-local record principals for long-running module services. Rows are
-- placed by the trusted provisioner, never by a service or module admin. Every
-- authority-bearing field is immutable after create, and exact-lifetime
-- lookup, exact root-registry revalidation and post-signin attestation bind service work.

DEFINE TABLE OVERWRITE module_service SCHEMAFULL
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update, delete NONE
  COMMENT 'provisioner-owned exact-lifetime service principals; ordinary sessions cannot create, alter, or erase authority';

DEFINE FIELD OVERWRITE module_id ON module_service TYPE string
  READONLY
  ASSERT string::len($value) >= 1 AND string::len($value) <= 64
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'stable module address stamped by trusted placement and attested against the target namespace';

DEFINE FIELD OVERWRITE module_incarnation ON module_service TYPE uuid
  READONLY
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'shared storage-minted ModuleIncarnation stamped by trusted placement and immutable for this principal';

DEFINE FIELD OVERWRITE stage ON module_service TYPE string
  READONLY
  ASSERT string::len($value) >= 1 AND string::len($value) <= 64
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'exact target database stage attested against the authenticated session';

DEFINE FIELD OVERWRITE service ON module_service TYPE string
  READONLY
  ASSERT $value IN ['DEDIDIV']
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'closed service identity; no caller-defined service names';

DEFINE FIELD OVERWRITE enabled ON module_service TYPE bool
  READONLY
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'provisioner-fixed admission state; a disabled principal can never authenticate';

DEFINE FIELD OVERWRITE is_admin ON module_service TYPE bool
  READONLY
  ASSERT $value = true
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'service permission shape required by existing target schemas; non-admin principals cannot be provisioned';

DEFINE INDEX OVERWRITE module_service_exact_identity_unique ON module_service
  FIELDS module_id, module_incarnation, stage, service
  UNIQUE
  COMMENT 'at most one principal may represent one exact module lifetime, stage, and service';

-- No SIGNIN clause: this access is entered only through an exact record grant
-- minted only for the exact admitted module, stage and provisioned service.
DEFINE ACCESS OVERWRITE module_service ON DATABASE
  TYPE RECORD
  WITH REFRESH
  AUTHENTICATE {
    -- A refresh sign-in runs this before the session has a subject ($auth is
    -- NONE); every later use of the session is checked here.
    IF $auth != NONE AND $auth.enabled != true { THROW 'This service is not enabled' };
    RETURN $auth;
  }
  DURATION FOR GRANT 5m, FOR TOKEN 5m, FOR SESSION 10m
  COMMENT 'short-lived grant-only access for one exact long-running service effect after exact root admission revalidation';

-- Kernel projection authority is derived from the provisioner-owned service kind,
-- never supplied by a record principal or duplicated as mutable permission state.
DEFINE FIELD OVERWRITE can_project_repo ON module_service
  COMPUTED $this.service = 'DEDIDIV'
  PERMISSIONS
    FOR select WHERE $auth.id = id
    FOR create, update NONE
  COMMENT 'derived exact DEDIDIV authority for module-local repo projection';
