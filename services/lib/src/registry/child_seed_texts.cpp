/*
 * Holds starting texts for a module as constants: a SurrealDB schema for the module_service table,
 * a README, and the path each belongs at. There is no logic here, only string views over literals
 * that live as long as the program. Each raw literal opens on its first line of text and closes
 * after a newline, so the content has no leading blank line and does end in a newline. Whoever
 * writes the files has to pair each text with its own path.
 */
#include "registry/child_seed_texts.hpp"

namespace kavro::registry {

// Kept byte for byte: a child's schema file and the copy a release package
// gains must be the same text, or the schema apply of one would differ from
// the other's.
const std::string_view kModuleServiceSchemaPath = "system/database/schema/020_tables/module_service.surql";

// Anything typed between the delimiters, comments included, becomes part of the schema. OVERWRITE
// lets the text be applied again over existing definitions. A record session can select just its
// own row and cannot create, update or delete one, so rows must come from a system user, whom
// PERMISSIONS do not bind. The unique index covers four fields together: the same module, stage
// and service may appear again under a new module_incarnation. can_project_repo compares service
// with the literal its ASSERT allows, so a second name added to the ASSERT alone would leave that
// field false for it.
const std::string_view kModuleServiceSchema = R"surql(-- (c) The Kavro authors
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
)surql";

// A relative path: the Markdown links in the text start at system/, so they resolve only when the
// file sits beside that folder.
const std::string_view kChildReadmePath = "README.md";

// Each guide is linked twice, once as a Markdown link with a relative path and .md, once as a wiki
// link from the root without it, so a moved guide needs both lines changed. The closing paragraph
// refers to the links above it, so the list must stay first and keep the pack and Web App entries.
const std::string_view kChildReadme = R"md(# Your module

- [How a module is built](system/cortex/models/module-anatomy.md)
- [[/system/cortex/models/module-anatomy|How a module is built]]
- [Questions about KAVRO](system/cortex/models/kavro/questions.md)
- [[/system/cortex/models/kavro/questions|Questions about KAVRO]]
- [Pack operations](system/cortex/models/kavro/modules/packs.md)
- [[/system/cortex/models/kavro/modules/packs|Pack operations]]
- [Change the Web App](system/cortex/models/procedures/change-the-web-app.md)
- [[/system/cortex/models/procedures/change-the-web-app|Change the Web App]]

`users/<home-id>/README.md` is that account's editable identity. `bots/<key>/README.md` is that bot's instruction file. This directory README is neither.

Build a feature in this module. Do not start a separate application on the agent's computer. Keep the requested installation, this module, and the requested deliverable when you choose another tool or skill. "I see none" still asks for that deliverable in this module. An external preview leaves that request unfinished. Read the pack and Web App guides linked above before building. Opening this README does not load those guides. A child does not copy the parent's rows, credentials, or grants. An independent check may stay outside. Those links name the stock module Cortex. If a linked file is missing from this module, report that path and leave the occupied files unchanged.
)md";

}  // namespace kavro::registry
