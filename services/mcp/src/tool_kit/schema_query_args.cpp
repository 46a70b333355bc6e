/*
 * Declares the argument records of `apply_schema` and `query` and turns JSON into their structs
 * through the shared record reader. Values are fetched by their place in the field table, so
 * table, index and struct member have to stay in step.
 */
#include "tool_kit/schema_query_args.hpp"

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

const FieldSpec kApplyFields[] = {
    required_text("module"),
    optional_text("migration", "Preview an authored database/migrations/<id>.json removal plan.", true),
    optional_text("confirm", "Apply only when this matches the confirmation returned by preview.", true),
    defaulted("inventory", Form::kBool, "false",
              "Read ordinary schema/seed replay metadata without applying anything."),
    optional_of("offset", Form::kUsize, {}, true),
    optional_of("limit", Form::kUsize, {}, true),
    optional_text("fingerprint", "Required on later inventory pages; changing source/metadata refuses.", true),
    defaulted("include_configuration", Form::kBool, "false",
              "Repeat bounds and limits. Offset 0 includes them either way."),
};

// The order is also the order of the array form: the module first, then the statement.
const FieldSpec kSqlFields[] = {required_text("module"), required_text("sql")};

}  // namespace

const RecordSpec kApplySchemaArgs{"ApplySchemaArgs", "", kApplyFields};
const RecordSpec kSqlArgs{"SqlArgs", "", kSqlFields};

std::expected<ApplySchemaArgs, std::string> deserialize_apply_schema_args(const nlohmann::json& v) {
  return read_record<ApplySchemaArgs>(kApplySchemaArgs, v, [](ArgValues& a) {
    // Filled by position in member order. `migration` and `confirm` (1 and 2) have one type, so
    // swapping them would compile unnoticed. `offset` and `limit` stay optional, which keeps an
    // omitted value apart from 0.
    return ApplySchemaArgs{a.text(0),         a.opt_text(1),     a.opt_text(2), a.flag(3),
                           a.opt_unsigned(4), a.opt_unsigned(5), a.opt_text(6), a.flag(7)};
  });
}

std::expected<SqlArgs, std::string> deserialize_sql_args(const nlohmann::json& v) {
  return read_record<SqlArgs>(kSqlArgs, v, [](ArgValues& a) { return SqlArgs{a.text(0), a.text(1)}; });
}

}  // namespace kavro::tool_kit
