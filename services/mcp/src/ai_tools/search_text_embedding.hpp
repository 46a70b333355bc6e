#pragma once
// The embedding of a search: the query, and any texts to compare with it,
// turned into vectors through the connection the module selected for File
// search ("knowledge.embedding"), within the process-wide ceiling of AI
// requests. A failure's text is for the person or model that asked (callers
// report it unchanged); its kind says whether search is set up at all.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "ai/provider/embedding_space.hpp"
#include "request/request_session.hpp"
#include "tool_kit/service_context.hpp"

namespace kavro::ai_tools {

inline constexpr std::string_view kSearchNotConfigured =
    "Semantic file search is not configured. For ordinary full-text search, use query (or search_body); no AI "
    "provider is needed. For semantic_query, add a provider in Settings → AI Providers and select it for File "
    "search. A module token in Secrets does not configure semantic search.";
inline constexpr std::string_view kSearchTablesMissing =
    "Semantic file search tables are missing. Apply this module's current schema, then configure Settings → AI "
    "Providers for semantic_query. Ordinary full-text query needs no AI provider.";
inline constexpr std::string_view kSearchSpaceMismatch =
    "File search is bound to a different embedding space. Select the connection again after the model or endpoint "
    "changes.";
inline constexpr std::string_view kSearchBusy = "Too many AI requests are already in progress. Retry shortly.";
inline constexpr std::string_view kSearchCount = "query embedding: invalid response count";

// AI requests of any kind in flight beyond which a search is refused.
inline constexpr std::uint32_t kSearchSlotCeiling = 32;

// The prefixes of the embedding task format.
inline constexpr std::string_view kSearchQueryPrefix = "task: search query | query: ";
inline constexpr std::string_view kSearchResultPrefix = "task: search result | content: ";

enum class SearchErrc : std::uint8_t {
  // The module has no semantic search set up: no selection for File search,
  // or no AI tables (kSearchNotConfigured, kSearchTablesMissing).
  kNotSetUp,
  // Everything else: a busy ceiling, a disabled connection, the provider's
  // refusal, an unreadable setting.
  kFailed,
};

struct SearchError {
  SearchErrc code = SearchErrc::kFailed;
  std::string text;
  friend bool operator==(const SearchError&, const SearchError&) = default;
};

// The failure of an AI setting read or a dispatch: kNotSetUp with its setup
// text for an empty NotFound or Unavailable, else kFailed with the message.
[[nodiscard]] SearchError search_error_of(ai::provider::AiError error);

struct SearchTextEmbedding {
  ai::provider::EmbeddingSpace space;                // the space stored with the module's selection
  ai::provider::EmbeddingVector query;               // the vector of the prefixed query
  std::vector<ai::provider::EmbeddingVector> texts;  // one per further text, in order
};

// Checks, in order: the module's system connection, the AI tables, a
// selection for File search, its connection and credential, its embedding
// space against the stored one; then takes an AI request slot (refused at
// once with kSearchBusy at the ceiling), reads Settings → AI and embeds the
// prefixed query and texts in one dispatch. Texts are passed bare.
[[nodiscard]] boost::asio::awaitable<std::expected<SearchTextEmbedding, SearchError>> embed_search_text(
    const tool_kit::ServiceState& service, const request::RequestSession& module, std::string query,
    std::vector<std::string> texts);

// The cache scope of a search: the compact JSON array of the database
// endpoint, the customer, the system connection's namespace and database,
// and the module's incarnation and database name.
[[nodiscard]] std::string search_scope(const config::EnvConfig& config, const db::DbClient& system,
                                       const request::RequestSession& module);

}  // namespace kavro::ai_tools
