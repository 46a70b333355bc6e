/*
 * Reads schema sources from disk and schema information from the live database, and hands failures
 * back as values. On the disk side a tree is walked into a list of files, which are sorted, read
 * as checked UTF-8 and split into statements; one failure ends the read without a partial list. On
 * the database side each step builds on the one before: the first statement's result, that result
 * as an object, and the database information only if it holds the named tables and functions.
 */
#include "schema_apply/detail/source_read.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "db/schema.hpp"
#include "error/lib_error.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply::detail {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;

std::expected<std::string, std::string> read_utf8_file(const stdfs::path& path) {
  std::error_code ec;
  // On Linux fopen can open a directory for reading and fail only at the first read, so a
  // directory is told apart here. If the test itself fails it counts as no directory, and fopen
  // below reports the error.
  if (stdfs::is_directory(path, ec)) return std::unexpected(std::string(std::strerror(EISDIR)));
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // fread gives 0 at the end of the file and on an error alike. The stream must be asked which it
  // was before fclose, after which it may not be used.
  const bool bad = std::ferror(f) != 0;
  std::fclose(f);
  if (bad) return std::unexpected(std::string(std::strerror(EIO)));
  if (!text::is_valid_utf8(text)) return std::unexpected(std::string(error::kInvalidUtf8Stream));
  return text;
}

std::expected<void, TreeReadError> collect_surql_tree(const stdfs::path& dir, std::vector<stdfs::path>& out) {
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(TreeReadError{dir, ec.message()});
  for (stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(TreeReadError{dir, ec.message()});
    // The status is that of the entry itself, not of a link's target. A link to a folder is
    // therefore not entered, and a link back to a parent cannot make the recursion endless.
    const auto st = stdfs::symlink_status(it->path(), ec);
    if (ec) return std::unexpected(TreeReadError{it->path(), ec.message()});
    if (st.type() == stdfs::file_type::directory) {
      if (auto ok = collect_surql_tree(it->path(), out); !ok) return ok;
    } else if (st.type() != stdfs::file_type::symlink && schema_guard::has_surql_extension(it->path())) {
      out.push_back(it->path());
    }
  }
  // A failed increment can leave the iterator equal to the end one, which stops the loop before
  // the check inside it runs. Without this test a listing that broke off would pass as complete.
  if (ec) return std::unexpected(TreeReadError{dir, ec.message()});
  return {};
}

std::expected<std::vector<std::string>, TreeReadError> read_schema_statements(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  if (auto ok = collect_surql_tree(dir, files); !ok) return std::unexpected(ok.error());
  // A directory is listed in no set order, so without the sort the order of the statements could
  // differ between machines.
  schema_guard::sort_path_order(files);
  std::vector<std::string> out;
  for (const auto& file : files) {
    auto text = read_utf8_file(file);
    if (!text) return std::unexpected(TreeReadError{file, text.error()});
    // Comments go before the split, so a semicolon inside a comment cannot end a statement.
    auto statements = schema_guard::split_ddl_statements(schema_guard::strip_surql_comments_spaced(*text));
    out.insert(out.end(), std::make_move_iterator(statements.begin()), std::make_move_iterator(statements.end()));
  }
  return out;
}

asio::awaitable<std::expected<json::Value, ProbeFailure>> first_statement_result(const db::DbClient& client,
                                                                                 std::string_view text) {
  auto probe = db::run_schema_probe_sql(client, text);
  auto answer = co_await std::move(probe);
  if (!answer) co_return std::unexpected(ProbeFailure{answer.error().text()});
  if (!answer->is_array() || answer->items().empty()) co_return std::unexpected(ProbeFailure{});
  // Later statements count too, although only the first result is returned: an answer whose second
  // statement failed gives a ProbeFailure without request_error.
  for (const auto& e : answer->items()) {
    const json::Value* status = e.is_object() ? e.find("status") : nullptr;
    if (status == nullptr || !status->is_string() || status->as_string() != "OK")
      co_return std::unexpected(ProbeFailure{});
  }
  // The loop found a status in the first item, so that item is known to be an object here.
  const json::Value* result = answer->items().front().find("result");
  if (result == nullptr) co_return std::unexpected(ProbeFailure{});
  co_return *result;
}

asio::awaitable<std::expected<json::Value, error::LibError>> live_info_object(const db::DbClient& client,
                                                                              std::string_view text,
                                                                              std::string_view prefix) {
  auto probe = first_statement_result(client, text);
  auto result = co_await std::move(probe);
  if (!result && result.error().request_error) {
    co_return std::unexpected(
        error::LibError::db(std::string(prefix) + ": live schema info failed: " + *result.error().request_error));
  }
  if (!result || !result->is_object()) {
    co_return std::unexpected(error::LibError::db(std::string(prefix) + ": live schema info failed"));
  }
  co_return std::move(*result);
}

bool info_lists_function(const json::Value& functions, std::string_view name) {
  for (const auto& m : functions.members()) {
    // A key such as "fn::f($a)" is cut to "fn::f" and matches the name "f". A key without a
    // parenthesis stays whole, because npos as a length means up to the end.
    const auto cut = std::string_view(m.name).substr(0, m.name.find('('));
    if (cut == name || cut == "fn::" + std::string(name)) return true;
  }
  return false;
}

asio::awaitable<std::expected<std::optional<json::Value>, error::LibError>> live_info_holding(
    const db::DbClient& client, std::string_view prefix, std::vector<std::string_view> tables,
    std::vector<std::string_view> functions) {
  using Held = std::optional<json::Value>;
  auto probe = live_info_object(client, "INFO FOR DB;", prefix);
  auto info = co_await std::move(probe);
  if (!info) co_return std::unexpected(info.error());
  const json::Value* listed_tables = info->find("tables");
  const json::Value* listed_functions = info->find("functions");
  if (listed_tables == nullptr || !listed_tables->is_object() || listed_functions == nullptr ||
      !listed_functions->is_object()) {
    co_return std::unexpected(error::LibError::db(std::string(prefix) + ": live database info has no tables"));
  }
  for (const auto table : tables) {
    if (listed_tables->find(table) == nullptr) co_return Held{};
  }
  for (const auto function : functions) {
    if (!info_lists_function(*listed_functions, function)) co_return Held{};
  }
  co_return Held{std::move(*info)};
}

}  // namespace kavro::schema_apply::detail
