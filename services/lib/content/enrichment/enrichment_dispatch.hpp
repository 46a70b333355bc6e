#pragma once
// A repository file's text to its search embedding or its generated
// summary, through the connection the module bound to the feature. Each
// call loads the binding afresh; "nothing" means there is no result to
// publish (no binding, a connection without its identifying fields, or no
// text left after cutting), an error says why the provider gave none.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "ai/provider/connection_checks.hpp"
#include "ai/provider/embedding_space.hpp"
#include "ai/store/ai_store.hpp"
#include "db/db_client.hpp"

namespace kavro::enrichment {

inline constexpr std::string_view kEmbeddingFeature = "knowledge.embedding";
inline constexpr std::string_view kSummaryFeature = "knowledge.summary";
inline constexpr std::string_view kSummaryPrompt =
    "You are writing a discovery abstract for a search index. Write one concise prose paragraph covering the "
    "document's subject, type, scope, main topics, and key named entities. Output plain text only. Keep it under "
    "1500 characters.";
inline constexpr std::string_view kEmbeddingInputPrefix = "task: search result | content: ";
inline constexpr std::string_view kEnrichmentBusy =
    "Too many AI requests are already in progress. Retry shortly. Raise Settings → AI Providers → Provider limits → "
    "Enrichment concurrency if needed.";
inline constexpr std::string_view kSpaceChanged =
    "File search is bound to a different embedding space. Select the connection again after the model or endpoint "
    "changes.";
inline constexpr std::uint32_t kSummaryMaxTokens = 2000;

template <class T>
using Dispatched = std::expected<std::optional<T>, ai::provider::AiError>;

// The binding of `feature_key`; nothing when the module has no AI tables or
// no binding of that key.
[[nodiscard]] boost::asio::awaitable<std::optional<ai::store::FeatureUse>> load_feature_use_if_configured(
    const db::DbClient& settings, std::string_view feature_key);

// The first `chars` characters of `body`, trimmed, behind the embedding
// prefix; nothing when that leaves no text.
[[nodiscard]] std::optional<std::string> embedding_input_text(std::string_view body, std::uint64_t chars);

// The summary prompt, two line feeds and the first `chars` characters of
// `body`, trimmed; nothing when that leaves no text.
[[nodiscard]] std::optional<std::string> summary_prompt_text(std::string_view body, std::uint64_t chars);

// The Gemini address of `verb` (":embedContent", ":generateContent") for a
// connection: its endpoint as it is when it holds the verb already.
[[nodiscard]] std::string gemini_model_url(std::string_view endpoint, std::string_view model, std::string_view verb);

// A vector and the space it was computed in, stored together so that it is
// never compared with vectors of another.
struct SpacedEmbedding {
  ai::provider::EmbeddingVector vector;
  ai::provider::EmbeddingSpace space;
};

// 768 numbers from "gemini" or "ollama".
[[nodiscard]] boost::asio::awaitable<Dispatched<SpacedEmbedding>> dispatch_embedding(const db::DbClient& settings,
                                                                                     ai::provider::ModuleRef caller,
                                                                                     std::string body);

// Text of 1 to 2000 characters from "anthropic", "gemini" or "ollama".
[[nodiscard]] boost::asio::awaitable<Dispatched<std::string>> dispatch_summary(const db::DbClient& settings,
                                                                               ai::provider::ModuleRef caller,
                                                                               std::string body);

}  // namespace kavro::enrichment
