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

kavro_unity_exclude(dedidiv_db_tests
  dedidiv/test/watcher_db/repo_bucket_rebind_test.cpp)
kavro_unity_exclude(lib_admission_tests
  services/lib/test/admission/descendant_admission_test.cpp
  services/lib/test/admission/request_admission_test.cpp
  services/lib/test/admission/target_principal_test.cpp
  services/lib/test/admission/tool_call_admission_test.cpp)
kavro_unity_exclude(lib_db_schema_tests
  services/lib/test/db_schema/restore_missing_test.cpp
  services/lib/test/db_schema/schema_run_test.cpp)
kavro_unity_exclude(lib_dir_ops_tests
  services/lib/test/dir_ops/dir_error_code_test.cpp
  services/lib/test/dir_ops/dir_grant_checks_test.cpp
  services/lib/test/dir_ops/dir_operation_test.cpp
  services/lib/test/dir_ops/dir_walk_test.cpp)
kavro_unity_exclude(lib_fs_events_tests
  services/lib/test/fs_events/event_handler_test.cpp)
kavro_unity_exclude(lib_git_snapshot_tests
  services/lib/test/git_snapshot/incremental_capture_test.cpp)
kavro_unity_exclude(lib_kernel_tests
  services/lib/test/kernel/bots_test.cpp
  services/lib/test/kernel/enrichment_test.cpp
  services/lib/test/kernel/frontmatter_test.cpp
  services/lib/test/kernel/grants_test.cpp
  services/lib/test/kernel/homes_test.cpp
  services/lib/test/kernel/links_test.cpp
  services/lib/test/kernel/member_roads_test.cpp
  services/lib/test/kernel/module_tables_test.cpp
  services/lib/test/kernel/projection_test.cpp
  services/lib/test/kernel/referrer_rewrite_test.cpp)
kavro_unity_exclude(lib_mcp_tests
  services/lib/test/mcp/mcp_client_test.cpp
  services/lib/test/mcp/mcp_server_test.cpp)
kavro_unity_exclude(lib_module_files_tests
  services/lib/test/module_files/module_identity_test.cpp)
kavro_unity_exclude(lib_module_git_tests
  services/lib/test/module_git/source_publication_test.cpp)
kavro_unity_exclude(lib_proc_tests
  services/lib/test/proc/process_runner_test.cpp)
kavro_unity_exclude(lib_record_live_tests
  services/lib/test/record_live/record_live_fake_test.cpp
  services/lib/test/record_live/record_live_front_test.cpp)
kavro_unity_exclude(lib_repo_tests
  services/lib/test/repo/directory_listing_test.cpp
  services/lib/test/repo/repo_access_test.cpp
  services/lib/test/repo/repo_path_test.cpp
  services/lib/test/repo/unique_replacement_test.cpp)
kavro_unity_exclude(lib_schema_apply_tests
  services/lib/test/schema_apply/staged_copy_test.cpp)
kavro_unity_exclude(local_stack_tests
  local-stack/test/stack/run_local_test.cpp)
kavro_unity_exclude(mcp_audit_call_tests
  services/mcp/test/audit_call/audited_call_test.cpp
  services/mcp/test/audit_call/in_process_test.cpp)
kavro_unity_exclude(mcp_audit_db_tests
  services/mcp/test/audit_db/audit_rows_db_test.cpp)
kavro_unity_exclude(mcp_audit_tests
  services/mcp/test/audit/argument_echo_test.cpp
  services/mcp/test/audit/output_summary_test.cpp
  services/mcp/test/audit/redaction_test.cpp)
kavro_unity_exclude(mcp_documents_road_tests
  services/mcp/test/documents_road/document_road_test.cpp)
kavro_unity_exclude(mcp_documents_tests
  services/mcp/test/documents/document_text_test.cpp
  services/mcp/test/documents/document_tools_test.cpp)
kavro_unity_exclude(mcp_file_tools_road_tests
  services/mcp/test/file_tools_road/file_tool_road_test.cpp)
kavro_unity_exclude(mcp_file_tools_tests
  services/mcp/test/file_tools/list_directory_test.cpp)
kavro_unity_exclude(mcp_heartbeat_db_tests
  services/mcp/test/heartbeat_db/heartbeat_db_test.cpp)
kavro_unity_exclude(mcp_load_bench
  services/lib/bench/mcp_load_bench.cpp)
kavro_unity_exclude(mcp_oauth_sse_tests
  services/mcp/test/oauth_sse/mcp_endpoint_test.cpp
  services/mcp/test/oauth_sse/peers_test.cpp
  services/mcp/test/oauth_sse/reauth_test.cpp
  services/mcp/test/oauth_sse/registration_test.cpp)
kavro_unity_exclude(mcp_query_bench
  services/mcp/bench/mcp_query_bench.cpp)
kavro_unity_exclude(mcp_query_tool_tests
  services/mcp/test/query_db/bootstrap_session_test.cpp
  services/mcp/test/query_db/query_tool_test.cpp)
kavro_unity_exclude(mcp_search_tests
  services/mcp/test/search/repo_node_search_test.cpp
  services/mcp/test/search/search_request_test.cpp)
kavro_unity_exclude(mcp_tools_tests
  services/mcp/test/tools/arg_reader_test.cpp
  services/mcp/test/tools/briefing_text_test.cpp
  services/mcp/test/tools/find_tools_rows_test.cpp
  services/mcp/test/tools/record_args_test.cpp
  services/mcp/test/tools/server_instructions_test.cpp
  services/mcp/test/tools/tool_record_test.cpp)
kavro_unity_exclude(schema_guard_tests
  schema-guard/test/extension_fence_test.cpp)
