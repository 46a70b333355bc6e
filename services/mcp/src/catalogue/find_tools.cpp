#include "catalogue/find_tools.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "audit/audited_call.hpp"
#include "audit/tool_admission.hpp"
#include "text/ascii.hpp"
#include "text/utf8.hpp"
#include "tools/builtin_dispatch.hpp"
#include "tools/module_lists.hpp"
#include "tools/record_parse.hpp"
#include "tools/tool_record.hpp"

namespace kavro::catalogue {
namespace {

namespace asio = boost::asio;
using njson = nlohmann::json;

constexpr std::string_view kMissDetail = "No tool matched. List them with find_tools and no query.";
constexpr std::string_view kRefused = "module admission failed for this request";

std::string first_nonblank_line(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text::trim_unicode(text.substr(0, end));
    if (!line.empty()) return std::string(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// The published schema without `module`: use_tool names the module itself.
njson without_module(njson schema) {
  auto properties = schema.find("properties");
  if (properties != schema.end() && properties->is_object()) properties->erase("module");
  auto required = schema.find("required");
  if (required != schema.end() && required->is_array()) {
    njson kept = njson::array();
    for (auto& name : *required) {
      if (name != "module") kept.push_back(std::move(name));
    }
    *required = std::move(kept);
  }
  return schema;
}

njson tool_result_entry(const CatalogueTool& tool, bool include_schema, bool include_detail) {
  njson entry{{"kind", "tool"}, {"name", tool.name}, {"description", first_nonblank_line(tool.description)}};
  if (include_detail) entry["detail"] = tool.description;
  if (include_schema) entry["input_schema"] = tool.input_schema;
  return entry;
}

// The call's arguments as each module's audit row records them, absent
// values as null.
njson audit_inputs_of(const tools::FindToolsArgs& args) {
  auto opt = [](const auto& v) { return v ? njson(*v) : njson(nullptr); };
  return njson{{"query", opt(args.query)},
               {"limit", opt(args.limit)},
               {"include_schema", opt(args.include_schema)},
               {"include_detail", opt(args.include_detail)},
               {"kind", opt(args.kind)},
               {"module", opt(args.module)},
               {"modules", opt(args.modules)},
               {"cascade", opt(args.cascade)}};
}

std::size_t char_count(const std::vector<njson>& rows) { return text::code_point_count(njson(rows).dump()); }

bool has_kind(const std::vector<njson>& rows, std::string_view a, std::string_view b) {
  return std::any_of(rows.begin(), rows.end(), [&](const njson& row) {
    const auto kind = row.find("kind");
    return kind != row.end() && kind->is_string() && (*kind == a || *kind == b);
  });
}

// One module's search, run inside its audited step.
asio::awaitable<std::expected<njson, std::string>> search_module_tools(const std::vector<CatalogueTool>* tools,
                                                                       const tools::FindToolsArgs* args,
                                                                       std::string module) {
  auto kind = check_find_tools_kind(*args);
  if (!kind) co_return std::unexpected(std::move(kind.error()));
  auto rows = list_module_tools(*tools, *args, module);
  if (!rows) co_return std::unexpected(std::move(rows.error()));
  co_return njson(std::move(*rows));
}

}  // namespace

std::expected<std::string, std::string> check_find_tools_kind(const tools::FindToolsArgs& args) {
  if (!args.kind) return std::string("tool");
  const auto kind = text::trim_unicode(*args.kind);
  if (kind.empty() || kind == "tool") return std::string("tool");
  if (kind == "technique") {
    return std::unexpected(std::string(
        "find_tools: kind=technique is retired. Read the current instructions under system/cortex. Omit kind, or "
        "pass kind=tool, to discover tools."));
  }
  return std::unexpected(std::string(
      "find_tools: kind must be tool. kind=technique is retired; read the current instructions under "
      "system/cortex."));
}

std::vector<CatalogueTool> builtin_catalogue() {
  std::vector<CatalogueTool> out;
  for (const auto& record : tools::builtin_tool_records()) {
    if (!tools::reachable_builtin(record.name)) continue;
    out.push_back(CatalogueTool{std::string(record.name), std::string(record.description.value_or("")),
                                without_module(*record.input_schema)});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

std::expected<std::vector<njson>, std::string> list_module_tools(const std::vector<CatalogueTool>& tools,
                                                                 const tools::FindToolsArgs& args,
                                                                 const std::string& module) {
  const auto trimmed = args.query ? text::trim_unicode(*args.query) : std::string_view();
  if (text::code_point_count(trimmed) > kQueryMax) {
    return std::unexpected(fmt::format("find_tools: query must be at most {} characters", kQueryMax));
  }
  const std::string query = text::ascii_lower(trimmed);
  const auto limit = args.limit.value_or(kLimitMax);
  if (limit < 1 || limit > kLimitMax) {
    return std::unexpected(fmt::format("find_tools: limit must be between 1 and {}", kLimitMax));
  }
  const bool schema = args.include_schema.value_or(false);
  const bool detail = args.include_detail.value_or(false);

  std::vector<njson> exact;
  std::vector<njson> rest;
  for (const auto& tool : tools) {
    const auto name = text::ascii_lower(tool.name);
    if (!query.empty() && name.find(query) == std::string::npos &&
        text::ascii_lower(tool.description).find(query) == std::string::npos) {
      continue;
    }
    (name == query ? exact : rest).push_back(tool_result_entry(tool, schema, detail));
  }
  std::vector<njson> rows = std::move(exact);
  rows.insert(rows.end(), std::make_move_iterator(rest.begin()), std::make_move_iterator(rest.end()));
  if (rows.size() > limit) rows.resize(limit);
  if (!query.empty() && rows.empty())
    rows.push_back(njson{{"kind", "miss"}, {"query", query}, {"detail", kMissDetail}});
  for (auto& row : rows) row["module"] = module;
  return rows;
}

std::vector<njson> cap_catalogue_rows(std::vector<njson> rows) {
  if (char_count(rows) <= kSchemaBudget) return rows;
  std::vector<njson> kept;
  std::size_t stripped = 0;
  std::size_t left_out = 0;
  for (auto& row : rows) {
    kept.push_back(row);
    if (char_count(kept) <= kSchemaBudget) continue;
    kept.back().erase("input_schema");
    if (char_count(kept) <= kSchemaBudget) {
      ++stripped;
      continue;
    }
    kept.pop_back();
    ++left_out;
  }
  if (stripped + left_out > 0) {
    kept.push_back(
        njson{{"kind", "truncated"},
              {"detail", fmt::format("{} schemas omitted and {} rows left out so this answer stays within {} "
                                     "characters. Request include_schema for one name, or lower limit.",
                                     stripped, left_out, kSchemaBudget)}});
    if (char_count(kept) > kSchemaBudget) kept.pop_back();
  }
  return kept;
}

asio::awaitable<audit::ToolResult> find_tools_body(const tools::ServiceContext& context, tools::FindToolsArgs args) {
  auto names = tools::requested_module_names(args.module, args.modules);
  if (names.empty()) names.push_back(audit::default_module(*context.caller));
  std::vector<std::string> modules;
  for (const auto& name : names) {
    auto resolving = audit::resolve_call_target(context, name);
    auto target = co_await std::move(resolving);
    if (!target) co_return std::unexpected(std::move(target.error()));
    auto id = target->module.text();
    if (std::find(modules.begin(), modules.end(), id) == modules.end()) modules.push_back(std::move(id));
  }
  const auto limit = args.limit.value_or(kLimitMax);
  if (limit < 1 || limit > kLimitMax) {
    co_return std::unexpected(fmt::format("find_tools: limit must be between 1 and {}", kLimitMax));
  }

  // Each module's search is awaited in turn; the answers are looked at in
  // module order once all have ended, so the first failing module decides.
  const njson inputs = audit::audit_inputs(audit_inputs_of(args));
  const auto catalogue = builtin_catalogue();
  std::vector<std::expected<njson, std::string>> answers;
  for (const auto& module : modules) {
    audit::CatalogueSearch search = [&catalogue, &args, module](session::RequestSession&) {
      return search_module_tools(&catalogue, &args, module);
    };
    // The search takes the context by reference and starts only when
    // awaited: the copy must outlive the await.
    const tools::ServiceContext copy = tools::clone_service_context(context);
    auto searching = audit::find_tools_audited_search(copy, module, inputs, std::move(search));
    answers.push_back(co_await std::move(searching));
  }

  std::vector<njson> rows;
  for (auto& answer : answers) {
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    if (rows.size() >= limit) continue;
    if (answer->is_array()) {
      for (auto& row : *answer) rows.push_back(std::move(row));
    }
  }
  if (rows.size() > limit) rows.resize(limit);
  if (args.include_schema.value_or(false)) rows = cap_catalogue_rows(std::move(rows));

  const auto query = args.query ? text::trim_unicode(*args.query) : std::string_view();
  if (!query.empty() && !has_kind(rows, "tool", "miss")) {
    rows.insert(rows.begin(), njson{{"kind", "miss"}, {"query", std::string(query)}, {"detail", kMissDetail}});
  }
  try {
    co_return njson(std::move(rows)).dump();
  } catch (const njson::exception&) {
    co_return std::unexpected(std::string(kRefused));
  }
}

asio::awaitable<audit::ToolResult> find_tools_handler(const tools::ServiceContext& context, tools::FindToolsArgs args) {
  auto body = find_tools_body(context, std::move(args));
  auto result = co_await std::move(body);
  co_return audit::explain_database_error(std::move(result), context.request_scope);
}

namespace {

// The boxed call owns its context copy.
tools::BoxedCall find_tools_call(tools::ServiceContext context, tools::FindToolsArgs args) {
  auto handler = find_tools_handler(context, std::move(args));
  auto result = co_await std::move(handler);
  co_return result;
}

}  // namespace

void insert_catalogue_routes(tools::InProcessTools& tools) {
  tools.insert(tools::in_process_route<tools::FindToolsArgs>(
      "find_tools", &tools::parse_record<tools::FindToolsArgs, &tools::deserialize_find_tools_args>,
      &find_tools_call));
}

}  // namespace kavro::catalogue
