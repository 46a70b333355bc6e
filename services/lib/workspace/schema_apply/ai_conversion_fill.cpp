/*
 * Reads the conversion limit declarations out of the schema sources, compares them with the live
 * ai_settings table and sends one transaction that defines the missing fields and fills the rows.
 * Parsing and text building are plain functions; only the last function talks to the database.
 * Data runs one way: source statements become declarations with their defaults, the live field
 * names decide which definitions go first, and both lists become the transaction text. Running it
 * again is harmless to stored values, because the update picks only rows where a filled field is
 * still NONE.
 */
#include "schema_apply/ai_conversion_fill.hpp"

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/detail/source_read.hpp"
#include "schema_guard/ddl_head.hpp"
#include "schema_guard/source_walk.hpp"
#include "schema_guard/surql_lexer.hpp"
#include "schema_source/detail/scan_text.hpp"
#include "text/utf8.hpp"

namespace kavro::schema_apply {
namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using error::LibError;

namespace {

// The order matters. The first three entries are the ones that get a default, picked by index
// further down; the fourth, the array's element field, is only defined. Missing fields are also
// defined in this order, so the array comes before its elements.
constexpr std::string_view kFields[] = {"conversion_max_input_bytes", "conversion_timeout_seconds",
                                        "conversion_excluded_path_prefixes", "conversion_excluded_path_prefixes.*"};
constexpr std::string_view kConversionLimits = "occupied ai_settings conversion limits";

LibError limits_failure(std::string_view detail) {
  return LibError::db(fmt::format("{}: {}", kConversionLimits, detail));
}

LibError limits_read_error(const stdfs::path& path, std::string_view error) {
  return LibError::db(fmt::format("{} could not read {}: {}", kConversionLimits, path.string(), error));
}

// The default of a declaring statement: the value after its DEFAULT clause
// keyword, found outside strings and comments.
std::expected<std::string, LibError> schema_default(std::string_view field, std::string_view statement) {
  // The keyword is searched in the blanked copy but the value is cut from the original at the same
  // offset, so blanking and lower-casing must both keep the length.
  const std::string blanked = text::ascii_lower(schema_guard::blank_strings_and_comments(statement));
  std::size_t from = 0;
  std::optional<std::size_t> at;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  while ((from = blanked.find("default", from)) != std::string::npos) {
    const bool before = from == 0 || !alnum(blanked[from - 1]);
    const bool after = from + 7 >= blanked.size() || !alnum(blanked[from + 7]);
    if (before && after) {
      at = from;
      break;
    }
    ++from;
  }
  if (!at) return std::unexpected(limits_failure(fmt::format("{} has no schema default", field)));
  const std::size_t p = schema_source::detail::skip_space(statement, *at + 7);
  const auto rest = statement.substr(p);
  // The value must stop at a space, a semicolon or the end of the text. `DEFAULT 600;` gives
  // "600", while `600s` or `600+1` is refused instead of being cut down to 600.
  const auto ends_value = [&](std::size_t i) {
    return i >= rest.size() || rest[i] == ';' || schema_source::detail::space_len_at(rest, i) > 0;
  };
  if (rest.starts_with("[]") && ends_value(2)) return std::string("[]");
  std::size_t n = 0;
  while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
  if (n == 0 || !ends_value(n)) return std::unexpected(limits_failure("schema default is not a bare integer or []"));
  return std::string(rest.substr(0, n));
}

// The "result" object of the answer's first statement.
asio::awaitable<std::expected<json::Value, LibError>> ai_live_info(const db::DbClient& client, std::string_view text) {
  return detail::live_info_object(client, text, kConversionLimits);
}

}  // namespace

std::expected<std::optional<AiConversionDeclarations>, LibError> read_ai_conversion_declarations(
    const stdfs::path& schema_dir) {
  std::error_code ec;
  // With the error code overload a path that cannot be examined does not throw; it counts as no
  // directory and so as nothing declared.
  if (!stdfs::is_directory(schema_dir, ec)) return std::nullopt;
  auto statements = detail::read_schema_statements(schema_dir);
  if (!statements) return std::unexpected(limits_read_error(statements.error().path, statements.error().message));
  AiConversionDeclarations out;
  const schema_guard::LetBindings lets;
  for (const auto& statement : *statements) {
    const auto head = schema_guard::parse_ddl_statement(statement, lets);
    if (!head || !head->parsed || head->verb != schema_guard::DdlVerb::kDefine || head->kind != "field" ||
        !head->overwrite || head->table != std::optional<std::string>("ai_settings")) {
      continue;
    }
    for (auto field : kFields) {
      if (head->name != field) continue;
      // `emplace` keeps the first entry and reports the second, so a repeated declaration halts
      // instead of one of the two winning by file order. The semicolon is added because the text
      // later goes into the transaction as it stands.
      if (!out.statements.emplace(std::string(field), statement + ";").second) {
        return std::unexpected(limits_failure(fmt::format("{} is declared more than once", field)));
      }
    }
  }
  // Stops before the element field, which therefore needs no DEFAULT clause and, declared alone,
  // leaves the fills empty.
  for (std::size_t i = 0; i < 3; ++i) {
    const auto found = out.statements.find(std::string(kFields[i]));
    if (found == out.statements.end()) continue;
    auto value = schema_default(kFields[i], found->second);
    if (!value) return std::unexpected(value.error());
    out.fills.push_back({std::string(kFields[i]), std::move(*value)});
  }
  if (out.fills.empty()) return std::nullopt;
  return out;
}

bool live_field_listed(const std::set<std::string>& live, std::string_view field) {
  if (live.contains(std::string(field))) return true;
  if (!field.ends_with(".*")) return false;
  std::string starred(field);
  // `conversion_excluded_path_prefixes.*` is looked up a second time as
  // `conversion_excluded_path_prefixes[*]`. The loop ends because the inserted text holds no ".*"
  // to be found again.
  for (std::size_t at = 0; (at = starred.find(".*", at)) != std::string::npos;) starred.replace(at, 2, "[*]");
  return live.contains(starred);
}

std::string ai_fill_transaction(const std::vector<std::string>& define_first,
                                const std::vector<ConversionDefault>& fills) {
  std::string out = "BEGIN TRANSACTION;\n";
  for (const auto& s : define_first) out += s + "\n";
  out += "UPDATE ai_settings SET ";
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{0} = {0} ?? {1}", fills[i].field, fills[i].value);
  }
  out += " WHERE ";
  for (std::size_t i = 0; i < fills.size(); ++i) {
    if (i > 0) out += " OR ";
    out += fills[i].field + " = NONE";
  }
  out += ";\nCOMMIT TRANSACTION;\n";
  return out;
}

asio::awaitable<std::expected<void, LibError>> fill_ai_conversion_limits(const db::DbClient& client,
                                                                         const stdfs::path& schema_dir) {
  auto declared = read_ai_conversion_declarations(schema_dir);
  if (!declared) co_return std::unexpected(declared.error());
  if (!*declared) co_return std::expected<void, LibError>{};
  const auto& decl = **declared;

  auto db_probe = ai_live_info(client, "INFO FOR DB;");
  auto db_info = co_await std::move(db_probe);
  if (!db_info) co_return std::unexpected(db_info.error());
  const json::Value* tables = db_info->find("tables");
  if (tables == nullptr || !tables->is_object())
    co_return std::unexpected(limits_failure("live database info has no tables"));
  // A database without the table has no rows to fill, so this ends in success before the table
  // itself is asked about.
  if (tables->find("ai_settings") == nullptr) co_return std::expected<void, LibError>{};

  auto table_probe = ai_live_info(client, "INFO FOR TABLE ai_settings;");
  auto table_info = co_await std::move(table_probe);
  if (!table_info) co_return std::unexpected(table_info.error());
  const json::Value* fields = table_info->find("fields");
  if (fields == nullptr || !fields->is_object())
    co_return std::unexpected(limits_failure("live ai_settings info has no fields"));
  std::set<std::string> live;
  for (const auto& m : fields->members()) live.insert(m.name);

  std::vector<std::string> define_first;
  // Only fields the live table lacks are defined here; a definition already present is left alone
  // by this step. When none is missing the transaction holds just the update.
  for (auto field : kFields) {
    const auto s = decl.statements.find(std::string(field));
    if (s != decl.statements.end() && !live_field_listed(live, field)) define_first.push_back(s->second);
  }
  const std::string transaction = ai_fill_transaction(define_first, decl.fills);
  auto fill = db::run_schema_sql_checked(client, transaction);
  auto done = co_await std::move(fill);
  if (!done) {
    co_return std::unexpected(LibError::db(
        fmt::format("{} were not filled before the required-field fence: {}", kConversionLimits, done.error().text())));
  }
  co_return std::expected<void, LibError>{};
}

}  // namespace kavro::schema_apply
