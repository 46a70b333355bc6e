#pragma once
// The text of a document or image from the document OCR service, which
// admits a service account: a JWT assertion signed RS256 with the
// account's key is exchanged for an access token (the JWT bearer grant),
// and the document is posted to the processor the connection names, at its
// region's endpoint. A fresh assertion and token per conversion; nothing is
// kept.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "http/http_client.hpp"

namespace kavro::ai::conversion {

inline constexpr std::string_view kCloudPlatformScope = "https://www.googleapis.com/auth/cloud-platform";

// Where the exchange goes: the token endpoint (also the assertion's
// audience), the scope asked for, and the service's base address whose
// host, behind "<location>-", is the processor's regional host.
struct DocumentOcrEndpoints {
  std::string token_url;
  std::string scope;
  std::string service_base;
};

// The operator's base addresses (KAVRO_AI_SERVICE_ACCOUNT_TOKEN_URI,
// KAVRO_AI_DOCUMENTAI_BASE) and the cloud-platform scope.
[[nodiscard]] DocumentOcrEndpoints document_ocr_endpoints();

// "https://<location>-<host>[:port]/v1/<processor>:process" for a processor
// "projects/P/locations/L/processors/ID" whose location is lower-case words
// joined by hyphens (at most 63 characters) and whose other segments are
// [A-Za-z0-9_-]; built and parsed as a URL, its host must be the one
// expected. "invalid_processor_resource" otherwise.
[[nodiscard]] std::expected<std::string, ai::provider::AiError> processor_endpoint(std::string_view service_base,
                                                                                   std::string_view processor);

// The compact RS256 JWT for `account_json`'s key, issued at `iat` (seconds
// since the epoch) and expiring an hour later; "invalid_service_account"
// for an account or key that cannot sign RS256.
[[nodiscard]] std::expected<std::string, ai::provider::AiError> service_account_assertion(
    std::string_view account_json, const DocumentOcrEndpoints& endpoints, std::int64_t iat);

// /document/text of the processor's answer, untrimmed. The processor
// address is checked before any request; the failures of the two requests
// are send_provider_request's; "provider_malformed" for a token answer
// without a usable access_token or an answer without the text.
[[nodiscard]] boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> convert_with_document_ocr(
    std::shared_ptr<http::HttpClient> client, DocumentOcrEndpoints endpoints, std::string credential,
    std::string processor, std::string content, std::string media_type);

}  // namespace kavro::ai::conversion
