-- The projection writer: the one principal that writes derived repository
-- rows (the module's own attested DEDIDIV service session).

DEFINE FUNCTION fn::repo_projection_writer() -> bool {
    IF $auth = NONE OR session::ac() != "module_service" OR record::tb($auth) != "module_service" {
        RETURN false;
    };
    LET $row = (SELECT enabled, can_project_repo, module_id, stage FROM ONLY $auth);
    RETURN $row != NONE AND $row.enabled = true AND $row.can_project_repo = true AND $row.module_id = session::ns() AND $row.stage = session::db();
} COMMENT "true only for the attested provisioner-owned projection principal of this module and stage; derived repo rows are written by nothing else" PERMISSIONS FULL;
