-- Exact cross-module admission grants of the root registry: an issuer, a
-- registry ancestor common to both, lets the grantee's callers reach the
-- target. Every address is stored with its exact lifetime.

DEFINE TABLE OVERWRITE module_grant SCHEMAFULL
  PERMISSIONS
    FOR select, create, update, delete WHERE fn::session_admin()
  COMMENT 'exact cross-module admission grant, evaluated by trusted admission code';

DEFINE FIELD OVERWRITE issuer ON module_grant TYPE record<module>
  ASSERT record::exists($value)
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'stable address of the issuing module';

DEFINE FIELD OVERWRITE issuer_incarnation ON module_grant TYPE uuid
  VALUE $before.issuer_incarnation ?? $this.issuer.incarnation
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'exact issuer lifetime, derived at creation';

DEFINE FIELD OVERWRITE grantee ON module_grant TYPE record<module>
  ASSERT record::exists($value)
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'stable address of the home module that receives the reach';

DEFINE FIELD OVERWRITE grantee_incarnation ON module_grant TYPE uuid
  VALUE $before.grantee_incarnation ?? $this.grantee.incarnation
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'exact grantee lifetime, derived at creation';

DEFINE FIELD OVERWRITE target ON module_grant TYPE record<module>
  ASSERT record::exists($value)
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'stable address of the target module';

DEFINE FIELD OVERWRITE target_incarnation ON module_grant TYPE uuid
  VALUE $before.target_incarnation ?? $this.target.incarnation
  READONLY
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'exact target lifetime, derived at creation';

DEFINE FIELD OVERWRITE enabled ON module_grant TYPE bool DEFAULT true
  PERMISSIONS FOR select, create, update WHERE fn::session_admin()
  COMMENT 'whether this grant takes part in request admission';

DEFINE INDEX OVERWRITE module_grant_tuple_unique ON module_grant
  FIELDS issuer, issuer_incarnation, grantee, grantee_incarnation, target, target_incarnation UNIQUE
  COMMENT 'one row per exact-lifetime grant tuple';

DEFINE INDEX OVERWRITE module_grant_grantee_target_idx ON module_grant
  FIELDS grantee, grantee_incarnation, target, target_incarnation
  COMMENT 'explicit reach between an exact home and target';

DEFINE INDEX OVERWRITE module_grant_issuer_idx ON module_grant FIELDS issuer, issuer_incarnation
  COMMENT 'the grants of one exact issuer lifetime';
