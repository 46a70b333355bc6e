# Compiles the kernel schema texts into a library from the module template's
# files, so the files stay the one source of the texts the library carries.

# The kernel files whose text the library carries, relative to the schema
# folder. The other kernel paths are known by path only.
set(KAVRO_KERNEL_CARRIED_FILES
  005_params/embedding.surql 005_params/file_types.surql 005_params/user_defaults.surql
  010_functions/bucket.surql 010_functions/cortex.surql 010_functions/cortex_template.surql
  010_functions/embedding.surql 010_functions/file_conversion.surql 010_functions/frontmatter.surql
  010_functions/grants.surql 010_functions/links.surql 010_functions/pack_tool_open.surql
  010_functions/referrer_rewrite.surql 010_functions/repo_projection_writer.surql 010_functions/summary.surql
  010_functions/user_home.surql 010_functions/view.surql 015_analyzers/body_text.surql
  020_tables/access_grant.surql 020_tables/conversion_eligibility.surql 020_tables/conversion_request.surql
  020_tables/mcp_audit.surql 020_tables/module_env.surql 020_tables/official_module.surql
  020_tables/refresh_revocation.surql 020_tables/refresh_rotation.surql 020_tables/repo_link.surql
  020_tables/repo_link_reference.surql 020_tables/repo_node.surql 020_tables/repo_node_body.surql
  020_tables/repo_reconciliation.surql 020_tables/secret_op.surql 020_tables/user/010_table.surql
  020_tables/user/020_home.surql 020_tables/user/030_own_password.surql 020_tables/view.surql
  030_buckets/repo.surql 040_events/repo_node_body.surql 040_events/user.surql 040_events/view.surql)

# The registry texts in slot order (slots 1 and 2 hold the same text). The
# registry form of the account table has no kernel path; it lives beside the
# library code.
set(KAVRO_KERNEL_REGISTRY_SLOTS
  schema:020_tables/module_service.surql schema:020_tables/module_service.surql
  lib:kernel/registry_user.surql schema:020_tables/user/020_home.surql schema:040_events/root_user.surql
  schema:020_tables/67_module/010_table.surql schema:020_tables/67_module/020_events.surql
  schema:020_tables/68_module_grant/010_table.surql)

# kavro_embed_kernel_schema(TARGET target SCHEMA_DIR dir LIB_DIR dir)
# Generates kernel_schema_texts.cpp at build time and adds it to `target`;
# a change of any embedded file regenerates it.
function(kavro_embed_kernel_schema)
  cmake_parse_arguments(A "" "TARGET;SCHEMA_DIR;LIB_DIR" "" ${ARGN})
  set(inputs)
  foreach(rel IN LISTS KAVRO_KERNEL_CARRIED_FILES)
    list(APPEND inputs ${A_SCHEMA_DIR}/${rel})
  endforeach()
  foreach(slot IN LISTS KAVRO_KERNEL_REGISTRY_SLOTS)
    string(REGEX REPLACE "^schema:" "${A_SCHEMA_DIR}/" slot "${slot}")
    string(REGEX REPLACE "^lib:" "${A_LIB_DIR}/" slot "${slot}")
    list(APPEND inputs ${slot})
  endforeach()
  file(GLOB_RECURSE shipped CONFIGURE_DEPENDS ${A_SCHEMA_DIR}/*.surql)
  list(APPEND inputs ${shipped})
  list(REMOVE_DUPLICATES inputs)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/generated/kernel_schema_texts.cpp)
  string(REPLACE ";" "|" carried "${KAVRO_KERNEL_CARRIED_FILES}")
  string(REPLACE ";" "|" slots "${KAVRO_KERNEL_REGISTRY_SLOTS}")
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} "-DSCHEMA_DIR=${A_SCHEMA_DIR}" "-DLIB_DIR=${A_LIB_DIR}" "-DCARRIED=${carried}"
            "-DSLOTS=${slots}" "-DOUT=${out}" -P ${PROJECT_SOURCE_DIR}/cmake/EmbedKernelSchema.cmake
    DEPENDS ${inputs} ${PROJECT_SOURCE_DIR}/cmake/EmbedKernelSchema.cmake ${PROJECT_SOURCE_DIR}/cmake/KernelSchemaTexts.cmake
    COMMENT "Embedding the kernel schema texts"
    VERBATIM)
  target_sources(${A_TARGET} PRIVATE ${out})
endfunction()
