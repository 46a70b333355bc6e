/*
 * Fills the table of built-in tools that can be called in process. One table passes through a
 * registration function per group of tools, each adding its own routes, and is then handed to the
 * caller. It reaches further than the session router built by tool_router, which has no routes for
 * files, search or packs.
 */
#include "dispatch/in_process_calls.hpp"

#include "ai_tools/ai_integration_tool.hpp"
#include "bot_tools/bot_archive.hpp"
#include "bot_tools/bot_ask_tool.hpp"
#include "bot_tools/bot_mcp_tools.hpp"
#include "briefing/briefing_tools.hpp"
#include "catalogue/find_tools.hpp"
#include "conversion_request/convert_file.hpp"
#include "documents/document_routes.hpp"
#include "file_tools/file_tool_routes.hpp"
#include "module_tools/apply_schema_tool.hpp"
#include "module_tools/module_creation.hpp"
#include "module_tools/module_git.hpp"
#include "module_tools/module_secrets.hpp"
#include "module_tools/module_storage.hpp"
#include "pack_tools/pack_tool.hpp"
#include "query/query_tool.hpp"
#include "search/search_files_tool.hpp"

namespace kavro::dispatch {
// Nothing is cached here: each call runs the whole registration again and returns a new table by
// value, so a caller that needs it repeatedly should keep it.
audit::InProcessTools builtin_in_process_tools() {
  audit::InProcessTools tools;
  // Each family of built-in tools registers its routes here as it lands.
  file_tools::insert_file_tool_routes(tools);
  briefing::register_briefing_tools(tools);
  conversion_request::register_conversion_tools(tools);
  documents::insert_document_routes(tools);
  search::insert_search_routes(tools);
  catalogue::insert_catalogue_routes(tools);
  query::insert_query_route(tools);
  ai_tools::register_ai_integration_tool(tools);
  module_tools::insert_module_secrets_route(tools);
  module_tools::insert_module_creation_routes(tools);
  module_tools::insert_module_git_route(tools);
  module_tools::insert_module_storage_route(tools);
  bot_tools::insert_bot_mcp_routes(tools);
  bot_tools::register_bot_ask_tool(tools);
  bot_tools::register_bot_archive_tools(tools);
  module_tools::insert_apply_schema_route(tools);
  pack_tools::insert_pack_route(tools);
  return tools;
}

}  // namespace kavro::dispatch
