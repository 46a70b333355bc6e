/*
 * Serves two requests about file conversions, one reading the converted text and one asking for a
 * conversion. Each handler goes through gate, input, path check, door, work and settlement in that
 * order, so a caller or path refused early costs no admitted session. The work coroutines return
 * an Outcome; settle_bound_operation consumes the session and turns the Outcome into the answer.
 */
#include "files_api/conversions.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "conversion/conversion_row.hpp"
#include "conversion/conversion_view.hpp"
#include "conversion_request/convert_file.hpp"
#include "http/form_fields.hpp"
#include "http/json_body.hpp"
#include "json/writer.hpp"
#include "repo/repo_path.hpp"

namespace kavro::files_api {
namespace {

constexpr std::array<std::string_view, 4> kOperations{"pdf_text", "ocr", "describe", "transcribe"};

ApiError rejected(std::string code) { return api_error(400, kRejected, std::move(code)); }

boost::asio::awaitable<Outcome> run_conversion_read(const request::RequestSession& session, const std::string& path) {
  auto row = co_await conversion::load_conversion_row(session, path);
  if (!row) co_return std::unexpected(rejected(std::move(row.error())));
  auto view = co_await conversion::read_converted_text(*row, session, path);
  if (!view) co_return std::unexpected(rejected(std::move(view.error())));
  co_return no_store_json(200, json::write_sorted(*view));
}

boost::asio::awaitable<Outcome> run_conversion_request(const request::RequestSession& session,
                                                       const ConvertInput& input) {
  // This runs after the door, so the refusal is an Outcome that still goes through settlement. An
  // admitted request with the operation "summary" decodes well and is refused here as
  // "unsupported_operation"; so is "OCR", as the comparison is exact.
  if (std::ranges::find(kOperations, input.operation) == kOperations.end()) {
    co_return std::unexpected(rejected("unsupported_operation"));
  }
  auto answer = co_await conversion_request::request_conversion(session, input.path, input.operation);
  if (!answer) co_return std::unexpected(rejected(std::move(answer.error())));
  co_return http::Response::json(200, std::move(*answer));
}

}  // namespace

// Reports the first problem in member order, and missing names only after that:
// {"path":1,"mode":"x"} fails on the type of `path`, while {} fails with "missing field `path`".
std::expected<ConvertInput, std::string> decode_convert_input(const json::Value& value) {
  if (!value.is_object()) return std::unexpected(std::string("invalid type: expected an object"));
  for (const auto& member : value.members()) {
    if (member.name != "path" && member.name != "operation") {
      return std::unexpected(fmt::format("unknown field `{}`", member.name));
    }
    if (!member.value.is_string())
      return std::unexpected(fmt::format("invalid type for `{}`: expected a string", member.name));
  }
  for (const std::string_view name : {"path", "operation"}) {
    if (value.find(name) == nullptr) return std::unexpected(fmt::format("missing field `{}`", name));
  }
  // The loops above proved both members present and all members strings, so neither find result
  // needs a test.
  return ConvertInput{value.find("path")->as_string(), value.find("operation")->as_string()};
}

boost::asio::awaitable<http::Response> read_conversion(const http_door::DoorState& state, http::Request& request) {
  auto admitted = co_await admit_path_query(state, request);
  if (!admitted) co_return std::move(admitted.error());
  auto outcome = co_await run_conversion_read(admitted->session, admitted->path);
  co_return settle_bound_operation(std::move(admitted->session), std::move(outcome));
}

boost::asio::awaitable<http::Response> request_file_conversion(const http_door::DoorState& state,
                                                               http::Request& request) {
  auto user = http_door::gate_session(request);
  if (!user) co_return std::move(user.error());
  auto reading = http::read_json_body_as<ConvertInput>(request, decode_convert_input);
  auto input = co_await std::move(reading);
  if (!input) co_return std::move(input.error());
  if (auto checked = repo::checked_repo_file_path(input->path); !checked) {
    co_return excluded_path_response(checked.error()).response();
  }

  auto admitting = enter_files_door(state, *user, request.headers());
  auto admitted = co_await std::move(admitting);
  if (!admitted) co_return std::move(admitted.error());
  // run_conversion_request borrows the session by reference, so the session has to stay here until
  // that coroutine has ended; only then may it be moved into the settlement.
  request::RequestSession session = std::move(*admitted);
  auto outcome = co_await run_conversion_request(session, *input);
  co_return settle_bound_operation(std::move(session), std::move(outcome));
}

}  // namespace kavro::files_api
