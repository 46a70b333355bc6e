#include "file_tools/links.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "file_tools/tool_text.hpp"
#include "json/writer.hpp"
#include "limit_settings/session_settings.hpp"
#include "text/utf8.hpp"

namespace kavro::file_tools {
namespace {

// One request: a page one row longer than the cap tells truncation without
// counting. `in` is a keyword and stays quoted.
constexpr std::string_view kLinksBlock = R"(IF true {
  LET $cap = $limit;
  LET $take = $cap + 1;
  LET $anchor = (SELECT VALUE id FROM repo_node WHERE fn::grant_path(dir, name, file_type) = $path LIMIT 1)[0];
  IF $anchor = NONE {
    RETURN { path: $path, outlinks: [], backlinks: [], outlinks_truncated: false, backlinks_truncated: false };
  };
  LET $out_page = (SELECT out, ordinal FROM repo_link WHERE `in` = $anchor ORDER BY ordinal LIMIT $take).map(|$row| $row.out);
  LET $back_page = (SELECT VALUE `in` FROM repo_link WHERE out = $anchor LIMIT $take);
  LET $out_n = array::len($out_page);
  LET $back_n = array::len($back_page);
  LET $out_ids = IF $out_n > $cap { array::slice($out_page, 0, $cap) } ELSE { $out_page };
  LET $back_ids = IF $back_n > $cap { array::slice($back_page, 0, $cap) } ELSE { $back_page };
  RETURN {
    path: $path,
    outlinks: (SELECT fn::grant_path(dir, name, file_type) AS path, name, dir, file_type, type::record('repo_node_body', record::id(id)).properties.summary AS summary FROM repo_node WHERE id INSIDE $out_ids),
    backlinks: (SELECT fn::grant_path(dir, name, file_type) AS path, name, dir, file_type, type::record('repo_node_body', record::id(id)).properties.summary AS summary FROM repo_node WHERE id INSIDE $back_ids),
    outlinks_truncated: $out_n > $cap,
    backlinks_truncated: $back_n > $cap
  };
};)";

}  // namespace

json::Value links_reply(const std::vector<json::Value>& results) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->is_object()) return *it;
  }
  return json::Value();
}

boost::asio::awaitable<ToolText> links_body(tools::LinksArgs args, const session::RequestSession& session) {
  const std::string path(text::trim_unicode(args.path));
  if (path.empty()) co_return tool_error("links: path is required");
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) {
    co_return tool_error("links: path must be a canonical module-relative file path");
  }
  auto limits = co_await limit_settings::load_files_settings(session);
  if (!limits) co_return tool_error(std::move(limits.error()));
  const std::uint64_t limit = args.limit.value_or(limits->search_results_max);
  if (limit == 0 || limit > limits->search_results_max) {
    co_return tool_error(
        fmt::format("links: limit must be between 1 and {}. Raise Settings → Files → Search or pass a smaller limit.",
                    limits->search_results_max));
  }
  session::Bindings bindings{{"path", json::Value::string(path)}, {"limit", number_value(limit)}};
  auto results = co_await session::request_query_statements(session, std::string(kLinksBlock), bindings);
  if (!results) co_return tool_error("links: " + results.error().text());
  co_return json::write_sorted(links_reply(*results));
}

}  // namespace kavro::file_tools
