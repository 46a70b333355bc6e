/*
 * Turns a file's bytes into text by one of three routes, after clamping the plan's size and time
 * limits to the module's caps. A row of the media table must match extension and operation, and
 * the bytes must open with that type's signature, before any tool or provider sees them. The
 * operation pdf_text is routed first, then the local_ocr adapter, and everything else goes to a
 * provider call raced against a timer. The provider functions take their plan and input by value,
 * so each coroutine owns what it uses across suspensions.
 */
#include "ai/conversion/run_conversion.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ai/conversion/document_ocr.hpp"
#include "ai/conversion/provider_request.hpp"
#include "ai/embedding/embedding_dispatch.hpp"
#include "ai/embedding/provider_readers.hpp"
#include "ai/provider/connection_checks.hpp"
#include "ai/provider/endpoints.hpp"
#include "ai/provider/provider_exchange.hpp"
#include "codec/base64.hpp"
#include "json/pointer.hpp"
#include "json/writer.hpp"
#include "local_tools/local_ocr_run.hpp"
#include "local_tools/local_pdf.hpp"
#include "text/ascii.hpp"
#include "text/trailing_slashes.hpp"
#include "text/utf8.hpp"
#include "url/form_urlencoded.hpp"

namespace kavro::ai::conversion {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using Text = std::expected<std::string, ai::provider::AiError>;

// One accepted extension, the operations it allows and the media type it is sent as. An unused
// second operation is the empty string, which conversion_media_type must therefore not accept as
// an operation.
struct MediaRow {
  std::string_view extension;
  std::array<std::string_view, 2> operations;
  std::string_view media_type;
};

constexpr std::array<MediaRow, 5> kMediaRows{{
    {"pdf", {"pdf_text", "ocr"}, "application/pdf"},
    {"png", {"describe", "ocr"}, "image/png"},
    {"jpg", {"describe", "ocr"}, "image/jpeg"},
    {"jpeg", {"describe", "ocr"}, "image/jpeg"},
    {"wav", {"transcribe", ""}, "audio/wav"},
}};

std::unexpected<ai::provider::AiError> conversion_failure(ai::provider::AiErrorKind kind, std::string_view code) {
  return std::unexpected(ai::provider::new_ai_error(kind, code));
}

// "a/Scan.PDF" gives "pdf". Directories are not split off: "dir.v2/scan" gives "v2/scan", which
// matches no row of kMediaRows.
std::string extension_of(std::string_view path) {
  const auto dot = path.rfind('.');
  return text::ascii_lower(dot == std::string_view::npos ? path : path.substr(dot + 1));
}

// The last line serves audio/wav, the one media type of kMediaRows not named above it; a new type
// in the table needs its own test here.
bool has_signature(std::string_view media_type, std::string_view bytes) {
  if (media_type == "application/pdf") return bytes.size() >= 5 && bytes.starts_with("%PDF-");
  if (media_type == "image/png") return bytes.size() >= 8 && bytes.starts_with("\x89PNG\r\n\x1a\n");
  if (media_type == "image/jpeg") return bytes.size() >= 3 && bytes.starts_with("\xFF\xD8\xFF");
  // Bytes 4 to 7 hold the RIFF size and are not compared. The length test must stay in front,
  // since substr(8, 4) throws on input shorter than 8 bytes.
  return bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WAVE";
}

// One content with two parts, the fixed prompt and then the image as base64. Base64 makes 4
// characters of 3 bytes, so 8388608 input bytes become 11184812 characters before the JSON around
// them.
std::string describe_body(std::string_view media_type, std::string_view input) {
  std::string body;
  json::CompactWriter out(body);
  out.begin_object();
  out.key("contents");
  out.begin_array();
  out.begin_object();
  out.key("parts");
  out.begin_array();
  out.begin_object();
  out.key("text");
  out.string(kDescribePrompt);
  out.end_object();
  out.begin_object();
  out.key("inline_data");
  out.begin_object();
  out.key("mime_type");
  out.string(media_type);
  out.key("data");
  out.string(codec::base64_encode(input));
  out.end_object();
  out.end_object();
  out.end_array();
  out.end_object();
  out.end_array();
  out.end_object();
  return body;
}

// Fills in only method, origin and target; the caller adds headers and body. A URL that does not
// parse is an Invalid failure, unlike the Provider failures of the exchange itself.
std::expected<http::ClientRequest, ai::provider::AiError> provider_post(const std::string& url) {
  auto target = http::parse_http_url(url);
  if (!target) return conversion_failure(ai::provider::AiErrorKind::Invalid, "invalid_provider_url");
  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(target->first);
  request.target = std::move(target->second);
  return request;
}

// The conversion client's exchange of one prepared request.
boost::asio::awaitable<std::expected<json::Value, ai::provider::AiError>> send_conversion_request(
    http::ClientRequest request) {
  auto client = ai::provider::shared_ai_http_client();
  // The client's own error is replaced by the stable code, so callers see the same failure as for
  // a connection that could not be opened.
  if (!client) co_return conversion_failure(ai::provider::AiErrorKind::Provider, "provider_unavailable");
  auto sending = send_provider_request(std::move(*client), std::move(request));
  co_return co_await std::move(sending);
}

boost::asio::awaitable<Text> describe_image(ConversionPlan plan, std::string media_type, std::string input) {
  std::string body = describe_body(media_type, input);
  // Checked before a URL is built or anything is sent; a body of exactly kDescribeBodyLimit bytes
  // is refused too.
  if (body.size() >= kDescribeBodyLimit)
    co_return conversion_failure(ai::provider::AiErrorKind::Provider, "request_too_large");
  const std::string url = std::string(text::without_trailing_slashes(ai::provider::ai_base_addresses().gemini)) +
                          "/models/" + std::string(ai::embedding::bare_gemini_model(plan.model)) + ":generateContent";
  auto request = provider_post(url);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->headers.emplace_back("x-goog-api-key", plan.credential);
  request->headers.emplace_back("content-type", "application/json");
  request->body = std::move(body);
  auto sending = send_conversion_request(std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  co_return ai::embedding::gemini_describe_from_response(*reply);
}

// Outside the coroutine: g++ 12 cannot build initializer lists in one.
std::string transcription_url(const std::string& model) {
  // The query is form-encoded, so a model name cannot break out of its parameter: "a b" gives
  // "model=a+b&smart_format=true".
  const std::vector<std::pair<std::string_view, std::string_view>> query{{"model", model}, {"smart_format", "true"}};
  return std::string(text::without_trailing_slashes(ai::provider::ai_base_addresses().deepgram)) + "/v1/listen?" +
         url::serialize_form_urlencoded(query);
}

boost::asio::awaitable<Text> transcribe_audio(ConversionPlan plan, std::string input) {
  const std::string url = transcription_url(plan.model);
  auto request = provider_post(url);
  if (!request) co_return std::unexpected(std::move(request.error()));
  request->headers.emplace_back("authorization", "Token " + plan.credential);
  request->headers.emplace_back("content-type", "audio/wav");
  // The audio travels as the raw body, without JSON or base64 around it; the model goes in the
  // URL.
  request->body = std::move(input);
  auto sending = send_conversion_request(std::move(*request));
  auto reply = co_await std::move(sending);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  // Only the first alternative of the first channel is used. A missing transcript is a failure,
  // while an empty one is returned as empty text.
  const auto* transcript = json::string_at_pointer(*reply, "/results/channels/0/alternatives/0/transcript");
  if (transcript == nullptr) co_return conversion_failure(ai::provider::AiErrorKind::Provider, "provider_malformed");
  co_return *transcript;
}

boost::asio::awaitable<Text> document_ocr(ConversionPlan plan, std::string media_type, std::string input) {
  auto client = ai::provider::shared_ai_http_client();
  if (!client) co_return conversion_failure(ai::provider::AiErrorKind::Provider, "provider_unavailable");
  // For this operation plan.model carries the processor's resource name, and plan.credential the
  // service account's JSON.
  auto converting = convert_with_document_ocr(std::move(*client), document_ocr_endpoints(), std::move(plan.credential),
                                              std::move(plan.model), std::move(input), std::move(media_type));
  co_return co_await std::move(converting);
}

// Picks the provider by operation alone; the adapter was already checked against it in
// run_conversion. Each branch moves the plan away and returns, so no later comparison reads a
// moved-from operation.
boost::asio::awaitable<Text> provider_call(ConversionPlan plan, std::string media_type, std::string input) {
  if (plan.operation == "describe") {
    auto running = describe_image(std::move(plan), std::move(media_type), std::move(input));
    co_return co_await std::move(running);
  }
  if (plan.operation == "transcribe") {
    auto running = transcribe_audio(std::move(plan), std::move(input));
    co_return co_await std::move(running);
  }
  if (plan.operation == "ocr") {
    auto running = document_ocr(std::move(plan), std::move(media_type), std::move(input));
    co_return co_await std::move(running);
  }
  co_return conversion_failure(ai::provider::AiErrorKind::Invalid, "unsupported_operation");
}

// Completes after `limit`, or sooner when the race in run_conversion cancels it. redirect_error
// puts the cancellation into `ignored` instead of throwing it.
boost::asio::awaitable<void> wait_out(std::chrono::seconds limit) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

// Failures pass through unchanged. The size is judged before trimming, so surrounding white space
// counts towards the limit.
Text bounded_provider_text(Text text) {
  if (!text) return text;
  if (text->size() > kConversionOutputLimit)
    return conversion_failure(ai::provider::AiErrorKind::Provider, "output_too_large");
  return std::string(text::trim_unicode(*text));
}

}  // namespace

std::expected<std::string, ai::provider::AiError> conversion_media_type(const ConversionPlan& plan,
                                                                        std::optional<std::string_view> bytes) {
  const auto extension = extension_of(plan.path);
  // Extension and operation must match in the same row: "png" with "describe" is found, "png" with
  // "transcribe" is not.
  const auto row = std::ranges::find_if(kMediaRows, [&](const MediaRow& r) {
    return r.extension == extension && std::ranges::find(r.operations, plan.operation) != r.operations.end();
  });
  // Without the empty test, an empty operation would match the "" in the wav row.
  if (row == kMediaRows.end() || plan.operation.empty()) {
    return conversion_failure(ai::provider::AiErrorKind::Invalid, "unsupported_format");
  }
  // Without `bytes` only the path and operation are judged, so the answer is then no statement
  // about the content.
  if (bytes && !has_signature(row->media_type, *bytes)) {
    // The cause lets run_conversion tell a wrong signature from an unsupported format.
    return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid,
                                                      ai::provider::AiCause::kBadSignature, "invalid_signature"));
  }
  return std::string(row->media_type);
}

boost::asio::awaitable<std::expected<std::string, ai::provider::AiError>> run_conversion(ConversionPlan plan,
                                                                                         std::string input) {
  // The plan can lower the cap but not raise it: 1000 stays 1000, 20000000 becomes 8388608. With
  // the default of 0 only empty input passes.
  if (input.size() > std::min(plan.max_input_bytes, kConversionInputCap)) {
    co_return conversion_failure(ai::provider::AiErrorKind::Provider, "input_too_large");
  }
  // Clamped before the conversion to std::chrono, so a huge timeout cannot overflow: 300 becomes
  // 60 seconds, or 60000 ms. The local tools take the milliseconds, the provider race the seconds.
  const auto seconds = std::chrono::seconds(std::min(plan.timeout_seconds, kConversionSecondsCap));
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(seconds);

  // Decided by the operation before the adapter is looked at, so no model check applies to it.
  if (plan.operation == "pdf_text") {
    auto media = conversion_media_type(plan, input);
    if (!media) {
      // Only a bad signature is renamed to "invalid_pdf"; an extension other than pdf stays
      // "unsupported_format".
      if (media.error().cause == ai::provider::AiCause::kBadSignature)
        co_return conversion_failure(ai::provider::AiErrorKind::Invalid, "invalid_pdf");
      co_return std::unexpected(std::move(media.error()));
    }
    auto extracting = local_tools::run_local_pdf_text(std::move(input), limit, kConversionOutputLimit);
    co_return co_await std::move(extracting);
  }
  if (plan.adapter == "local_ocr") {
    auto media = conversion_media_type(plan, input);
    if (!media) co_return std::unexpected(std::move(media.error()));
    // The input may be moved only now, since the signature check above reads it.
    auto reading = local_tools::run_local_ocr(limit, std::move(input), extension_of(plan.path), kConversionOutputLimit);
    co_return co_await std::move(reading);
  }
  // Runs before the media type check, so an unsuitable model is reported first when both would
  // fail.
  const auto usable = ai::provider::check_model_for_operation(plan.adapter, plan.model, plan.operation);
  if (!usable) co_return std::unexpected(usable.error());
  auto media = conversion_media_type(plan, input);
  if (!media) co_return std::unexpected(std::move(media.error()));
  auto calling = provider_call(std::move(plan), std::move(*media), std::move(input));
  // The first to finish cancels the other. The limit spans the whole provider call, including the
  // token exchange of document OCR, not each request separately.
  auto outcome = co_await (std::move(calling) || wait_out(seconds));
  if (outcome.index() == 1) co_return conversion_failure(ai::provider::AiErrorKind::Provider, "provider_timeout");
  // Index 0 holds a Text, which may itself be a failure; a provider error thus ends the race at
  // once instead of waiting for the timer.
  co_return bounded_provider_text(std::move(std::get<0>(outcome)));
}

}  // namespace kavro::ai::conversion
