/*
 * Sends SurrealQL to the server's /sql address and folds transport, HTTP, JSON and statement
 * failures into one command result. surreal_http_call checks them in that order, each step relying
 * on the one before. For the last step it calls statement_error_message in a loop, with a position
 * they share, to gather the failed statements into one message.
 */
#include "surreal/surreal_http.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codec/base64.hpp"
#include "http/response.hpp"
#include "json/reader.hpp"
#include "text/utf8.hpp"

namespace kavro::surreal {

std::string endpoint_to_http(std::string_view endpoint) {
  if (endpoint.starts_with("ws://")) return "http://" + std::string(endpoint.substr(5));
  if (endpoint.starts_with("wss://")) return "https://" + std::string(endpoint.substr(6));
  return std::string(endpoint);
}

std::optional<std::string> statement_error_message(const std::vector<json::Value>& results, std::size_t& position) {
  while (position < results.size()) {
    // The position moves before the element is examined, so skipped elements are passed too and
    // the caller's loop ends. For an OK, an ERR with "a" and an ERR with a number, starting at 0,
    // the calls give "a" (position 2), "unknown error" (position 3), then nothing.
    const auto& element = results[position++];
    if (!element.is_object()) continue;
    const auto* status = element.find("status");
    if (status == nullptr || !status->is_string() || status->as_string() != "ERR") continue;
    const auto* result = element.find("result");
    return result != nullptr && result->is_string() ? result->as_string() : std::string("unknown error");
  }
  return std::nullopt;
}

boost::asio::awaitable<common::CommandResult> surreal_http_call(std::string_view sql, http::HttpClient& client,
                                                                const config::EnvConfig& config) {
  // The coroutine holds only a view of the SQL and references to client and config, so the caller
  // must keep all three alive until it finishes.
  const auto url = endpoint_to_http(config.surreal_endpoint) + "/sql";
  auto target = http::parse_http_url(url);
  if (!target) co_return std::unexpected(common::command_error(fmt::format("POST {}", url), target.error().message));
  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(target->first);
  request.target = std::move(target->second);
  request.headers = {
      {"authorization", "Basic " + codec::base64_encode(config.surreal_user + ":" + config.surreal_pass)},
      {"surreal-ns", config.surreal_namespace},
      {"surreal-db", config.surreal_database},
      {"accept", "application/json"},
  };
  request.body = std::string(sql);
  // No limit of its own: the caller decides how long a statement may take.
  request.timeout = std::chrono::hours(24 * 365);
  auto sending = client.send(request);
  auto answer = co_await std::move(sending);
  if (!answer) {
    // Failures on the receiving side are worded apart from the POST itself, since the server may
    // have run the statements already.
    if (answer.error().kind == http::HttpErrc::kReceive || answer.error().kind == http::HttpErrc::kTooLarge) {
      co_return std::unexpected(common::command_error(fmt::format("reading {} response", url), answer.error().message));
    }
    co_return std::unexpected(common::command_error(fmt::format("POST {}", url), answer.error().message));
  }
  const auto body = text::trim_unicode(answer->body);
  // Comes before parsing because an error answer need not be JSON; its trimmed body is shown as it
  // came.
  if (answer->status < 200 || answer->status > 299) {
    co_return std::unexpected(
        common::command_error(fmt::format("SurrealDB /sql returned HTTP {} {}:\n{}", answer->status,
                                          http::reason_phrase(static_cast<int>(answer->status)), body)));
  }
  auto parsed = json::read(answer->body);
  if (!parsed) {
    co_return std::unexpected(
        common::command_error(fmt::format("parsing /sql response:\n{}", body), parsed.error().text()));
  }
  // A 2xx answer can still carry failed statements, each with its own status. JSON that is not an
  // array has none to check and counts as success.
  if (parsed->is_array()) {
    std::vector<std::string> failures;
    std::size_t position = 0;
    while (auto message = statement_error_message(parsed->items(), position)) failures.push_back(std::move(*message));
    if (!failures.empty()) {
      co_return std::unexpected(
          common::command_error(fmt::format("SurrealDB statement error(s):\n{}", fmt::join(failures, "\n"))));
    }
  }
  co_return common::CommandResult{};
}

}  // namespace kavro::surreal
