#pragma once
// The process-wide cache of embedding vectors: 256 entries, least recently
// used first out, keyed by a digest of everything that determines the
// vector (the credential included, so a changed key never reuses a vector;
// only the digest is kept, so no credential is stored).

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "ai/provider/embedding_space.hpp"

namespace kavro::ai::provider {

inline constexpr std::size_t kVectorCacheEntries = 256;

using EmbeddingCacheKey = std::array<std::uint8_t, 32>;

[[nodiscard]] EmbeddingCacheKey embedding_cache_key(std::string_view scope, const ResolvedConnection& connection,
                                                    std::string_view text);
// A copy of the cached vector, which becomes the most recently used.
[[nodiscard]] std::optional<EmbeddingVector> cached_embedding(const EmbeddingCacheKey& key);
// Stores the vector unless the key is present already (that entry keeps its
// vector and place).
void remember_embedding(const EmbeddingCacheKey& key, EmbeddingVector vector);

}  // namespace kavro::ai::provider
