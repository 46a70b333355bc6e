#include "ai/provider/embedding_space.hpp"

#include <gtest/gtest.h>

#include "ai/provider/vector_cache.hpp"
#include "json/writer.hpp"
#include "json_text.hpp"

namespace kavro::ai::provider {
namespace {

std::vector<json::Value> numbers(std::size_t n) {
  std::vector<json::Value> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(json::Value::number(i % 2 ? "-3" : "0.25"));
  return out;
}

TEST(AiEmbeddingSpace, SpaceOfAConnection) {
  const auto space = embedding_space_for("ollama", "http://h:1/api//", "nomic");
  EXPECT_EQ(space, (EmbeddingSpace{"ollama", "http://h:1/api", "nomic", 768, "task-format-v1"}));
  EXPECT_EQ(json::write_compact(embedding_space_json(space)),
            R"({"adapter":"ollama","endpoint":"http://h:1/api","model":"nomic","dims":768,"task":"task-format-v1"})");
}

TEST(AiEmbeddingSpace, ValuesAndAnswers) {
  struct Case {
    std::size_t count;
    std::string want;  // "" for a vector
  };
  for (const auto& c : std::vector<Case>{{768, ""},
                                         {767, "Embedding returned 767 dimensions; this preview requires 768."},
                                         {769, "Embedding returned 769 dimensions; this preview requires 768."},
                                         {0, "Embedding returned 0 dimensions; this preview requires 768."}}) {
    const auto values = numbers(c.count);
    auto r = parse_embedding_values(values);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->size(), 768u);
      EXPECT_EQ((*r)[0], 0.25);
      EXPECT_EQ((*r)[1], -3.0);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), (AiError{c.want, AiErrorKind::Provider}));
    }
  }
  auto ten = numbers(10);
  ten[2] = json::Value::string("1");
  EXPECT_EQ(parse_embedding_values(ten).error().message, "Embedding values were not numeric.");

  std::string arr = "[";
  for (int i = 0; i < 768; ++i) arr += (i ? ",1" : "1");
  arr += "]";
  struct Answer {
    std::string json;
    bool ok;
  };
  for (const auto& a : std::vector<Answer>{
           {R"({"embedding":{"values":)" + arr + "}}", true},
           {R"({"embeddings":[{"values":)" + arr + "}]}", true},
           {R"({"embedding":{"values":"x"},"embeddings":[{"values":)" + arr + "}]}", false},
           {R"({"embeddings":[]})", false},
           {R"({})", false},
       }) {
    auto r = embedding_from_response(kavro::test::json_value(a.json));
    EXPECT_EQ(r.has_value(), a.ok) << a.json.substr(0, 40);
    if (!r) {
      EXPECT_EQ(r.error().message, "Gemini returned no embedding.");
    }
  }
}

ResolvedConnection connection(std::string credential, bool with_space = true) {
  ResolvedConnection c{"gemini", "https://g", "m", std::move(credential), std::nullopt, std::nullopt};
  if (with_space) c.space = embedding_space_for(c.adapter, c.endpoint, c.model);
  return c;
}

TEST(AiVectorCache, KeysCoverEveryInput) {
  const auto base = embedding_cache_key("scope", connection("k1"), "text");
  EXPECT_EQ(base, embedding_cache_key("scope", connection("k1"), "text"));
  EXPECT_NE(base, embedding_cache_key("scope", connection("k2"), "text"));
  EXPECT_NE(base, embedding_cache_key("scope2", connection("k1"), "text"));
  EXPECT_NE(base, embedding_cache_key("scope", connection("k1", false), "text"));
  EXPECT_NE(base, embedding_cache_key("scope", connection("k1"), "text2"));
  // The members are written as JSON strings, so no two splits of the same
  // bytes meet.
  EXPECT_NE(embedding_cache_key("a\",\"b", connection("k1"), "t"),
            embedding_cache_key("a", connection("k1"), "b\",\"t"));
}

TEST(AiVectorCache, LeastRecentlyUsedGoesFirst) {
  const auto key = [](int i) { return embedding_cache_key("lru", connection("k"), std::to_string(i)); };
  for (int i = 0; i < 256; ++i) remember_embedding(key(i), EmbeddingVector{double(i)});
  ASSERT_TRUE(cached_embedding(key(0)).has_value());  // now the most recent
  remember_embedding(key(0), EmbeddingVector{-1.0});  // already present: kept
  remember_embedding(key(256), EmbeddingVector{256.0});
  EXPECT_EQ(cached_embedding(key(0)), EmbeddingVector{0.0});
  EXPECT_FALSE(cached_embedding(key(1)).has_value());
  EXPECT_EQ(cached_embedding(key(2)), EmbeddingVector{2.0});
  EXPECT_EQ(cached_embedding(key(256)), EmbeddingVector{256.0});
  remember_embedding(key(257), EmbeddingVector{257.0});  // drops 3, the oldest untouched
  EXPECT_FALSE(cached_embedding(key(3)).has_value());
  EXPECT_TRUE(cached_embedding(key(4)).has_value());
}

}  // namespace
}  // namespace kavro::ai::provider
