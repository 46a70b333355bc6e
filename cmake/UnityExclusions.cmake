# Files kept out of the unity units of their target (CI type): each shares a
# file-local name (or a namespace alias) with another file of its target, so
# the two cannot be compiled as one unit. Renaming the clashing name, or
# folding it into one shared helper where it is the same logic, lets a file
# leave this list.
function(kavro_unity_exclude target)
  if(NOT TARGET ${target})
    return()
  endif()
  list(TRANSFORM ARGN PREPEND ${PROJECT_SOURCE_DIR}/)
  set_source_files_properties(${ARGN} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

kavro_unity_exclude(kavro_dedidiv_lib
  dedidiv/src/module_repo/reconcile_target.cpp)
kavro_unity_exclude(kavro_deployment
  deployment/src/deployment/detail/git_source.cpp
  deployment/src/deployment/generations.cpp
  deployment/src/deployment/initial_registry.cpp
  deployment/src/deployment/local_target.cpp
  deployment/src/deployment/private_files.cpp
  deployment/src/deployment/proven_placement.cpp
  deployment/src/deployment/registry_activation.cpp
  deployment/src/deployment/release_snapshot.cpp
  deployment/src/deployment/source_manifest.cpp
  deployment/src/deployment/source_subtree.cpp)
kavro_unity_exclude(kavro_lib
  services/lib/src/codec/cbor_value.cpp
  services/lib/src/conversion/converted_snapshot.cpp
  services/lib/src/http/server.cpp
  services/lib/src/mcp/jsonrpc.cpp
  services/lib/src/mcp/mcp_client.cpp
  services/lib/src/mcp/mcp_http_service.cpp
  services/lib/src/mcp/protocol_version.cpp
  services/lib/src/mcp/server_handler.cpp
  services/lib/src/module/module_config_format.cpp
  services/lib/src/module_git/ignore_check.cpp
  services/lib/src/oauth/module_binding.cpp
  services/lib/src/oauth/token_issue.cpp
  services/lib/src/oauth/user_sessions.cpp
  services/lib/src/pack/packs_readme.cpp
  services/lib/src/repo/dir_operation.cpp
  services/lib/src/repo/dir_walk.cpp
  services/lib/src/schema_apply/inventory.cpp
  services/lib/src/schema_apply/inventory_page.cpp
  services/lib/src/schema_apply/migration_run.cpp
  services/lib/src/session/descendant_admission.cpp
  services/lib/src/session/request_admission.cpp
  services/lib/src/session/service_admission.cpp
  services/lib/src/session/service_query.cpp
  services/lib/src/session/service_session.cpp
  services/lib/src/session/session_credential.cpp
  services/lib/src/session/tool_call_admission.cpp)
kavro_unity_exclude(kavro_mcp_lib
  services/mcp/src/audit/audited_call.cpp
  services/mcp/src/audit/database_explanation.cpp
  services/mcp/src/catalogue/find_tools.cpp
  services/mcp/src/documents/document_routes.cpp
  services/mcp/src/documents/document_sections.cpp
  services/mcp/src/file_tools/file_change_bodies.cpp
  services/mcp/src/file_tools/file_change_texts.cpp
  services/mcp/src/file_tools/file_tool_routes.cpp
  services/mcp/src/file_tools/links.cpp
  services/mcp/src/file_tools/list_directory.cpp
  services/mcp/src/heartbeat/heartbeat_pass.cpp
  services/mcp/src/heartbeat/heartbeat_scheduler.cpp
  services/mcp/src/heartbeat/statement_bounds.cpp
  services/mcp/src/oauth_sse/app_router.cpp
  services/mcp/src/oauth_sse/authorize/sign_in_post.cpp
  services/mcp/src/oauth_sse/handlers/mcp_endpoint.cpp
  services/mcp/src/oauth_sse/handlers/token.cpp
  services/mcp/src/oauth_sse/registration/register_client.cpp
  services/mcp/src/oauth_sse/service_main.cpp
  services/mcp/src/search/search_files_tool.cpp
  services/mcp/src/tools/arg_reader.cpp
  services/mcp/src/tools/arg_schema.cpp
  services/mcp/src/tools/field_schema.cpp
  services/mcp/src/tools/pack_args.cpp
  services/mcp/src/tools/search_files_args.cpp
  services/mcp/src/tools/tool_router.cpp
  services/mcp/src/tools/tool_server.cpp)
kavro_unity_exclude(kavro_module_substrate
  services/lib/src/module_substrate/child_retirement.cpp
  services/lib/src/module_substrate/child_rows.cpp
  services/lib/src/module_substrate/child_staging.cpp
  services/lib/src/module_substrate/delete_childless.cpp
  services/lib/src/module_substrate/placement.cpp)
kavro_unity_exclude(kavro_schema_guard_objects
  schema-guard/src/schema_guard/define_only.cpp)
kavro_unity_exclude(kavro_test_support
  services/lib/test/support/conversion_world.cpp)
