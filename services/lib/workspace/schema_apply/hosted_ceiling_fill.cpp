/*
 * Works in two phases: everything up to the last database call in fill_hosted_ceilings reads, and
 * that last call sends one transaction. The schema directory gives the statements to install, the
 * live database shows which definitions and rows are in place, and the two together decide whether
 * a fill is needed. Because the overrides are checked before the write, a failure in any earlier
 * step leaves the database as it was. The helpers keep no state between calls; ShippedCeilings
 * carries the statement texts from the reader to the transaction builder.
 */
#include "schema_apply/hosted_ceiling_fill.hpp"

#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "db/schema.hpp"
#include "schema_apply/detail/source_read.hpp"
#include "schema_guard/admin_override.hpp"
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

// Opening words of the failure texts built here, also handed to detail::live_info_object. The
// hosted_objects failures in read_shipped_ceilings spell out their own opening instead.
constexpr std::string_view kSlots = "occupied git_settings hosted_slots";

LibError slots_failure(std::string_view detail) { return LibError::db(fmt::format("{}: {}", kSlots, detail)); }
LibError slots_read_error(const stdfs::path& path, std::string_view error) {
  return LibError::db(fmt::format("{} could not read {}: {}", kSlots, path.string(), error));
}

// Ties the opening of a statement to the ShippedCeilings member that receives it, so one loop can
// fill all six.
struct Prefix {
  std::string_view text;
  std::string ShippedCeilings::*slot;
};
// Matching is by exact text, so case, spacing and the OVERWRITE word all count. No entry is the
// beginning of another, so a statement lands in one member at most.
const Prefix kPrefixes[] = {
    {"DEFINE FUNCTION OVERWRITE fn::hosted_slot_ceiling", &ShippedCeilings::slot_function},
    {"DEFINE PARAM OVERWRITE $hosted_slot_ceiling", &ShippedCeilings::slot_param},
    {"DEFINE FIELD OVERWRITE hosted_slots ON git_settings", &ShippedCeilings::slot_field},
    {"DEFINE FUNCTION OVERWRITE fn::hosted_object_ceiling", &ShippedCeilings::object_function},
    {"DEFINE PARAM OVERWRITE $hosted_object_ceiling", &ShippedCeilings::object_param},
    {"DEFINE FIELD OVERWRITE hosted_objects ON git_settings", &ShippedCeilings::object_field},
};

// The digits after the first RETURN: (value, rest after the digits), or none.
std::optional<std::pair<std::int64_t, std::string_view>> returned_integer(std::string_view statement) {
  // The search is case-sensitive. For "{ RETURN 25; }" the result is 25 with "; }" as the rest,
  // which lets a caller judge what follows the number.
  const auto at = statement.find("RETURN");
  if (at == std::string_view::npos) return std::nullopt;
  auto piece = statement.substr(at + 6);
  // Ends the piece at a second RETURN, so digits belonging to a later one are never taken for the
  // first.
  const auto next = piece.find("RETURN");
  if (next != std::string_view::npos) piece = piece.substr(0, next);
  const std::size_t p = schema_source::detail::skip_space(piece, 0);
  std::size_t e = p;
  std::int64_t value = 0;
  while (e < piece.size() && piece[e] >= '0' && piece[e] <= '9') {
    const int d = piece[e] - '0';
    // Tests before multiplying, since signed overflow is undefined. With value 922337203685477580
    // a next digit of 7 gives exactly the int64 maximum and passes, while 8 lowers the limit to
    // 922337203685477579 and yields none.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
    ++e;
  }
  // No digit directly after the spaces means no integer; a minus sign, a parameter or a call ends
  // up here too.
  if (e == p) return std::nullopt;
  return std::make_pair(value, piece.substr(e));
}

asio::awaitable<std::expected<json::Value, LibError>> git_live_info(const db::DbClient& client, std::string_view text) {
  return detail::live_info_object(client, text, kSlots);
}

// Tells three outcomes apart: an error when the live info cannot be read or has the wrong shape,
// an empty optional when the table lacks the field, and otherwise the definition text.
asio::awaitable<std::expected<std::optional<std::string>, LibError>> live_git_settings_field(const db::DbClient& client,
                                                                                             std::string_view field) {
  // An asio awaitable starts running when it is awaited and cannot be copied, hence the std::move.
  // Views and references passed to it must stay alive until then.
  auto probe = git_live_info(client, "INFO FOR TABLE git_settings;");
  auto info = co_await std::move(probe);
  if (!info) co_return std::unexpected(info.error());
  const json::Value* fields = info->find("fields");
  if (fields == nullptr || !fields->is_object())
    co_return std::unexpected(slots_failure("live git_settings info has no fields"));
  const json::Value* def = fields->find(field);
  if (def == nullptr) co_return std::optional<std::string>{};
  if (!def->is_string())
    co_return std::unexpected(slots_failure(fmt::format("live {} definition is not a string", field)));
  co_return std::optional<std::string>(def->as_string());
}

asio::awaitable<std::expected<bool, LibError>> live_function_declared(const db::DbClient& client,
                                                                      std::string_view name) {
  auto probe = git_live_info(client, "INFO FOR DB;");
  auto info = co_await std::move(probe);
  if (!info) co_return std::unexpected(info.error());
  const json::Value* functions = info->find("functions");
  // A missing or null "functions" entry counts as nothing declared, while any other non-object is
  // an error.
  if (functions == nullptr || functions->is_null()) co_return false;
  if (!functions->is_object()) co_return std::unexpected(slots_failure("live database info has no functions"));
  for (const auto& m : functions->members()) {
    // Drops a parameter list from the key, so "fn::hosted_slot_ceiling()" compares as
    // "fn::hosted_slot_ceiling". Without a parenthesis find gives npos and substr keeps the whole
    // name. The name matches with or without "fn::".
    const auto cut = std::string_view(m.name).substr(0, m.name.find('('));
    if (cut == name || cut == "fn::" + std::string(name)) co_return true;
  }
  co_return false;
}

// The first result of a read-only statement, or the failure texts of `what`.
asio::awaitable<std::expected<json::Value, LibError>> first_result(const db::DbClient& client, std::string_view text,
                                                                   std::string_view what) {
  auto probe = detail::first_statement_result(client, text);
  auto result = co_await std::move(probe);
  // When the error carries a request text it is appended to `what`; otherwise `what` stands alone.
  if (!result && result.error().request_error) {
    co_return std::unexpected(slots_failure(fmt::format("{}: {}", what, *result.error().request_error)));
  }
  if (!result) co_return std::unexpected(slots_failure(what));
  co_return std::move(*result);
}

asio::awaitable<std::expected<std::int64_t, LibError>> count_rows_outside_ceiling(const db::DbClient& client,
                                                                                  std::string_view text) {
  auto read = first_result(client, text, "could not count rows outside the ceiling");
  auto result = co_await std::move(read);
  if (!result) co_return std::unexpected(result.error());
  co_return integer_from_result(*result);
}

}  // namespace

std::expected<std::int64_t, LibError> integer_from_result(const json::Value& result) {
  const auto bad = [] { return std::unexpected(slots_failure("could not count rows outside the ceiling")); };
  if (result.is_number()) {
    // An unsigned number that does not convert to int64 is reported as the int64 maximum, so a
    // huge count still reads as above zero.
    if (auto v = result.as_i64()) return *v;
    if (result.as_u64()) return std::numeric_limits<std::int64_t>::max();
    return bad();
  }
  // Unwraps by recursion: [[{"count": 3}]] gives 3. An empty array, or one with several elements,
  // falls through to the failure.
  if (result.is_array() && result.items().size() == 1) return integer_from_result(result.items().front());
  if (result.is_object()) {
    const json::Value* count = result.find("count");
    if (count != nullptr && count->is_number()) {
      if (auto v = count->as_i64()) return *v;
    }
  }
  return bad();
}

std::expected<std::optional<ShippedCeilings>, LibError> read_shipped_ceilings(const stdfs::path& schema_dir) {
  std::error_code ec;
  // The error_code overload does not throw, so a missing or unreadable directory gives none, and
  // fill_hosted_ceilings then finishes without touching the database.
  if (!stdfs::is_directory(schema_dir, ec)) return std::nullopt;
  auto statements = detail::read_schema_statements(schema_dir);
  if (!statements) return std::unexpected(slots_read_error(statements.error().path, statements.error().message));
  ShippedCeilings out;
  for (const auto& statement : *statements) {
    for (const auto& prefix : kPrefixes) {
      if (!statement.starts_with(prefix.text)) continue;
      auto& slot = out.*prefix.slot;
      // An empty member means not seen yet, so a second match is a repeated declaration, whichever
      // source it came from. This is checked for all six, even when the slot field later turns out
      // not to use the ceiling.
      if (!slot.empty())
        return std::unexpected(slots_failure(fmt::format("{} is declared more than once", prefix.text)));
      // The semicolon is needed because hosted_fill_transaction joins the statements with newlines
      // alone.
      slot = statement + ";";
    }
  }
  // The slot field decides whether there is anything to do. Once it calls the ceiling function, a
  // missing function or param is an error and no longer a reason to skip.
  if (out.slot_field.empty() || out.slot_field.find("fn::hosted_slot_ceiling()") == std::string::npos) {
    return std::nullopt;
  }
  if (out.slot_function.empty()) {
    return std::unexpected(slots_failure("the field calls fn::hosted_slot_ceiling() but the function is not declared"));
  }
  if (out.slot_param.empty()) {
    return std::unexpected(slots_failure("the field calls fn::hosted_slot_ceiling() but the param is not declared"));
  }
  // Without the object field its function and param are dropped, so the transaction does not
  // install them on their own.
  if (out.object_field.empty()) {
    out.object_function.clear();
    out.object_param.clear();
    return out;
  }
  // Same error kind as slots_failure, but the text names hosted_objects.
  const auto objects = [](std::string_view detail) {
    return std::unexpected(LibError::db(fmt::format("occupied git_settings hosted_objects: {}", detail)));
  };
  if (out.object_field.find("fn::hosted_object_ceiling()") == std::string::npos) {
    return objects("the field does not call fn::hosted_object_ceiling()");
  }
  if (out.object_function.empty()) {
    return objects("the field calls fn::hosted_object_ceiling() but the function is not declared");
  }
  if (out.object_param.empty())
    return objects("the field calls fn::hosted_object_ceiling() but the param is not declared");
  return out;
}

std::expected<std::int64_t, LibError> shipped_ceiling_value(std::string_view statement) {
  // Checked apart from the parse so that a missing RETURN and a non-integer after it get different
  // messages.
  if (statement.find("RETURN") == std::string_view::npos)
    return std::unexpected(slots_failure("the shipping function has no RETURN"));
  auto value = returned_integer(statement);
  if (!value) return std::unexpected(slots_failure("the shipping function does not return an integer"));
  return value->first;
}

std::expected<std::optional<std::string>, LibError> admitted_ceiling_function(const stdfs::path& schema_dir,
                                                                              std::int64_t shipped) {
  if (!text::is_valid_utf8(schema_dir.native())) return std::unexpected(slots_failure("the schema path is not UTF-8"));
  auto files = schema_guard::check_admin_override_markers(schema_dir);
  if (!files)
    return std::unexpected(slots_failure("an admitted ceiling function could not be read: " + files.error().message));
  std::optional<std::string> found;
  for (const auto& file : *files) {
    for (const auto& item : file.overrides) {
      // Considers replacing overrides of this one function, with no table in the head. Overrides
      // that do not replace are left to admitted_slots_permission.
      if (!item.replace || item.head.kind != "function" || item.head.table ||
          item.head.name != "fn::hosted_slot_ceiling") {
        continue;
      }
      // The check runs on text without comments, so a number or a RETURN inside a comment cannot
      // be picked up. The text returned at the end is the statement as found.
      const auto statement = schema_guard::strip_surql_comments_spaced(item.statement);
      const auto value = returned_integer(statement);
      // The number must be the whole returned expression. "RETURN 10; }" leaves "; }" and passes;
      // "RETURN 10 + 5" leaves "+ 5" and "RETURN 10.5" leaves ".5", and both are refused.
      std::string_view rest = value ? schema_source::detail::trim(value->second) : std::string_view("x");
      if (!value || !(rest.empty() || rest.front() == ';' || rest.front() == '}')) {
        return std::unexpected(slots_failure(
            fmt::format("an admitted ceiling function is not a bare integer from 1 through {}", shipped)));
      }
      // Both ends are allowed: with 25 shipped, 1 and 25 pass while 0 and 26 fail.
      if (value->first < 1 || value->first > shipped) {
        return std::unexpected(slots_failure(
            fmt::format("an admitted ceiling function returns {}, outside 1 through {}", value->first, shipped)));
      }
      // Comes after the value checks, so a second definition that is itself invalid is reported
      // for its value first.
      if (found) return std::unexpected(slots_failure("more than one admitted ceiling function"));
      found = item.statement;
    }
  }
  return found;
}

std::expected<std::optional<std::string>, LibError> admitted_slots_permission(const stdfs::path& schema_dir,
                                                                              std::string_view slot_field) {
  if (!text::is_valid_utf8(schema_dir.native())) return std::unexpected(slots_failure("the schema path is not UTF-8"));
  auto files = schema_guard::check_admin_override_markers(schema_dir);
  if (!files)
    return std::unexpected(slots_failure("an admitted permission could not be read: " + files.error().message));
  std::optional<std::string> found;
  for (const auto& file : *files) {
    for (const auto& item : file.overrides) {
      // The counterpart of the filter in admitted_ceiling_function: overrides that do not replace,
      // on the hosted_slots field of git_settings.
      if (item.replace || item.head.kind != "field" || item.head.name != "hosted_slots" ||
          item.head.table != std::optional<std::string>("git_settings")) {
        continue;
      }
      if (found) return std::unexpected(slots_failure("more than one admitted permission override"));
      std::string_view base = slot_field;
      // Takes off the semicolon that read_shipped_ceilings added, so the override is merged into
      // the statement body and not after its end.
      if (base.ends_with(';')) base.remove_suffix(1);
      found = schema_guard::merge_admin_override(base, item.permissions, item.comment);
    }
  }
  return found;
}

// Builds text only and sends nothing. `old_ceiling` is set when the ceiling is being raised: with
// 10 before and 25 now, rows at exactly 10 move up to 25, while a row at 5 keeps its value.
std::string hosted_fill_transaction(const ShippedCeilings& s, std::optional<std::int64_t> old_ceiling,
                                    const std::optional<std::string>& permission,
                                    const std::optional<std::string>& admitted_function) {
  const bool objects = !s.object_field.empty();
  // The order matters. The admitted function follows the shipped one, so it is the definition in
  // force when the updates call it. The fields become option<int> before the updates, so existing
  // rows can be written while values are still unset, and the shipped fields return after them.
  // The permission statement is last, since the shipped slot field would otherwise overwrite it.
  // Parts that do not apply are empty strings.
  const std::string lines[] = {
      s.slot_function,
      admitted_function.value_or(""),
      s.slot_param,
      s.object_function,
      s.object_param,
      "DEFINE FIELD OVERWRITE hosted_slots ON git_settings TYPE option<int> PERMISSIONS FOR select FULL FOR create, "
      "update FULL;",
      objects ? "DEFINE FIELD OVERWRITE hosted_objects ON git_settings TYPE option<int> PERMISSIONS FOR select FULL "
                "FOR create, update FULL;"
              : "",
      "UPDATE git_settings SET hosted_slots = fn::hosted_slot_ceiling() WHERE hosted_slots = NONE OR hosted_slots > "
      "fn::hosted_slot_ceiling()" +
          (old_ceiling ? fmt::format(" OR hosted_slots = {}", *old_ceiling) : std::string()) + ";",
      objects ? "UPDATE git_settings SET hosted_objects = fn::hosted_object_ceiling() WHERE hosted_objects = NONE OR "
                "hosted_objects > fn::hosted_object_ceiling();"
              : "",
      s.slot_field,
      s.object_field,
      permission.value_or(""),
  };
  std::string out = "BEGIN TRANSACTION;\n";
  // An empty part leaves a blank line, which does not affect the SQL.
  for (const auto& line : lines) out += line + "\n";
  out += "COMMIT TRANSACTION;\n";
  return out;
}

asio::awaitable<std::expected<void, LibError>> fill_hosted_ceilings(const db::DbClient& client,
                                                                    const stdfs::path& project_dir) {
  using Done = std::expected<void, LibError>;
  const stdfs::path schema_dir = project_dir / "database/schema";
  auto read = read_shipped_ceilings(schema_dir);
  if (!read) co_return std::unexpected(read.error());
  // No ceiling in the schema is success, decided before any query is sent.
  if (!*read) co_return Done{};
  const auto& shipped = **read;

  auto db_probe = git_live_info(client, "INFO FOR DB;");
  auto db_info = co_await std::move(db_probe);
  if (!db_info) co_return std::unexpected(db_info.error());
  const json::Value* tables = db_info->find("tables");
  if (tables == nullptr || !tables->is_object())
    co_return std::unexpected(slots_failure("live database info has no tables"));
  // Without the table there are no rows to fill.
  if (tables->find("git_settings") == nullptr) co_return Done{};

  auto slot_probe = live_git_settings_field(client, "hosted_slots");
  auto live_slot = co_await std::move(slot_probe);
  if (!live_slot) co_return std::unexpected(live_slot.error());
  auto declared_probe = live_function_declared(client, "hosted_slot_ceiling");
  auto declared = co_await std::move(declared_probe);
  if (!declared) co_return std::unexpected(declared.error());
  std::optional<std::int64_t> live_ceiling;
  // The function is called only when it is declared, as calling an undeclared one would fail the
  // query. Otherwise live_ceiling stays empty, which forces the slot fill below.
  if (*declared) {
    auto ceiling_read = first_result(client, "RETURN fn::hosted_slot_ceiling();", "could not read the live ceiling");
    auto ceiling = co_await std::move(ceiling_read);
    if (!ceiling) co_return std::unexpected(ceiling.error());
    auto value = integer_from_result(*ceiling);
    if (!value) co_return std::unexpected(value.error());
    live_ceiling = *value;
  }
  auto shipped_ceiling = shipped_ceiling_value(shipped.slot_function);
  if (!shipped_ceiling) co_return std::unexpected(shipped_ceiling.error());

  // Filling is the default, and only a count of zero turns it off. Counting uses the live
  // function, so it is relied on just when the live field calls it and its value is not above the
  // shipped one. With 50 live and 25 shipped, a row at 40 would not be counted, so the fill goes
  // ahead without counting.
  bool slots_fill = true;
  if (*live_slot && live_slot->value().find("fn::hosted_slot_ceiling") != std::string::npos && live_ceiling &&
      *live_ceiling <= *shipped_ceiling) {
    std::string query =
        "RETURN count(SELECT id FROM git_settings WHERE hosted_slots = NONE OR hosted_slots > "
        "fn::hosted_slot_ceiling()";
    // When the ceiling goes up, rows sitting exactly at the old one need the raise too, so they
    // are counted with the unset and excessive ones.
    if (*live_ceiling < *shipped_ceiling) query += fmt::format(" OR hosted_slots = {}", *live_ceiling);
    query += ");";
    // `query` has to outlive the await, because the coroutine takes a view of it.
    auto counting = count_rows_outside_ceiling(client, query);
    auto count = co_await std::move(counting);
    if (!count) co_return std::unexpected(count.error());
    slots_fill = *count > 0;
  }
  bool objects_fill = false;
  if (!shipped.object_field.empty()) {
    auto object_probe = live_git_settings_field(client, "hosted_objects");
    auto live_object = co_await std::move(object_probe);
    if (!live_object) co_return std::unexpected(live_object.error());
    // Same default as for slots: the object fill is needed unless the live field calls its ceiling
    // function, that function is declared, and no row is unset or above it.
    objects_fill = true;
    if (*live_object && live_object->value().find("fn::hosted_object_ceiling") != std::string::npos) {
      auto object_declared_probe = live_function_declared(client, "hosted_object_ceiling");
      auto object_declared = co_await std::move(object_declared_probe);
      if (!object_declared) co_return std::unexpected(object_declared.error());
      if (*object_declared) {
        auto counting = count_rows_outside_ceiling(
            client,
            "RETURN count(SELECT id FROM git_settings WHERE hosted_objects = NONE OR hosted_objects > "
            "fn::hosted_object_ceiling());");
        auto count = co_await std::move(counting);
        if (!count) co_return std::unexpected(count.error());
        objects_fill = *count > 0;
      }
    }
  }
  // Both overrides are read before the early return, so a bad one is reported even when no row
  // needs filling.
  auto permission = admitted_slots_permission(schema_dir, shipped.slot_field);
  if (!permission) co_return std::unexpected(permission.error());
  auto admitted = admitted_ceiling_function(schema_dir, *shipped_ceiling);
  if (!admitted) co_return std::unexpected(admitted.error());
  // Either flag is enough to send the whole transaction, which then covers slots and, when the
  // schema has the field, objects.
  if (!slots_fill && !objects_fill) co_return Done{};

  std::optional<std::int64_t> raise;
  // If only the objects need filling, the count has already shown that no slot row sits at a lower
  // old ceiling, so the extra condition is left out.
  if (slots_fill && live_ceiling && *live_ceiling < *shipped_ceiling) raise = live_ceiling;
  const std::string transaction = hosted_fill_transaction(shipped, raise, *permission, *admitted);
  auto fill = db::run_schema_sql_checked(client, transaction);
  auto done = co_await std::move(fill);
  // The statements sit between BEGIN and COMMIT, so a failure among them does not leave the fields
  // in their relaxed form.
  if (!done) {
    co_return std::unexpected(LibError::db(
        fmt::format("{} were not filled before the required-field fence: {}", kSlots, done.error().text())));
  }
  co_return Done{};
}

}  // namespace kavro::schema_apply
