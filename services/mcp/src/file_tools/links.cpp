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

// The reads of one request. Each goes through an index or by id: a read
// that scans repo_node runs the table's permission on every note of the
// module.
constexpr std::string_view kAnchorRead =
    "SELECT VALUE id FROM repo_node WHERE dir = $dir AND name = $name AND file_type = $file_type LIMIT 1";
constexpr std::string_view kOutRead =
    "SELECT out, ordinal FROM repo_link WHERE `in` = $anchor ORDER BY ordinal LIMIT $take";
constexpr std::string_view kBackRead = "SELECT VALUE `in` FROM repo_link WHERE out = $anchor LIMIT $take";
constexpr std::string_view kRowsRead =
    "SELECT fn::grant_path(dir, name, file_type) AS path, name, dir, file_type, "
    "type::record('repo_node_body', record::id(id)).properties.summary AS summary FROM $ids WHERE id != NONE";

// One request: a page one row longer than the cap tells truncation without
// counting. `in` is a keyword and stays quoted. The anchor is looked up by
// folder, name and type, for each way the leaf may split into the two.
std::string links_block() {
  return fmt::format(R"(IF true {{
  LET $cap = $limit;
  LET $take = $cap + 1;
  LET $anchor = array::flatten($names.map(|$split| {{
    LET $name = $split.name; LET $file_type = $split.file_type;
    {0}
  }}))[0];
  IF $anchor = NONE {{
    RETURN {{ path: $path, outlinks: [], backlinks: [], outlinks_truncated: false, backlinks_truncated: false }};
  }};
  LET $out_page = ({1}).map(|$row| $row.out);
  LET $back_page = ({2});
  LET $out_n = array::len($out_page);
  LET $back_n = array::len($back_page);
  LET $ids = IF $out_n > $cap {{ array::slice($out_page, 0, $cap) }} ELSE {{ $out_page }};
  LET $outlinks = ({3});
  LET $ids = IF $back_n > $cap {{ array::slice($back_page, 0, $cap) }} ELSE {{ $back_page }};
  LET $backlinks = ({3});
  RETURN {{
    path: $path,
    outlinks: $outlinks,
    backlinks: $backlinks,
    outlinks_truncated: $out_n > $cap,
    backlinks_truncated: $back_n > $cap
  }};
}};)",
                     kAnchorRead, kOutRead, kBackRead, kRowsRead);
}

// The folder key of a module path and the (name, file_type) splits its leaf
// may stand for: the whole leaf without a type, and a type after each dot.
std::pair<std::string, json::Value> path_splits(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string dir(slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1));
  const auto leaf = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::vector<json::Value> splits;
  const auto split = [&](std::string_view name, std::string_view file_type) {
    splits.push_back(json::Value::object({{"name", json::Value::string(std::string(name))},
                                          {"file_type", json::Value::string(std::string(file_type))}}));
  };
  split(leaf, "");
  for (auto dot = leaf.find('.', 1); dot != std::string_view::npos; dot = leaf.find('.', dot + 1)) {
    split(leaf.substr(0, dot), leaf.substr(dot + 1));
  }
  return {dir, json::Value::array(std::move(splits))};
}

}  // namespace

std::vector<std::string> links_reads() {
  return {std::string(kAnchorRead), std::string(kOutRead), std::string(kBackRead), std::string(kRowsRead)};
}

json::Value links_reply(const std::vector<json::Value>& results) {
  for (auto it = results.rbegin(); it != results.rend(); ++it) {
    if (it->is_object()) return *it;
  }
  return json::Value();
}

boost::asio::awaitable<ToolText> links_body(tool_kit::LinksArgs args, const request::RequestSession& session) {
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
  auto [dir, names] = path_splits(path);
  request::Bindings bindings{{"path", json::Value::string(path)},
                             {"limit", number_value(limit)},
                             {"dir", json::Value::string(std::move(dir))},
                             {"names", std::move(names)}};
  auto results = co_await request::request_query_statements(session, links_block(), bindings);
  if (!results) co_return tool_error("links: " + results.error().text());
  co_return json::write_sorted(links_reply(*results));
}

}  // namespace kavro::file_tools
