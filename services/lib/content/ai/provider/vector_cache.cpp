/*
 * Keeps recent embedding vectors in one list shared by the process and guarded by its mutex. A
 * caller builds a key, asks cached_embedding, and after a miss computes the vector and hands it to
 * remember_embedding. Lookups scan the list, which its fixed maximum size keeps short.
 */
#include "ai/provider/vector_cache.hpp"

#include <algorithm>
#include <list>
#include <mutex>
#include <utility>

#include "crypto/sha256.hpp"
#include "json/writer.hpp"

namespace kavro::ai::provider {

namespace {

struct VectorCache {
  std::mutex mutex;
  // Least recently used at the front.
  std::list<std::pair<EmbeddingCacheKey, EmbeddingVector>> entries;
};

VectorCache& vector_cache() {
  static VectorCache cache;
  return cache;
}

}  // namespace

EmbeddingCacheKey embedding_cache_key(std::string_view scope, const ResolvedConnection& connection,
                                      std::string_view text) {
  std::string out;
  json::CompactWriter w(out);
  // Writing a JSON array keeps the fields apart: scope "ab" with adapter "c" gives a different
  // text from "a" with "bc". The null for an absent space holds its position.
  w.begin_array();
  w.string(scope);
  w.string(connection.adapter);
  w.string(connection.endpoint);
  w.string(connection.model);
  if (connection.space) {
    w.value(embedding_space_json(*connection.space));
  } else {
    w.null();
  }
  w.string(connection.credential);
  w.string(text);
  w.end_array();
  return crypto::sha256(out);
}

std::optional<EmbeddingVector> cached_embedding(const EmbeddingCacheKey& key) {
  auto& cache = vector_cache();
  std::lock_guard lock(cache.mutex);
  auto it = std::find_if(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == key; });
  if (it == cache.entries.end()) return std::nullopt;
  // splice relinks the node without copying the vector, and the iterator stays valid for the
  // return, which copies while the lock is held.
  cache.entries.splice(cache.entries.end(), cache.entries, it);
  return it->second;
}

void remember_embedding(const EmbeddingCacheKey& key, EmbeddingVector vector) {
  auto& cache = vector_cache();
  std::lock_guard lock(cache.mutex);
  // Two callers can miss on the same key and both compute it. Testing for the key before evicting
  // means the later one does not push out another entry.
  if (std::any_of(cache.entries.begin(), cache.entries.end(), [&](const auto& e) { return e.first == key; })) return;
  if (cache.entries.size() >= kVectorCacheEntries) cache.entries.pop_front();
  cache.entries.emplace_back(key, std::move(vector));
}

}  // namespace kavro::ai::provider
