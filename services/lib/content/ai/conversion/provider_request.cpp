/*
 * Sends a prepared request, refuses any status outside 200 to 299 by its code, then gathers the
 * body under a byte limit and parses it as JSON. The checks run from cheapest to dearest: status,
 * announced length, bytes read, JSON. Each failure returns at once, so a caller gets either a
 * whole parsed value or one code.
 */
#include "ai/conversion/provider_request.hpp"

#include <charconv>
#include <string>
#include <string_view>

#include "json/reader.hpp"

namespace kavro::ai::conversion {
namespace {

std::unexpected<ai::provider::AiError> provider_request_failure(std::string_view code) {
  return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, code));
}

// Called only for statuses outside 2xx, so the last line takes what is left, such as 404 or 500.
std::string_view status_code_of(unsigned status) {
  if (status >= 300 && status <= 399) return "provider_redirect";
  if (status == 401 || status == 403) return "provider_auth";
  if (status == 429) return "provider_rate_limited";
  return "provider_rejected";
}

// Only the first content-length header decides. A value that is no plain number, or overflows 64
// bits, counts as not too much, and the read loop's own count then applies.
bool announces_too_much(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    // The length test comes first because std::equal reads name.size() characters of the
    // 14-character literal.
    if (name.size() != 14 || !std::equal(name.begin(), name.end(), "content-length", [](char a, char b) {
          return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
        })) {
      continue;
    }
    std::uint64_t length = 0;
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
    return ec == std::errc() && end == value.data() + value.size() && length > kProviderAnswerLimit;
  }
  return false;
}

}  // namespace

boost::asio::awaitable<std::expected<json::Value, ai::provider::AiError>> send_provider_request(
    std::shared_ptr<http::HttpClient> client, http::ClientRequest request) {
  auto opening = client->open(request);
  auto opened = co_await std::move(opening);
  if (!opened) co_return provider_request_failure("provider_unavailable");
  const unsigned status = opened->status();
  if (status < 200 || status > 299) co_return provider_request_failure(status_code_of(status));
  if (announces_too_much(opened->headers())) co_return provider_request_failure("response_too_large");
  std::string body;
  for (;;) {
    auto reading = opened->next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return provider_request_failure("provider_malformed");
    if (chunk->empty()) break;
    // Tested before appending, so body never grows past the limit; exactly 1048576 bytes still
    // pass.
    if (body.size() + chunk->size() > kProviderAnswerLimit) co_return provider_request_failure("response_too_large");
    body += *chunk;
  }
  auto parsed = json::read(body);
  if (!parsed) co_return provider_request_failure("provider_malformed");
  co_return std::move(*parsed);
}

}  // namespace kavro::ai::conversion
