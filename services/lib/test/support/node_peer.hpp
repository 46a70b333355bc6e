#pragma once
// A node peer of tools/<folder> (the official MCP SDK, oauth4webapi, ...)
// run to its end: its first line of output is its JSON report.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavro::test {

// Throws when node cannot run or prints no JSON line. A peer that drives a
// browser through many pages may be given longer than the usual three minutes.
nlohmann::json run_node_peer(std::string_view folder, std::string_view script, std::vector<std::string> args,
                             std::chrono::seconds timeout = std::chrono::seconds(180));

}  // namespace kavro::test
