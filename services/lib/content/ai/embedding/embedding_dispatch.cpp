/*
 * Turns texts into embedding vectors, serving what it can from the cache and asking the
 * connection's provider for the rest. embed_texts keeps one slot per text, lists the misses with
 * their positions, and sends them as a batch where adapter and endpoint allow it, otherwise one by
 * one. Every request goes through post_provider_json, which hands back non-2xx answers so that
 * each provider's error can be read from its body. Fresh vectors are cached and put in their
 * slots, so the result keeps the order of the texts.
 */
#include "ai/embedding/embedding_dispatch.hpp"

#include <array>
#include <chrono>
#include <optional>

#include "ai/provider/endpoints.hpp"
#include "ai/provider/models.hpp"
#include "ai/provider/provider_exchange.hpp"
#include "ai/provider/vector_cache.hpp"
#include "http/http_client.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "text/trailing_slashes.hpp"

namespace kavro::ai::embedding {

namespace {

constexpr std::string_view kEmbedUnreachable = "The provider could not be reached.";
constexpr std::string_view kEmbedRedirected = "The provider redirected the request.";
constexpr std::string_view kEmbedUnreadableBody = "The provider returned an unreadable body.";
constexpr std::string_view kCannotEmbed = "That adapter cannot perform the selected operation.";
constexpr std::string_view kGeminiNoEmbedding = "Gemini returned no embedding.";
constexpr std::string_view kGeminiCount = "Gemini returned a different number of embeddings than texts.";
constexpr std::string_view kLocalRejected = "The local model server rejected the embedding request.";
constexpr std::string_view kLocalNoEmbedding = "The local model server returned no embedding.";
constexpr std::string_view kLocalCount = "The local model server returned a different number of embeddings than texts.";
constexpr std::string_view kBatchCount = "The provider returned a different number of embeddings than texts.";
// An endpoint containing this is already the full address for one text; embed_texts then uses it
// as it stands and sends no batch.
constexpr std::string_view kGeminiOneTextMarker = ":embedContent";
// Stripped by bare_gemini_model for the URL path and put back for the "model" field of a body.
constexpr std::string_view kGeminiModelPrefix = "models/";
constexpr std::string_view kGeminiKeyHeader = "x-goog-api-key";
// A vector of 768 numbers is some 15 KB of JSON; an answer far beyond any
// batch the callers send is not read into memory.
constexpr std::size_t kEmbeddingReplyMax = std::size_t{64} << 20;

ai::provider::AiError embedding_provider_error(std::string_view text) {
  return ai::provider::new_ai_error(ai::provider::AiErrorKind::Provider, text);
}

// A text the cache did not serve: its key, its place among the texts, the text.
struct EmbeddingMiss {
  // Computed once at lookup and used again to store the vector, so both steps share the same key.
  ai::provider::EmbeddingCacheKey key;
  std::size_t position = 0;
  std::string_view text;
};

// Serves both as a whole body and as one element of a batch's "requests", which is why each
// carries its own model. A bare model "m1" is written as "models/m1".
json::Value gemini_one_text_body(std::string_view text, std::string_view bare_model) {
  auto part = json::Value::object({json::Member{"text", json::Value::string(std::string(text))}});
  auto content = json::Value::object({json::Member{"parts", json::Value::array({std::move(part)})}});
  return json::Value::object({
      json::Member{"content", std::move(content)},
      json::Member{"model", json::Value::string(std::string(kGeminiModelPrefix) + std::string(bare_model))},
      json::Member{"outputDimensionality", json::Value::number(std::to_string(ai::provider::kEmbeddingDims))},
  });
}

// `input` is a string for one text or an array of strings for a batch; the rest of the body is the
// same.
json::Value local_model_body(json::Value input, std::string_view model) {
  return json::Value::object(
      {json::Member{"input", std::move(input)}, json::Member{"model", json::Value::string(std::string(model))}});
}

// Null for a non-object as well as for a missing name, so callers need one test for both.
const json::Value* member_of(const json::Value& value, std::string_view name) {
  return value.is_object() ? value.find(name) : nullptr;
}

using Vectors = std::expected<std::vector<ai::provider::EmbeddingVector>, ai::provider::AiError>;

// The texts a batch answer fails with, and where an element keeps its numbers.
struct BatchReading {
  std::string_view no_embedding;
  std::string_view count_differs;
  // Returns null when the element has no such place; batch_vectors treats that as no embedding.
  const json::Value* (*values_of)(const json::Value& element);
};

// Gemini wraps the numbers, as in {"values": [0.1, 0.2]}, while the local server's element is the
// array itself.
const json::Value* gemini_element_values(const json::Value& element) { return member_of(element, "values"); }
const json::Value* local_element_values(const json::Value& element) { return &element; }

constexpr BatchReading kGeminiBatch{kGeminiNoEmbedding, kGeminiCount, gemini_element_values};
constexpr BatchReading kLocalBatch{kLocalNoEmbedding, kLocalCount, local_element_values};

// "embeddings" must be an array of one element per text sent, each holding
// an array of numbers.
Vectors batch_vectors(const json::Value& reply, std::size_t expected, const BatchReading& reading) {
  const json::Value* embeddings = member_of(reply, "embeddings");
  if (embeddings == nullptr || !embeddings->is_array()) {
    return std::unexpected(embedding_provider_error(reading.no_embedding));
  }
  // Compared before any element is parsed. Two texts answered by an empty array therefore fail
  // with count_differs, not no_embedding.
  if (embeddings->items().size() != expected) return std::unexpected(embedding_provider_error(reading.count_differs));
  std::vector<ai::provider::EmbeddingVector> out;
  for (const auto& item : embeddings->items()) {
    const json::Value* values = reading.values_of(item);
    if (values == nullptr || !values->is_array()) {
      return std::unexpected(embedding_provider_error(reading.no_embedding));
    }
    auto vector = ai::provider::parse_embedding_values(values->items());
    // One bad element fails the whole batch; the vectors parsed before it are dropped.
    if (!vector) return std::unexpected(std::move(vector.error()));
    out.push_back(std::move(*vector));
  }
  return out;
}

// Reads the answer to a single string input, which still arrives as an array of vectors. Only the
// first element is looked at; the order of the tests keeps front() from running on an empty array.
std::expected<ai::provider::EmbeddingVector, ai::provider::AiError> local_single_vector(const json::Value& reply) {
  const json::Value* embeddings = member_of(reply, "embeddings");
  if (embeddings == nullptr || !embeddings->is_array() || embeddings->items().empty() ||
      !embeddings->items().front().is_array()) {
    return std::unexpected(embedding_provider_error(kLocalNoEmbedding));
  }
  return ai::provider::parse_embedding_values(embeddings->items().front().items());
}

using Header = std::pair<std::string_view, std::string_view>;

}  // namespace

// Strips the prefix as often as it occurs: "models/models/m1" gives "m1". The result is a view
// into the argument and must not outlive it.
std::string_view bare_gemini_model(std::string_view model) {
  while (model.starts_with(kGeminiModelPrefix)) model.remove_prefix(kGeminiModelPrefix.size());
  return model;
}

// Fails only when no usable exchange took place: nothing sent, a redirect, or a broken or
// oversized body. Any other status comes back as a reply with `success` set accordingly, for the
// caller to judge. `headers` is a span of views, and the coroutine reads it only once awaited, so
// the caller must keep the strings alive until then.
boost::asio::awaitable<std::expected<ProviderReply, ai::provider::AiError>> post_provider_json(
    std::string url, std::span<const std::pair<std::string_view, std::string_view>> headers, json::Value body,
    std::uint64_t timeout_secs, http::OutboundRule destination) {
  auto client = ai::provider::shared_ai_http_client();
  if (!client) co_return std::unexpected(std::move(client.error()));
  auto target = http::parse_http_url(url);
  if (!target) co_return std::unexpected(embedding_provider_error(kEmbedUnreachable));
  http::ClientRequest request;
  request.method = "POST";
  request.origin = std::move(target->first);
  request.target = std::move(target->second);
  request.headers.emplace_back("content-type", "application/json");
  for (const auto& [name, value] : headers) {
    // Checked before the request is opened, so a credential that does not fit a header fails here
    // and nothing is sent.
    if (ai::provider::unsendable_header_value(value))
      co_return std::unexpected(embedding_provider_error(kEmbedUnreachable));
    request.headers.emplace_back(std::string(name), std::string(value));
  }
  // A credential travels only over TLS, except to this machine.
  if (!headers.empty() && !ai::provider::credential_may_travel(request.origin)) {
    // A request without extra headers skips this test, so a local model server, called without a
    // key, is not held to TLS by it; the destination rule goes along either way.
    co_return std::unexpected(embedding_provider_error(kEmbedUnreachable));
  }
  request.body = json::write_compact(body);
  request.timeout = std::chrono::seconds(timeout_secs);
  request.destination = destination;

  auto opening = (*client)->open(request);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(embedding_provider_error(kEmbedUnreachable));
  const unsigned status = opened->status();
  if (status >= 300 && status <= 399) co_return std::unexpected(embedding_provider_error(kEmbedRedirected));
  std::string text;
  while (true) {
    auto reading = opened->next_chunk();
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return std::unexpected(embedding_provider_error(kEmbedUnreadableBody));
    // An empty chunk marks the end of the body.
    if (chunk->empty()) break;
    text += *chunk;
    // Tested after appending, so memory can exceed the 67108864 bytes by at most the last chunk.
    if (text.size() > kEmbeddingReplyMax) co_return std::unexpected(embedding_provider_error(kEmbedUnreadableBody));
  }
  auto parsed = json::read(text);
  ProviderReply reply;
  reply.success = status >= 200 && status <= 299;
  // A body that is not JSON is no failure here: reply.body keeps its default and reply.text the
  // raw answer, and the callers' readers then look for their members in the body.
  if (parsed) reply.body = std::move(*parsed);
  reply.text = std::move(text);
  co_return reply;
}

// The arguments are views and a reference, so `texts`, `scope` and `connection` must stay alive
// until the awaitable has finished. The first failure ends the call and no partial result is
// returned.
boost::asio::awaitable<std::expected<std::vector<ai::provider::EmbeddingVector>, ai::provider::AiError>> embed_texts(
    std::string_view scope, std::span<const std::string> texts, std::uint64_t timeout_secs,
    const ai::provider::ResolvedConnection& connection) {
  // An empty slot stands for a text still without a vector; each must be filled before collect
  // runs.
  std::vector<std::optional<ai::provider::EmbeddingVector>> slots(texts.size());
  std::vector<EmbeddingMiss> misses;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const auto key = ai::provider::embedding_cache_key(scope, connection, texts[i]);
    if (auto cached = ai::provider::cached_embedding(key)) {
      slots[i] = std::move(*cached);
    } else {
      // The miss keeps a view into `texts`, not a copy. A text that occurs twice and is not cached
      // gives two misses, because nothing is stored until the answers arrive.
      misses.push_back(EmbeddingMiss{key, i, texts[i]});
    }
  }
  // Dereferences each slot unchecked and moves its vector out, so it may run only once, after the
  // last slot is filled.
  const auto collect = [&slots] {
    std::vector<ai::provider::EmbeddingVector> out;
    out.reserve(slots.size());
    for (auto& slot : slots) out.push_back(std::move(*slot));
    return out;
  };
  // With every text cached, or none given, no request is made and the adapter is not even looked
  // at.
  if (misses.empty()) co_return collect();

  const std::string_view adapter = connection.adapter;
  const std::string base(text::without_trailing_slashes(connection.endpoint));
  const std::string_view bare_model = bare_gemini_model(connection.model);
  const auto rule = ai::provider::endpoint_outbound_rule(adapter, connection.endpoint);
  // Lives in this coroutine's frame, so the span passed to post_provider_json stays valid across
  // the awaits.
  const std::array<Header, 1> gemini_headers{Header{kGeminiKeyHeader, connection.credential}};
  const bool gemini_one_text_endpoint = connection.endpoint.find(kGeminiOneTextMarker) != std::string::npos;

  std::optional<std::vector<ai::provider::EmbeddingVector>> batch;
  // A batch needs at least two misses; a single one takes the one-text path at the end, whose
  // answer has a different reader.
  if (misses.size() > 1 && adapter == ai::provider::kAdapterOllama) {
    std::vector<json::Value> inputs;
    // Inputs are added in the order of `misses`, which later ties vector i of the answer to miss
    // i.
    for (const auto& miss : misses) inputs.push_back(json::Value::string(std::string(miss.text)));
    auto exchange = post_provider_json(base + "/api/embed", {},
                                       local_model_body(json::Value::array(std::move(inputs)), connection.model),
                                       timeout_secs, rule);
    auto reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success) co_return std::unexpected(embedding_provider_error(kLocalRejected));
    auto vectors = batch_vectors(reply->body, misses.size(), kLocalBatch);
    if (!vectors) co_return std::unexpected(std::move(vectors.error()));
    batch = std::move(*vectors);
  } else if (misses.size() > 1 && adapter == ai::provider::kAdapterGemini && !gemini_one_text_endpoint) {
    std::vector<json::Value> requests;
    // As with the local batch, the order of `misses` carries over to the answer; each text gets
    // its complete one-text body.
    for (const auto& miss : misses) requests.push_back(gemini_one_text_body(miss.text, bare_model));
    auto body = json::Value::object({json::Member{"requests", json::Value::array(std::move(requests))}});
    auto exchange = post_provider_json(base + "/models/" + std::string(bare_model) + ":batchEmbedContents",
                                       gemini_headers, std::move(body), timeout_secs, rule);
    auto reply = co_await std::move(exchange);
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    if (!reply->success)
      co_return std::unexpected(ai::provider::gemini_error_from_response(reply->body, connection.credential));
    auto vectors = batch_vectors(reply->body, misses.size(), kGeminiBatch);
    if (!vectors) co_return std::unexpected(std::move(vectors.error()));
    batch = std::move(*vectors);
  } else {
    // Reached for a single miss, for a Gemini endpoint that takes one text, and for adapters
    // handled by neither batch. Requests run one after another, each with its own timeout_secs, so
    // the total time grows with the number of misses.
    for (const auto& miss : misses) {
      // Starts out as the failure that stands if neither adapter branch below replaces it; any
      // other adapter thus fails at its first miss, without a request.
      std::expected<ai::provider::EmbeddingVector, ai::provider::AiError> vector =
          std::unexpected(ai::provider::new_ai_error(ai::provider::AiErrorKind::Invalid, kCannotEmbed));
      if (adapter == ai::provider::kAdapterGemini) {
        // A full one-text address is used untouched, including any trailing slash; otherwise the
        // address is built from the trimmed base.
        std::string url = gemini_one_text_endpoint ? connection.endpoint
                                                   : base + "/models/" + std::string(bare_model) + ":embedContent";
        auto exchange = post_provider_json(std::move(url), gemini_headers, gemini_one_text_body(miss.text, bare_model),
                                           timeout_secs, rule);
        auto reply = co_await std::move(exchange);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!reply->success)
          co_return std::unexpected(ai::provider::gemini_error_from_response(reply->body, connection.credential));
        vector = ai::provider::embedding_from_response(reply->body);
      } else if (adapter == ai::provider::kAdapterOllama) {
        auto exchange = post_provider_json(
            base + "/api/embed", {}, local_model_body(json::Value::string(std::string(miss.text)), connection.model),
            timeout_secs, rule);
        auto reply = co_await std::move(exchange);
        if (!reply) co_return std::unexpected(std::move(reply.error()));
        if (!reply->success) co_return std::unexpected(embedding_provider_error(kLocalRejected));
        vector = local_single_vector(reply->body);
      }
      if (!vector) co_return std::unexpected(std::move(vector.error()));
      // Stored before the move below empties the vector. As each answer is stored on arrival, a
      // later failure in this loop does not undo the entries already made.
      ai::provider::remember_embedding(miss.key, *vector);
      slots[miss.position] = std::move(*vector);
    }
    co_return collect();
  }

  // Keeps the index into `batch` below within range, whichever branch filled it.
  if (batch->size() != misses.size()) co_return std::unexpected(embedding_provider_error(kBatchCount));
  for (std::size_t i = 0; i < misses.size(); ++i) {
    ai::provider::remember_embedding(misses[i].key, (*batch)[i]);
    // Puts answers back among the cached ones: with texts 0 and 2 missed out of three, batch[0]
    // goes to slot 0 and batch[1] to slot 2, while slot 1 keeps its cached vector.
    slots[misses[i].position] = std::move((*batch)[i]);
  }
  co_return collect();
}

}  // namespace kavro::ai::embedding
