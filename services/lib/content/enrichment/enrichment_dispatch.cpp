#include "enrichment/enrichment_dispatch.hpp"

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "ai/embedding/embedding_dispatch.hpp"
#include "ai/embedding/provider_readers.hpp"
#include "ai/model_call/model_request.hpp"
#include "ai/provider/endpoints.hpp"
#include "ai/provider/provider_exchange.hpp"
#include "ai/provider/request_slot.hpp"
#include "module/module_address.hpp"
#include "text/trailing_slashes.hpp"
#include "text/utf8.hpp"

namespace kavro::enrichment {
namespace {

using Header = std::pair<std::string_view, std::string_view>;

constexpr std::string_view kUnsupportedAdapter = "That adapter cannot perform the selected operation.";
constexpr std::string_view kLocalGenerateRejected = "The local model server rejected the generate request.";

json::Value text_json(std::string_view text) { return json::Value::string(std::string(text)); }
json::Value object_json(std::vector<json::Member> members) { return json::Value::object(std::move(members)); }

std::optional<std::string> cut_and_trimmed(std::string_view body, std::uint64_t chars) {
  const auto cut = text::trim_unicode(text::first_code_points(body, static_cast<std::size_t>(chars)));
  if (cut.empty()) return std::nullopt;
  return std::string(cut);
}

// What every dispatch does before its provider: the binding, the stage, the
// connection and its credential. Nothing when there is no result to get.
struct Prepared {
  ai::store::FeatureUse feature;
  ai::provider::ResolvedConnection connection;
  limit_settings::AiRuntimeLimits limits;
};

// Outside the coroutine, which must not hold the check's result across a
// co_return.
std::optional<ai::provider::AiError> invalid_stage(std::string_view stage) {
  auto checked = module::parse_address_token(stage, "stage");
  if (checked) return std::nullopt;
  return ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, checked.error().text());
}

boost::asio::awaitable<Dispatched<Prepared>> prepare_dispatch(const db::DbClient& settings,
                                                              const ai::provider::ModuleRef& caller,
                                                              std::string_view feature_key, bool want_space) {
  auto loading = load_feature_use_if_configured(settings, feature_key);
  auto feature = co_await std::move(loading);
  if (!feature) co_return std::nullopt;
  const auto stage_error = invalid_stage(settings.database);
  if (stage_error) co_return std::unexpected(*stage_error);
  auto resolving = ai::store::load_connection_credential(settings, caller, *feature, want_space);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  if (!*resolved) co_return std::nullopt;
  auto reading = ai::store::load_ai_runtime_limits(settings);
  auto limits = co_await std::move(reading);
  if (!limits)
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, limits.error()));
  Prepared prepared;
  prepared.feature = std::move(*feature);
  prepared.connection = std::move(**resolved);
  prepared.limits = *limits;
  co_return prepared;
}

json::Value anthropic_summary_body(const std::string& model, std::string prompt) {
  auto message = object_json({json::Member{"role", text_json("user")}, json::Member{"content", text_json(prompt)}});
  return object_json({json::Member{"model", text_json(model)},
                      json::Member{"max_tokens", json::Value::number(std::to_string(kSummaryMaxTokens))},
                      json::Member{"messages", json::Value::array({std::move(message)})}});
}

json::Value gemini_summary_body(std::string prompt) {
  auto part = object_json({json::Member{"text", text_json(prompt)}});
  auto content = object_json({json::Member{"parts", json::Value::array({std::move(part)})}});
  return object_json({json::Member{"contents", json::Value::array({std::move(content)})}});
}

json::Value ollama_summary_body(const std::string& model, std::string prompt) {
  return object_json({json::Member{"model", text_json(model)}, json::Member{"prompt", text_json(prompt)},
                      json::Member{"stream", json::Value::boolean(false)}});
}

}  // namespace

boost::asio::awaitable<std::optional<ai::store::FeatureUse>> load_feature_use_if_configured(
    const db::DbClient& settings, std::string_view feature_key) {
  auto checking = ai::store::ai_connection_table_exists(settings);
  const bool tables = co_await std::move(checking);
  if (!tables) co_return std::nullopt;
  auto loading = ai::store::load_feature_use(settings, feature_key);
  auto feature = co_await std::move(loading);
  co_return feature;
}

std::optional<std::string> embedding_input_text(std::string_view body, std::uint64_t chars) {
  auto text = cut_and_trimmed(body, chars);
  if (!text) return std::nullopt;
  return std::string(kEmbeddingInputPrefix) + *text;
}

std::optional<std::string> summary_prompt_text(std::string_view body, std::uint64_t chars) {
  auto text = cut_and_trimmed(body, chars);
  if (!text) return std::nullopt;
  return std::string(kSummaryPrompt) + "\n\n" + *text;
}

std::string gemini_model_url(std::string_view endpoint, std::string_view model, std::string_view verb) {
  if (endpoint.find(verb) != std::string_view::npos) return std::string(endpoint);
  return std::string(text::without_trailing_slashes(endpoint)) + "/models/" +
         std::string(ai::embedding::bare_gemini_model(model)) + std::string(verb);
}

boost::asio::awaitable<Dispatched<SpacedEmbedding>> dispatch_embedding(const db::DbClient& settings,
                                                                       ai::provider::ModuleRef caller,
                                                                       std::string body) {
  auto preparing = prepare_dispatch(settings, caller, kEmbeddingFeature, true);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (!*prepared) co_return std::nullopt;
  const ai::store::FeatureUse& feature = (*prepared)->feature;
  const ai::provider::ResolvedConnection& connection = (*prepared)->connection;
  const limit_settings::AiRuntimeLimits& limits = (*prepared)->limits;
  const auto space = ai::provider::embedding_space_for(connection.adapter, connection.endpoint, connection.model);
  if (!feature.space || *feature.space != space) {
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, kSpaceChanged));
  }
  auto input = embedding_input_text(body, limits.enrich_embed_input_chars);
  if (!input) co_return std::nullopt;
  auto slot = ai::provider::acquire_ai_request_slot(limits.enrich_concurrency, kEnrichmentBusy);
  if (!slot) co_return std::unexpected(std::move(slot.error()));
  if (connection.adapter != "gemini" && connection.adapter != "ollama") {
    co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, kUnsupportedAdapter));
  }
  // The one-text road of the embedding dispatch; the label keeps this
  // module's vectors apart in its cache.
  const std::array<std::string, 1> texts{std::move(*input)};
  const std::string scope = "enrichment:" + caller.module_id + "@" + caller.incarnation;
  auto embedding = ai::embedding::embed_texts(scope, texts, limits.provider_http_timeout_secs, connection);
  auto vectors = co_await std::move(embedding);
  if (!vectors) co_return std::unexpected(std::move(vectors.error()));
  if (vectors->empty()) co_return std::nullopt;
  co_return SpacedEmbedding{std::move(vectors->front()), space};
}

boost::asio::awaitable<Dispatched<std::string>> dispatch_summary(const db::DbClient& settings,
                                                                 ai::provider::ModuleRef caller, std::string body) {
  auto preparing = prepare_dispatch(settings, caller, kSummaryFeature, false);
  auto prepared = co_await std::move(preparing);
  if (!prepared) co_return std::unexpected(std::move(prepared.error()));
  if (!*prepared) co_return std::nullopt;
  const auto& connection = (*prepared)->connection;
  const auto& limits = (*prepared)->limits;
  auto prompt = summary_prompt_text(body, limits.enrich_summary_input_chars);
  if (!prompt) co_return std::nullopt;
  auto slot = ai::provider::acquire_ai_request_slot(limits.enrich_concurrency, kEnrichmentBusy);
  if (!slot) co_return std::unexpected(std::move(slot.error()));

  const auto rule = ai::provider::endpoint_outbound_rule(connection.adapter, connection.endpoint);
  const auto timeout = limits.provider_http_timeout_secs;
  if (connection.adapter == "anthropic") {
    const std::array<Header, 2> headers{Header{"x-api-key", connection.credential},
                                        Header{"anthropic-version", "2023-06-01"}};
    auto posting =
        ai::embedding::post_provider_json(ai::model_call::anthropic_messages_url(connection.endpoint), headers,
                                          anthropic_summary_body(connection.model, std::move(*prompt)), timeout, rule);
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success)
      co_return std::unexpected(ai::embedding::provider_error_message(reply->text, connection.credential));
    auto summary = ai::embedding::anthropic_summary_from_response(reply->body);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    co_return std::move(*summary);
  }
  if (connection.adapter == "gemini") {
    const std::array<Header, 1> headers{Header{"x-goog-api-key", connection.credential}};
    auto posting =
        ai::embedding::post_provider_json(gemini_model_url(connection.endpoint, connection.model, ":generateContent"),
                                          headers, gemini_summary_body(std::move(*prompt)), timeout, rule);
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success)
      co_return std::unexpected(ai::provider::gemini_error_from_response(reply->body, connection.credential));
    auto summary = ai::embedding::gemini_summary_from_response(reply->body);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    co_return std::move(*summary);
  }
  if (connection.adapter == "ollama") {
    auto posting = ai::embedding::post_provider_json(
        std::string(text::without_trailing_slashes(connection.endpoint)) + "/api/generate", std::span<const Header>{},
        ollama_summary_body(connection.model, std::move(*prompt)), timeout, rule);
    auto reply = co_await std::move(posting);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success)
      co_return std::unexpected(
          ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, kLocalGenerateRejected));
    auto summary = ai::embedding::ollama_summary_from_response(reply->body);
    if (!summary) co_return std::unexpected(std::move(summary.error()));
    co_return std::move(*summary);
  }
  co_return std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, kUnsupportedAdapter));
}

}  // namespace kavro::enrichment
