/*
 * Reads one file's conversion row with a grant check on each side of the query. The path is
 * validated first, then split into the three columns that identify the row, and the statement
 * applies its own visibility clause. Denials and query failures are reduced to fixed codes, so the
 * underlying error text does not reach the caller.
 */
#include "conversion/conversion_row.hpp"

#include "conversion/path_tail.hpp"
#include "repo/granted_read.hpp"
#include "repo/repo_path.hpp"

namespace kavro::conversion {
namespace {

// The body row's table permission holds the 'file' level; the visibility
// clause repeats it so the statement answers alike for every session.
constexpr std::string_view kRowQuery =
    "RETURN (SELECT <string>type::record('repo_node', record::id(id)) AS id, <string>created_at AS created_at,\n"
    "    dir, name, file_type, body, body_len, content_sha256, byte_size, "
    "conversion\n"
    "    FROM repo_node_body WHERE dir = $dir AND name = $name AND file_type = "
    "$file_type\n"
    "    AND ($auth.is_admin = true OR "
    "(fn::node_granted(dir,name,file_type,'file') AND "
    "fn::pack_tool_open(dir,name,file_type,properties))) LIMIT 1)[0] ?? NULL;";

}  // namespace

boost::asio::awaitable<std::expected<json::Value, std::string>> load_conversion_row(
    const request::RequestSession& session, std::string_view path) {
  // Comes before any query, so a malformed path gets its own error text and not a denial.
  if (auto checked = repo::checked_repo_file_path(path); !checked) co_return std::unexpected(checked.error().text());
  const std::string checked_path(path);
  auto before = co_await repo::check_read_grant(session, checked_path);
  if (!before) co_return std::unexpected(std::string(kFileReadDenied));

  const auto tail = check_path_tail(path);
  request::Bindings bindings;
  // The parts travel as bindings, so no character of a path can alter the statement.
  bindings.emplace_back("dir", json::Value::string(row_dir(tail)));
  bindings.emplace_back("name", json::Value::string(tail.name));
  bindings.emplace_back("file_type", json::Value::string(tail.file_type));
  auto row = co_await request::request_query(session, std::string(kRowQuery), bindings);
  if (!row) co_return std::unexpected(std::string(kConversionReadFailed));

  // A grant withdrawn while the query ran is caught here, and the row already fetched is dropped.
  // A null row passes through as a success.
  auto after = co_await repo::check_read_grant(session, checked_path);
  if (!after) co_return std::unexpected(std::string(kFileReadDenied));
  co_return std::move(*row);
}

}  // namespace kavro::conversion
