#pragma once
// Texts to embedding vectors through the connection bound to an embedding
// feature: cached vectors first, the rest in as few provider requests as the
// adapter allows (one batch for Gemini and the local model server), each new
// vector checked and cached. post_provider_json is the one JSON exchange
// every embedding request goes through.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "ai/provider/ai_error.hpp"
#include "ai/provider/embedding_space.hpp"
#include "http/outbound_destination.hpp"
#include "json/value.hpp"

namespace kavro::ai::embedding {

// One vector per text, in text order; an empty list makes no request. The
// scope goes into every cache key and is not otherwise read. Invalid when
// the adapter cannot embed (only asked once a text is not cached); Provider
// for every failed exchange or unusable answer. A failed call returns no
// vector, not even the cached ones.
[[nodiscard]] boost::asio::awaitable<std::expected<std::vector<ai::provider::EmbeddingVector>, ai::provider::AiError>>
embed_texts(std::string_view scope, std::span<const std::string> texts, std::uint64_t timeout_secs,
            const ai::provider::ResolvedConnection& connection);

struct ProviderReply {
  bool success = false;  // the status was 2xx
  json::Value body;      // null when the body is not JSON
  std::string text;      // the body as received
};

// A Gemini model name without every leading "models/".
[[nodiscard]] std::string_view bare_gemini_model(std::string_view model);

// POSTs compact JSON with "content-type: application/json" then `headers` in
// order. `destination` is the outbound rule of the endpoint the URL was made
// from; a request with headers (a credential) goes only over TLS or to this
// machine. Provider "The provider could not be reached." when no answer
// arrived, "The provider redirected the request." for 3xx, "The provider
// returned an unreadable body." when the body could not be read whole.
[[nodiscard]] boost::asio::awaitable<std::expected<ProviderReply, ai::provider::AiError>> post_provider_json(
    std::string url, std::span<const std::pair<std::string_view, std::string_view>> headers, json::Value body,
    std::uint64_t timeout_secs, http::OutboundRule destination);

}  // namespace kavro::ai::embedding
