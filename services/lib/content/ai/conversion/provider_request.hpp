#pragma once
// One provider request of a conversion, sent as prepared and judged by its
// status: only a 2xx answer's body is read, at most 1 MiB of it, and it
// must be JSON. The failures are stable codes the worker settles with; the
// provider's own texts are never copied into them.

#include <cstddef>
#include <expected>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "http/http_client.hpp"
#include "json/value.hpp"

namespace kavro::ai::conversion {

inline constexpr std::size_t kProviderAnswerLimit = 1048576;

// "provider_unavailable" when nothing could be exchanged, "provider_redirect"
// for 3xx, "provider_auth" for 401 and 403, "provider_rate_limited" for 429,
// "provider_rejected" for any other status, "response_too_large" past 1 MiB
// (announced or read), "provider_malformed" for a broken or non-JSON body.
[[nodiscard]] boost::asio::awaitable<std::expected<json::Value, ai::provider::AiError>> send_provider_request(
    std::shared_ptr<http::HttpClient> client, http::ClientRequest request);

}  // namespace kavro::ai::conversion
