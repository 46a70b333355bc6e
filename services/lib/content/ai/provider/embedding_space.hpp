#pragma once
// Embedding spaces: which model, service and text format produced a vector,
// so that vectors of different spaces are never compared; reading a
// provider's embedding answer; and a binding resolved for a provider call.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ai/provider/ai_error.hpp"
#include "json/value.hpp"

namespace kavro::ai::provider {

inline constexpr std::uint64_t kEmbeddingDims = 768;
inline constexpr std::string_view kEmbeddingTaskFormat = "task-format-v1";

struct EmbeddingSpace {
  std::string adapter;
  std::string endpoint;  // without trailing "/"
  std::string model;
  std::uint64_t dims = kEmbeddingDims;
  std::string task;

  friend bool operator==(const EmbeddingSpace&, const EmbeddingSpace&) = default;
};

// Everything a provider call needs; the credential is trimmed and never
// empty.
struct ResolvedConnection {
  std::string adapter;
  std::string endpoint;
  std::string model;
  std::string credential;
  std::optional<std::string> credential_updated_at;
  std::optional<EmbeddingSpace> space;
};

using EmbeddingVector = std::vector<double>;

[[nodiscard]] EmbeddingSpace embedding_space_for(std::string_view adapter, std::string_view endpoint,
                                                 std::string_view model);
[[nodiscard]] json::Value embedding_space_json(const EmbeddingSpace& space);
// The object form back: adapter, endpoint, model and task strings and dims a
// non-negative integer, all required, other members ignored; nothing for
// anything else.
[[nodiscard]] std::optional<EmbeddingSpace> embedding_space_from_json(const json::Value& value);

// Exactly 768 numbers, else a Provider error naming what was wrong.
[[nodiscard]] std::expected<EmbeddingVector, AiError> parse_embedding_values(std::span<const json::Value> values);
// /embedding/values, or when that leads nowhere /embeddings/0/values.
[[nodiscard]] std::expected<EmbeddingVector, AiError> embedding_from_response(const json::Value& reply);

}  // namespace kavro::ai::provider
