#pragma once
// The links tool: the documents one file links to and the documents that
// link to it, one hop, from the repo_link edges the watcher keeps. The rows
// come through the caller's session, so the table permissions decide what
// the caller sees.

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "file_tools/tool_text.hpp"
#include "json/value.hpp"
#include "request/request_session.hpp"
#include "tool_kit/file_tool_args.hpp"

namespace kavro::file_tools {

[[nodiscard]] boost::asio::awaitable<ToolText> links_body(tool_kit::LinksArgs args,
                                                          const request::RequestSession& session);

// The reads of one links request, each a statement of its own over the
// bindings $dir, $name, $file_type, $anchor, $take and $ids.
[[nodiscard]] std::vector<std::string> links_reads();

// The last statement value that is an object (a value that is not a list is
// taken as it is); null when there is none.
[[nodiscard]] json::Value links_reply(const std::vector<json::Value>& results);

}  // namespace kavro::file_tools
