#pragma once
// find_tools: the tools a caller can reach through use_tool, in the modules
// the call names (the connection's module by default). Each module is
// searched in its own audited step; the answers join into one compact JSON
// array of rows. A module's tools are the built-in tools use_tool runs there
// by name.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "audit/database_explanation.hpp"
#include "tools/catalogue_args.hpp"
#include "tools/in_process_calls.hpp"
#include "tools/service_context.hpp"

namespace kavro::catalogue {

// Most modules one call searches.
inline constexpr std::size_t kModuleCap = 32;
// The default and the largest limit.
inline constexpr std::uint64_t kLimitMax = 100000;
// Most characters a text query may have.
inline constexpr std::size_t kQueryMax = 500;
// The character budget of the reply when input schemas are asked for.
inline constexpr std::size_t kSchemaBudget = 8000;

// One tool as the catalogue shows it.
struct CatalogueTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

// "tool", or the refusal of a retired or unknown kind.
[[nodiscard]] std::expected<std::string, std::string> check_find_tools_kind(const tools::FindToolsArgs& args);

// The tools use_tool reaches in any module, by name, with their published
// input schemas less the `module` argument (use_tool supplies it).
[[nodiscard]] std::vector<CatalogueTool> builtin_catalogue();

// The rows of one module: every tool without a query; with one (trimmed,
// at most 500 characters, matched in ASCII lower case against the name, else
// the description) the matches, an exact name first, or the one miss row.
// Each row carries "module". Refuses a long query, then a limit outside
// 1..100000.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> list_module_tools(
    const std::vector<CatalogueTool>& tools, const tools::FindToolsArgs& args, const std::string& module);

// The rows within kSchemaBudget characters: rows that fit only without their
// input schemas lose them, rows that fit not even then are left out, and a
// "truncated" row says how many of each.
[[nodiscard]] std::vector<nlohmann::json> cap_catalogue_rows(std::vector<nlohmann::json> rows);

// The reply text, or the first failure: a name that does not resolve, a bad
// limit, a module's refused search.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> find_tools_body(const tools::ServiceContext& context,
                                                                       tools::FindToolsArgs args);

// The body with a failure that shows an unreachable database explained.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> find_tools_handler(const tools::ServiceContext& context,
                                                                          tools::FindToolsArgs args);

// find_tools on the in-process road (bot turns): its arguments record, then
// the handler above.
void insert_catalogue_routes(tools::InProcessTools& tools);

}  // namespace kavro::catalogue
