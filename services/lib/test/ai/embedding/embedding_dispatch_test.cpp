// Embedding dispatch against provider fakes on 127.0.0.1: the cache pass,
// the batch and per-text ways with their exact requests, and every failure
// text of a provider answer.

#include <cstdlib>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/embedding/embedding_dispatch.hpp"
#include "ai/provider/request_slot.hpp"
#include "ai/provider/vector_cache.hpp"
#include "ai_provider_fake.hpp"
#include "run_awaitable.hpp"

namespace kavro::ai::provider {

// GoogleTest finds this printer by argument-dependent lookup, so it has to stand in the namespace
// of AiError. Inside the unnamed namespace below, that lookup would miss it, and a failed
// comparison would not show kind and message.
void PrintTo(const AiError& error, std::ostream* os) { *os << static_cast<int>(error.kind) << ": " << error.message; }

namespace {

using test::EmbeddingProviderFake;
using test::FakeHttpServer;
using test::HeldPort;
using njson = nlohmann::json;

// Each test gets a fresh fake, so request counts start at zero. The environment and the vector
// cache are shared by the whole process instead: the first is set and cleared around each test,
// the second is kept apart by the scope.
class EmbeddingDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KAVRO_AI_GEMINI_BASE", fake_.gemini_base().c_str(), 1);
    ::setenv("KAVRO_OUTBOUND_ALLOW_PRIVATE", "1", 1);
    // The vector cache is process-wide: every test keys its own texts.
    static int run = 0;
    // The counter is static because GoogleTest builds a new fixture object for each test; a plain
    // member would give every test the same scope, and vectors cached by one test would hide the
    // requests another one counts.
    scope_ = "scope-" + std::to_string(++run);
  }
  // Clearing a variable that a test has already cleared does no harm, so tests may drop either one
  // midway.
  void TearDown() override {
    ::unsetenv("KAVRO_AI_GEMINI_BASE");
    ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
  }

  // The space is computed from adapter, endpoint and model, so it has to be set after them. A test
  // that changes the adapter afterwards computes it again before it uses the cache.
  ResolvedConnection gemini(std::string model = "text-embedding-004", std::string endpoint = "") const {
    if (endpoint.empty()) endpoint = fake_.gemini_base();
    ResolvedConnection c{"gemini", endpoint, model, "gem-key-1", std::nullopt, std::nullopt};
    c.space = embedding_space_for(c.adapter, c.endpoint, c.model);
    return c;
  }
  // The base ends in a slash on purpose: the request must still go to /api/embed without a doubled
  // slash. The credential is set although the requests to this server must not carry it in the
  // Gemini key header.
  ResolvedConnection local() const {
    ResolvedConnection c{"ollama", fake_.local_base() + "/", "nomic-embed-text", "unused", std::nullopt, std::nullopt};
    c.space = embedding_space_for(c.adapter, c.endpoint, c.model);
    return c;
  }

  // Runs the coroutine to its end and hands back its result, with the test's own scope as part of
  // what identifies a cached vector.
  std::expected<std::vector<EmbeddingVector>, AiError> embed(const std::vector<std::string>& texts,
                                                             const ResolvedConnection& connection) const {
    return test::run(ai::embedding::embed_texts(scope_, texts, 30, connection));
  }

  EmbeddingProviderFake fake_;
  std::string scope_;
};

TEST_F(EmbeddingDispatch, CachedTextsCostNoRequest) {
  // Nothing to embed, and everything cached: no request, whatever the adapter.
  auto none = embed({}, gemini());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(embed({"alpha beta"}, gemini()).has_value());
  // An adapter that cannot embed makes the cache visible: on a miss the call has to fail with
  // Invalid, and once a vector is stored under the same key the same call succeeds.
  auto other = gemini();
  other.adapter = "anthropic";
  other.space = embedding_space_for(other.adapter, other.endpoint, other.model);
  auto cached_elsewhere = embed({"alpha"}, other);
  ASSERT_FALSE(cached_elsewhere.has_value());
  EXPECT_EQ(cached_elsewhere.error(),
            new_ai_error(AiErrorKind::Invalid, "That adapter cannot perform the selected operation."));
  // The key is built from the scope, the connection and the text, so it must use the changed
  // connection. With the key of gemini() the last call of this test would miss and fail.
  remember_embedding(embedding_cache_key(scope_, other, "alpha"), test::word_vector("alpha"));
  // Taken after the one request that filled the cache, so the final check covers both later calls.
  const auto before = fake_.count();
  // The same text twice still gives two vectors, one for each place in the input.
  auto again = embed({"alpha beta", "alpha beta"}, gemini());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->size(), 2u);
  EXPECT_EQ((*again)[0], test::word_vector("alpha beta"));
  ASSERT_TRUE(embed({"alpha"}, other).has_value());
  EXPECT_EQ(fake_.count(), before);
}

TEST_F(EmbeddingDispatch, GeminiBatchesTheMissesAndKeepsTheirPlaces) {
  // Puts the middle text into the cache first, so that the next call has misses on both sides of a
  // hit.
  ASSERT_TRUE(embed({"second"}, gemini("models/text-embedding-004")).has_value());
  const auto before = fake_.count();
  auto vectors = embed({"first", "second", "third"}, gemini("models/text-embedding-004"));
  ASSERT_TRUE(vectors.has_value()) << vectors.error().message;
  ASSERT_EQ(fake_.count(), before + 1);
  const auto request = fake_.requests().back();
  EXPECT_EQ(request.target, "/v1beta/models/text-embedding-004:batchEmbedContents");
  EXPECT_EQ(request.header("x-goog-api-key"), "gem-key-1");
  EXPECT_EQ(request.header("content-type"), "application/json");
  // Only the two misses are sent, in input order, and each entry names the model and the 768
  // dimensions itself. The "models/" prefix of the configured model appears once, not doubled. The
  // comparison is byte for byte, so a change in member order fails too.
  EXPECT_EQ(
      request.body,
      R"({"requests":[{"content":{"parts":[{"text":"first"}]},"model":"models/text-embedding-004","outputDimensionality":768},)"
      R"({"content":{"parts":[{"text":"third"}]},"model":"models/text-embedding-004","outputDimensionality":768}]})");
  // The batch answers two vectors for three places: its first belongs to place 0 and its second to
  // place 2, with the cached one between them. Filling the places in order of arrival would put
  // "third" where "second" belongs.
  ASSERT_EQ(vectors->size(), 3u);
  EXPECT_EQ((*vectors)[0], test::word_vector("first"));
  EXPECT_EQ((*vectors)[1], test::word_vector("second"));
  EXPECT_EQ((*vectors)[2], test::word_vector("third"));
  // The batch's vectors went into the cache.
  ASSERT_TRUE(embed({"third", "first"}, gemini("models/text-embedding-004")).has_value());
  EXPECT_EQ(fake_.count(), before + 1);
}

TEST_F(EmbeddingDispatch, OneRequestPerMissWhereTheAdapterCannotBatch) {
  // An endpoint naming ":embedContent" is used unchanged for every miss.
  const std::string endpoint = fake_.gemini_base() + "/models/custom:embedContent";
  // The doubled prefix must shrink to a single one: models/models/custom is sent as models/custom.
  auto vectors = embed({"one", "two"}, gemini("models/models/custom", endpoint));
  ASSERT_TRUE(vectors.has_value()) << vectors.error().message;
  auto requests = fake_.requests();
  // Two misses make two requests here, because the fixed address takes one text at a time.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_EQ(r.target, "/v1beta/models/custom:embedContent");
  EXPECT_EQ(requests[0].body,
            R"({"content":{"parts":[{"text":"one"}]},"model":"models/custom","outputDimensionality":768})");
  EXPECT_EQ((*vectors)[1], test::word_vector("two"));

  // One miss goes to the one-text address; the local model server gets its
  // model unchanged, and one batch for two texts.
  ASSERT_TRUE(embed({"three"}, gemini("text-embedding-004")).has_value());
  EXPECT_EQ(fake_.requests().back().target, "/v1beta/models/text-embedding-004:embedContent");
  ASSERT_TRUE(embed({"four"}, local()).has_value());
  EXPECT_EQ(fake_.requests().back().target, "/api/embed");
  // A single text goes out as a plain string, while the two texts below go out as an array.
  EXPECT_EQ(fake_.requests().back().body, R"({"input":"four","model":"nomic-embed-text"})");
  EXPECT_EQ(fake_.requests().back().header("x-goog-api-key"), "");
  auto pair = embed({"five", "six"}, local());
  ASSERT_TRUE(pair.has_value()) << pair.error().message;
  EXPECT_EQ(fake_.requests().back().body, R"({"input":["five","six"],"model":"nomic-embed-text"})");
  EXPECT_EQ((*pair)[1], test::word_vector("six"));
  // Two requests for the fixed address, then one each for "three", "four" and the pair: 2 + 1 + 1
  // + 1 = 5.
  EXPECT_EQ(fake_.count(), 5u);
}

TEST_F(EmbeddingDispatch, FailureTextsOfTheProviders) {
  // One value short of the required 768 and numeric throughout, so that only the length can be at
  // fault.
  const std::string vector_767 = njson(std::vector<double>(767, 0.5)).dump();
  struct Case {
    std::string name;
    // Picks the connection, and with it the reader that judges the reply.
    bool gemini;
    std::vector<std::string> texts;
    FakeHttpServer::Reply reply;
    std::string want;
  };
  // Rows with two texts go through the batch form, rows with one through the single form. A wrong
  // count has its own message, but a right count with unusable entries, such as [1,2] or [{},{}],
  // reads as no embedding. Gemini's own message is passed on with the key replaced, except on the
  // 403, where a fixed text stands in for it; the local server's "boom" is not passed on.
  const std::vector<Case> cases{
      {"local 500",
       false,
       {"a"},
       {500, R"({"error":"boom"})"},
       "The local model server rejected the embedding request."},
      {"local empty", false, {"a"}, {200, R"({"embeddings":[]})"}, "The local model server returned no embedding."},
      {"local not json", false, {"a"}, {200, "<html>"}, "The local model server returned no embedding."},
      {"local one for two",
       false,
       {"a", "b"},
       {200, R"({"embeddings":[)" + njson(test::word_vector("a")).dump() + "]}"},
       "The local model server returned a different number of embeddings than texts."},
      {"local not an array",
       false,
       {"a", "b"},
       {200, R"({"embeddings":[1,2]})"},
       "The local model server returned no embedding."},
      {"local redirect",
       false,
       {"a"},
       {302, "", {{"location", "http://127.0.0.1:1/"}}},
       "The provider redirected the request."},
      {"local 767",
       false,
       {"a"},
       {200, R"({"embeddings":[)" + vector_767 + "]}"},
       "Embedding returned 767 dimensions; this preview requires 768."},
      {"local text values", false, {"a"}, {200, R"({"embeddings":[["x"]]})"}, "Embedding values were not numeric."},
      {"gemini not json", true, {"a"}, {200, "not json"}, "Gemini returned no embedding."},
      {"gemini one for two",
       true,
       {"a", "b"},
       {200, R"({"embeddings":[{"values":)" + njson(test::word_vector("a")).dump() + "}]}"},
       "Gemini returned a different number of embeddings than texts."},
      {"gemini batch without values",
       true,
       {"a", "b"},
       {200, R"({"embeddings":[{},{}]})"},
       "Gemini returned no embedding."},
      {"gemini rejected",
       true,
       {"a"},
       {400, R"({"error":{"message":"bad model","status":"INVALID_ARGUMENT"}})"},
       "Gemini rejected the request: bad model"},
      {"gemini echoes the key",
       true,
       {"a"},
       {400, R"({"error":{"message":"API key gem-key-1 is not valid","status":"INVALID_ARGUMENT"}})"},
       "Gemini rejected the request: API key [redacted] is not valid"},
      {"gemini echoes the key in a batch",
       true,
       {"a", "b"},
       {400, R"({"error":{"message":"key=gem-key-1","status":"INVALID_ARGUMENT"}})"},
       "Gemini rejected the request: key=[redacted]"},
      {"gemini key refused",
       true,
       {"a"},
       {403, R"({"error":{"message":"no","status":"PERMISSION_DENIED"}})"},
       "Gemini authentication was rejected for the tested model."},
      {"gemini redirect",
       true,
       {"a", "b"},
       {301, "", {{"location", "/elsewhere"}}},
       "The provider redirected the request."},
      {"gemini truncated",
       true,
       {"a"},
       {.status = 200, .body = std::string(64, 'x'), .truncate = true},
       "The provider returned an unreadable body."},
  };
  // Counts on across the cases, so a row with texts a and b might send a-4 and b-5, and no later
  // row repeats them.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Copied into the handler, so the scripted answer does not depend on the loop variable.
    const FakeHttpServer::Reply reply = c.reply;
    fake_.script([reply](const FakeHttpServer::Request&) { return std::optional(reply); });
    // Fresh texts each time, so no case is served from the cache.
    std::vector<std::string> texts;
    for (const auto& t : c.texts) texts.push_back(t + "-" + std::to_string(++n));
    const auto before = fake_.count();
    auto got = embed(texts, c.gemini ? gemini() : local());
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), new_ai_error(AiErrorKind::Provider, c.want));
    // Exactly one request also shows that a failure is not retried and that the redirect to
    // /elsewhere is not followed.
    EXPECT_EQ(fake_.count(), before + 1);
    // Nothing of a failed batch was cached: the same texts ask again.
    fake_.script(nullptr);
    // With the script removed the fake answers normally again; the second request proves that the
    // texts were not in the cache.
    ASSERT_TRUE(embed(texts, c.gemini ? gemini() : local()).has_value());
    EXPECT_EQ(fake_.count(), before + 2);
  }
}

TEST_F(EmbeddingDispatch, UnreachableProvidersAndRefusedDestinations) {
  // A port nobody listens on, an address that does not parse, and a local
  // model server on loopback while the operator does not allow it.
  const HeldPort gone;
  // The held port has to outlive the calls below, so it is a local of the whole test.
  const auto closed = gone.port();
  auto down = local();
  down.endpoint = "http://127.0.0.1:" + std::to_string(closed);
  auto garbled = local();
  garbled.endpoint = "127.0.0.1 nowhere";
  // One message covers a closed port, an unreadable address and a refused destination, so the
  // caller cannot tell them apart by the text.
  const AiError unreachable = new_ai_error(AiErrorKind::Provider, "The provider could not be reached.");
  EXPECT_EQ(embed({"x1"}, down).error(), unreachable);
  EXPECT_EQ(embed({"x2"}, garbled).error(), unreachable);
  // Once the fake's origin is no operator base address, its addresses are
  // caller-supplied: loopback is refused to Gemini, and to the local model
  // server unless the operator allows private ranges.
  ::unsetenv("KAVRO_AI_GEMINI_BASE");
  // Private ranges are still allowed at this point, and Gemini is refused all the same. The order
  // matters: clearing both variables first would no longer show that the permission does not help
  // Gemini.
  EXPECT_EQ(embed({"x3"}, gemini()).error(), unreachable);
  ::unsetenv("KAVRO_OUTBOUND_ALLOW_PRIVATE");
  EXPECT_EQ(embed({"x4"}, local()).error(), unreachable);
  // The fake is listening all along, so a count of zero shows that the refusals came before any
  // request was sent.
  EXPECT_EQ(fake_.count(), 0u);
}

TEST_F(EmbeddingDispatch, ACredentialWithAControlCharacterIsNeverSent) {
  auto c = gemini();
  // CR LF ends a header line, so sent as it stands this value would put a second header into the
  // request. The call must fail before anything goes out.
  c.credential = "key\r\nx-injected: 1";
  EXPECT_EQ(embed({"y"}, c).error(), new_ai_error(AiErrorKind::Provider, "The provider could not be reached."));
  EXPECT_EQ(fake_.count(), 0u);
}

}  // namespace
}  // namespace kavro::ai::provider
