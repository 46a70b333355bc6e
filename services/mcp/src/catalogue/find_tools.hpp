#pragma once
// find_tools: the tools the modules a call names (the connection's module by
// default, with `cascade` also their enterable descendants) declare under
// their tools folders. Each module is searched in its own audited step, a
// few at once; with a query a module bound to an embedding service ranks its
// tools by similarity, any other lists them by substring, as does a module
// whose embedding fails (with a "notice" row saying why). The answers join
// into one compact JSON array of rows.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "ai/provider/embedding_space.hpp"
#include "audit/database_explanation.hpp"
#include "audit/in_process_route.hpp"
#include "dispatch/module_declarations.hpp"
#include "request/request_session.hpp"
#include "tool_kit/builtin_schemas.hpp"
#include "tool_kit/catalogue_args.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::catalogue {

// Most modules one call searches.
inline constexpr std::size_t kModuleCap = 32;
// Most module searches one call runs at once: each may hold one of the
// process's AI request slots.
inline constexpr std::size_t kSearchFanOut = 4;
// The default and the largest limit.
inline constexpr std::uint64_t kLimitMax = 100000;
// Most characters a text query may have.
inline constexpr std::size_t kQueryMax = 500;
// The character budget of the reply when input schemas are asked for.
inline constexpr std::size_t kSchemaBudget = 8000;

// A stored embedding of this length serves as a tool's vector; any other
// tool is embedded when searched.
inline constexpr std::uint64_t kStoredEmbeddingLen = 768;

// One tool as the catalogue shows it.
struct CatalogueTool {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

// One module's search without a query, or without a usable embedding
// service: its rows (limited, tagged with "module") and problem entries.
struct ModuleListing {
  std::vector<nlohmann::json> entries;
  std::vector<nlohmann::json> problems;
};

// One module's search to be ranked: an untagged entry and a vector per tool
// in catalogue order, the query's vector and the space it was embedded in.
struct ModuleRanking {
  std::vector<nlohmann::json> entries;
  std::vector<ai::provider::EmbeddingVector> vectors;
  ai::provider::EmbeddingVector query_vector;
  ai::provider::EmbeddingSpace space;
  std::string query;
  std::string module;
  std::vector<nlohmann::json> problems;
};

using ModuleSearchResult = std::variant<ModuleListing, ModuleRanking>;

// "tool", or the refusal of a retired or unknown kind.
[[nodiscard]] std::expected<std::string, std::string> check_find_tools_kind(const tool_kit::FindToolsArgs& args);

// The searchable form of the declarations whose input schema is an object,
// in catalogue order.
[[nodiscard]] std::vector<CatalogueTool> declared_tool_records(
    const std::vector<dispatch::ToolDeclaration>& declarations);

// An array of numbers as a vector (an empty array: an empty vector);
// nothing for anything else.
[[nodiscard]] std::optional<ai::provider::EmbeddingVector> embedding_from_json(const nlohmann::json& value);

// The read of the stored vectors of the module's tool files the caller may
// read, by folder and name.
[[nodiscard]] std::string stored_vectors_statement();

// At most `limit` entries of one module by descending cosine similarity, an
// exact name first; each with "score" and "module". Tools whose vector has
// another length or no norm are left out.
[[nodiscard]] std::vector<nlohmann::json> rank_module_tools(const ModuleRanking& ranking, std::uint64_t limit);

// The modules' results in module order joined into at most `limit` entries
// (ranked across modules when all share one embedding space), then every
// problem entry.
[[nodiscard]] std::vector<nlohmann::json> merge_module_results(const std::vector<ModuleSearchResult>& results,
                                                               std::uint64_t limit);

// The search of one admitted module.
[[nodiscard]] boost::asio::awaitable<std::expected<ModuleSearchResult, audit::ToolError>> search_module_tools(
    const tool_kit::ServiceState& service, const request::RequestSession& session, const tool_kit::FindToolsArgs& args,
    std::string module, std::string principal);

// The breadth-first order of a cascade: the named modules, then each taken
// module's children from `children`, each id once, at most `cap`.
[[nodiscard]] std::vector<std::string> catalogue_module_order(
    const std::vector<std::string>& named,
    const std::vector<std::pair<std::string, std::vector<std::string>>>& children, std::size_t cap);

// The modules a cascade searches: the named ones (each checked before any
// is entered), then the enabled descendants the caller can enter, at most
// 32. Accounts the named entries created go again when a later named entry
// fails.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> cascade_module_list(
    const tool_kit::ServiceContext& context, std::vector<std::string> named);

// The rows of one module: every tool without a query; with one (trimmed,
// at most 500 characters, matched in ASCII lower case against the name, else
// the description) the matches, an exact name first, or the one miss row.
// Each row carries "module". Refuses a long query, then a limit outside
// 1..100000.
[[nodiscard]] std::expected<std::vector<nlohmann::json>, std::string> list_module_tools(
    const std::vector<CatalogueTool>& tools, const tool_kit::FindToolsArgs& args, const std::string& module);

// The rows within kSchemaBudget characters: rows that fit only without their
// input schemas lose them, rows that fit not even then are left out, and a
// "truncated" row, for which the budget keeps room, ends the list and says
// how many of each.
[[nodiscard]] std::vector<nlohmann::json> cap_catalogue_rows(std::vector<nlohmann::json> rows);

// The reply text, or the first failure: a name that does not resolve, a bad
// limit, a module's refused search.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> find_tools_body(const tool_kit::ServiceContext& context,
                                                                        tool_kit::FindToolsArgs args);

// The body with a failure that shows an unreachable database explained.
[[nodiscard]] boost::asio::awaitable<audit::ToolResult> find_tools_handler(const tool_kit::ServiceContext& context,
                                                                           tool_kit::FindToolsArgs args);

// find_tools on the in-process road (bot turns): its arguments record, then
// the handler above.
void insert_catalogue_routes(audit::InProcessTools& tools);

}  // namespace kavro::catalogue
