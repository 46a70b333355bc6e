#pragma once
// The search_files tool: its body, which refuses a malformed request before
// any database work and hands the rest to the repository search, and its
// in-process route.

#include <boost/asio/awaitable.hpp>

#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "request/request_session.hpp"
#include "tool_kit/search_files_args.hpp"

namespace kavro::search {

[[nodiscard]] boost::asio::awaitable<audit::ToolResult> search_files_body(tool_kit::SearchFilesArgs args,
                                                                          request::RequestSession& session,
                                                                          const tool_kit::ServiceState& service);

// The row's inputs: every member of the record, absent ones null.
[[nodiscard]] nlohmann::json search_files_inputs(const tool_kit::SearchFilesArgs& args);

void insert_search_routes(audit::InProcessTools& tools);

}  // namespace kavro::search
