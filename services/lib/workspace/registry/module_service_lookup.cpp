/*
 * Finds the DEDIDIV service row for one module lifetime and stage, and confirms that it is the
 * expected one. The lookup sends a bound query and passes the answer to the decoder, which can
 * also be called on its own with an answer obtained elsewhere. Rows go through three stages: typed
 * decoding, a count check, and a comparison with the requested identity. No row is a normal empty
 * result, while a row that does not fit is an error.
 */
#include "registry/module_service_lookup.hpp"

#include <fmt/format.h>

#include "db/connection.hpp"
#include "db/record_id.hpp"
#include "module/module_address.hpp"
#include "registry/detail/picked_fields.hpp"

namespace kavro::registry {

// The incarnation is cast to a string both in the filter and in the output, because it is bound as
// text and later compared as text. Neither `enabled` nor `is_admin` is filtered on, so a row with
// either flag off still comes back and is judged by the decoder.
const std::string_view kDedidivServiceQuery =
    "\nRETURN SELECT id, module_id, <string>module_incarnation AS module_incarnation,\n"
    "              stage, service, enabled, is_admin\n"
    "FROM module_service\n"
    "WHERE module_id = $module_id\n"
    "  AND <string>module_incarnation = $module_incarnation\n"
    "  AND stage = $stage\n"
    "  AND service = 'DEDIDIV'\n"
    "ORDER BY service;\n";

namespace {

struct InitialServiceRow {
  std::string id, module_id, module_incarnation, stage, service;
  bool enabled = false;
  bool is_admin = false;
};

std::expected<InitialServiceRow, std::string> decode_row(const json::Value& value) {
  // The positions in this list are relied on below: 0 to 4 are the text fields, 5 is `enabled` and
  // 6 is `is_admin`. Reordering it means changing `texts` and both flag indexes with it.
  auto f = detail::pick_fields(
      value, "struct InitialServiceRow",
      {{"id"}, {"module_id"}, {"module_incarnation"}, {"stage"}, {"service"}, {"enabled"}, {"is_admin"}},
      /*array_form=*/true);
  if (!f) return std::unexpected(f.error());
  InitialServiceRow row;
  // The pointers follow the order of the picked fields, so the first bad text field in that order
  // decides the error.
  std::string* texts[] = {&row.id, &row.module_id, &row.module_incarnation, &row.stage, &row.service};
  for (std::size_t i = 0; i < 5; ++i) {
    auto text = detail::string_field((*f)[i]);
    if (!text) return std::unexpected(text.error());
    *texts[i] = std::move(*text);
  }
  auto enabled = detail::bool_field((*f)[5]);
  if (!enabled) return std::unexpected(enabled.error());
  auto is_admin = detail::bool_field((*f)[6]);
  if (!is_admin) return std::unexpected(is_admin.error());
  row.enabled = *enabled;
  row.is_admin = *is_admin;
  return row;
}

// Repeats the query's conditions on the returned values and adds the record id and both flags. A
// decoder given rows from another source therefore applies the same identity test.
bool is_expected_principal(const InitialServiceRow& row, const ModuleRef& module, std::string_view stage) {
  // The database quotes a token with a hyphen or a leading digit.
  const auto token = db::read_record_key(row.id, "module_service");
  if (!token || !module::check_record_id_token(*token, "module_service")) return false;
  return row.module_id == module.module.text() && row.module_incarnation == module.incarnation.text() &&
         row.stage == stage && row.service == "DEDIDIV" && row.enabled && row.is_admin;
}

}  // namespace

std::expected<std::optional<InitialService>, error::LibError> decode_initial_service_rows(const json::Value& value,
                                                                                          const ModuleRef& module,
                                                                                          std::string_view stage) {
  if (!value.is_array()) {
    return std::unexpected(error::LibError(
        error::JsonError{fmt::format("invalid type: {}, expected a sequence", json::kind_name(value.kind())), {}, {}}));
  }
  // Rows are all decoded before they are counted, so a malformed row is reported as a JSON error
  // even when there are also too many rows.
  std::vector<InitialServiceRow> rows;
  for (const auto& item : value.items()) {
    auto row = decode_row(item);
    if (!row) return std::unexpected(error::LibError(error::JsonError{std::move(row.error()), {}, {}}));
    rows.push_back(std::move(*row));
  }
  if (rows.empty()) return std::optional<InitialService>();
  if (rows.size() > 1)
    return std::unexpected(error::LibError::db("initial module requires exactly one DEDIDIV principal"));
  // A disabled or non-admin row ends here as an error, which keeps it distinct from the empty
  // result for a service that has no row.
  if (!is_expected_principal(rows.front(), module, stage)) {
    return std::unexpected(error::LibError::db("initial module service principal differs from exact storage identity"));
  }
  return std::optional<InitialService>(InitialService{module, std::string(stage)});
}

// `module` and `stage` are taken by value, so the coroutine frame owns them across the suspension
// and they can be compared with the answer afterwards. `module_db` is a reference and must stay
// alive until the awaitable finishes.
boost::asio::awaitable<std::expected<std::optional<InitialService>, error::LibError>> lookup_dedidiv_service(
    const db::DbClient& module_db, ModuleRef module, std::string stage) {
  auto result = co_await db::query_statement(db::QueryBindings(module_db, std::string(kDedidivServiceQuery))
                                                 .bind("module_id", module.module.text())
                                                 .bind("module_incarnation", module.incarnation.text())
                                                 .bind("stage", stage));
  if (!result) co_return std::unexpected(result.error());
  co_return decode_initial_service_rows(*result, module, stage);
}

}  // namespace kavro::registry
