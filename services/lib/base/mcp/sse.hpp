#pragma once
// Server-sent events as MCP uses them: the data of each event of a stream.
// Pure.

#include <string>
#include <string_view>
#include <vector>

namespace kavro::mcp {

// The data of every complete event in `stream` (multi-line data joined with
// "\n"); comments, ids and events without data are skipped. An event cut
// off at the end of the stream is dropped.
[[nodiscard]] std::vector<std::string> sse_data(std::string_view stream);

}  // namespace kavro::mcp
