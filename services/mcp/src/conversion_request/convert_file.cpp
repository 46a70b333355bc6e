/*
 * Turns a convert_file call into JSON text, either the stored conversion or the answer of the
 * database function that records a request. The route registered at the end parses the arguments
 * and hands them to convert_file_call, which wraps convert_file_body in an audited call and lets
 * run_audited_call supply the session. The body passes that session to request_conversion, where
 * the decisions are made. The order of its checks decides which refusal a caller sees: row, then
 * format, then administrator.
 */
#include "conversion_request/convert_file.hpp"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "audit/audited_call.hpp"
#include "conversion/conversion_operation.hpp"
#include "conversion/conversion_row.hpp"
#include "conversion/conversion_view.hpp"
#include "conversion/converted_snapshot.hpp"
#include "json/writer.hpp"
#include "repo/repair_request.hpp"
#include "tool_kit/record_parse.hpp"

namespace kavro::conversion_request {
namespace {

// A pending password reset counts against the caller: the request is made
// with the administrator's authority.
constexpr std::string_view kAdminCheck =
    "RETURN $auth != NONE AND $auth.enabled = true AND $auth.is_admin = true AND $auth.must_reset_password != true;";
constexpr std::string_view kRequest = "RETURN fn::request_file_conversion($path,$operation);";

// A row without a conversion, without an operation or with one that is not a string counts as no
// match, so the request goes on to the database function instead of failing.
bool stored_operation_is(const json::Value& row, std::string_view operation) {
  const auto* conversion = row.find("conversion");
  if (!conversion) return false;
  const auto* stored = conversion->find("operation");
  return stored && stored->is_string() && stored->as_string() == operation;
}

}  // namespace

// The enumerator's value is used as an index without a bounds check, so the variants list must
// keep the order of the enumerators.
std::string_view operation_name(tool_kit::ConversionOperation operation) {
  return tool_kit::kConversionOperation.variants[static_cast<std::size_t>(operation)];
}

boost::asio::awaitable<std::expected<std::string, std::string>> request_conversion(
    const request::RequestSession& session, const std::string& path, std::string_view operation) {
  auto row = co_await conversion::load_conversion_row(session, path);
  if (!row) co_return std::unexpected(std::move(row.error()));
  if (!conversion::parse_conversion_operation(path, operation)) {
    co_return std::unexpected(std::string(kUnsupportedFormat));
  }
  // A failed query, an answer that is not a boolean and a plain false all end as kAdminRequired,
  // so a database error here cannot let the request through.
  auto admin = co_await request::request_query(session, std::string(kAdminCheck));
  if (!admin || !admin->is_bool() || !admin->as_bool()) co_return std::unexpected(std::string(kAdminRequired));

  // The snapshot is checked just when the operations agree: a row holding "ocr" asked for
  // "pdf_text" goes straight to the request function, as does a matching row whose snapshot is no
  // longer current.
  if (stored_operation_is(*row, operation)) {
    const bool current = co_await conversion::validate_converted_snapshot(session, path, *row);
    if (current) {
      auto view = co_await conversion::read_converted_text(*row, session, path);
      if (!view) co_return std::unexpected(std::move(view.error()));
      co_return json::write_sorted(*view);
    }
  }

  request::Bindings bindings{{"path", json::Value::string(path)},
                             {"operation", json::Value::string(std::string(operation))}};
  auto answer = co_await request::request_query(session, std::string(kRequest), bindings);
  // The database's own error text is dropped for the bare code.
  if (!answer) co_return std::unexpected(std::string(kConversionRequestFailed));
  const auto* state = answer->find("state");
  // Asking for the repair does not change the reply: the caller still receives the answer with its
  // "source_not_reconciled" state.
  if (state && state->is_string() && state->as_string() == "source_not_reconciled") {
    co_await repo::request_repo_repair(session);
  }
  co_return json::write_sorted(*answer);
}

boost::asio::awaitable<audit::ToolResult> convert_file_body(tool_kit::ConvertFileArgs args,
                                                            request::RequestSession& session) {
  auto answer = co_await request_conversion(session, args.path, operation_name(args.operation));
  co_return answer;
}

audit::BoxedCall convert_file_call(tool_kit::ServiceContext context, tool_kit::ConvertFileArgs args) {
  // The audit inputs and the module name are copied out before args is moved into the body below.
  nlohmann::json inputs{{"module", args.module}, {"operation", operation_name(args.operation)}, {"path", args.path}};
  std::string module = args.module;
  // Mutable because it moves its captured args into the coroutine, which then owns them; the body
  // can therefore serve a single run.
  audit::ToolBody body = [args = std::move(args)](request::RequestSession& s) mutable {
    return convert_file_body(std::move(args), s);
  };
  audit::AuditedCall call{kConvertFileTool, std::move(inputs), std::move(module)};
  auto result = co_await audit::run_audited_call(context, std::move(call), std::move(body));
  co_return result;
}

void register_conversion_tools(audit::InProcessTools& table) {
  table.insert(audit::in_process_route<tool_kit::ConvertFileArgs>(
      kConvertFileTool, &tool_kit::parse_record<tool_kit::ConvertFileArgs, &tool_kit::deserialize_convert_file_args>,
      &convert_file_call));
}

}  // namespace kavro::conversion_request
