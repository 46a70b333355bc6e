/*
 * Builds the identity of an embedding space, converts it to JSON and back, and reads vectors out
 * of provider replies. A reply goes through embedding_from_response, which locates the list of
 * values, and then parse_embedding_values, which checks it. No state is kept here, and input of
 * the wrong form comes back as an empty optional or a Provider error.
 */
#include "ai/provider/embedding_space.hpp"

#include <fmt/format.h>

#include "json/pointer.hpp"
#include "text/trailing_slashes.hpp"

namespace kavro::ai::provider {

EmbeddingSpace embedding_space_for(std::string_view adapter, std::string_view endpoint, std::string_view model) {
  return EmbeddingSpace{std::string(adapter), std::string(text::without_trailing_slashes(endpoint)), std::string(model),
                        kEmbeddingDims, std::string(kEmbeddingTaskFormat)};
}

json::Value embedding_space_json(const EmbeddingSpace& space) {
  return json::Value::object({
      json::Member{"adapter", json::Value::string(space.adapter)},
      json::Member{"endpoint", json::Value::string(space.endpoint)},
      json::Member{"model", json::Value::string(space.model)},
      json::Member{"dims", json::Value::number(std::to_string(space.dims))},
      json::Member{"task", json::Value::string(space.task)},
  });
}

std::optional<EmbeddingSpace> embedding_space_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  EmbeddingSpace space;
  for (auto [name, text] : {std::pair{"adapter", &space.adapter}, std::pair{"endpoint", &space.endpoint},
                            std::pair{"model", &space.model}, std::pair{"task", &space.task}}) {
    const json::Value* member = value.find(name);
    if (member == nullptr || !member->is_string()) return std::nullopt;
    *text = member->as_string();
  }
  // The count is not compared with kEmbeddingDims: a stored 512 is read back as 512, and the
  // result is then unequal to a space made by embedding_space_for.
  const json::Value* dims = value.find("dims");
  auto count = dims != nullptr && dims->is_number() ? dims->as_u64() : std::nullopt;
  if (!count) return std::nullopt;
  space.dims = *count;
  return space;
}

std::expected<EmbeddingVector, AiError> parse_embedding_values(std::span<const json::Value> values) {
  EmbeddingVector out;
  out.reserve(values.size());
  for (const auto& v : values) {
    auto d = v.is_number() ? v.as_double() : std::nullopt;
    if (!d) return std::unexpected(new_ai_error(AiErrorKind::Provider, "Embedding values were not numeric."));
    out.push_back(*d);
  }
  // Checked after the conversion, so three values with a string among them report the non-numeric
  // one, while three numbers report "Embedding returned 3 dimensions; this preview requires 768."
  if (out.size() != kEmbeddingDims) {
    return std::unexpected(new_ai_error(
        AiErrorKind::Provider,
        fmt::format("Embedding returned {} dimensions; this preview requires {}.", out.size(), kEmbeddingDims)));
  }
  return out;
}

std::expected<EmbeddingVector, AiError> embedding_from_response(const json::Value& reply) {
  const json::Value* values = json::at_pointer(reply, "/embedding/values");
  // The second path is tried only if the first finds nothing; a first hit that is not an array
  // fails below.
  if (values == nullptr) values = json::at_pointer(reply, "/embeddings/0/values");
  if (values == nullptr || !values->is_array()) {
    return std::unexpected(new_ai_error(AiErrorKind::Provider, "Gemini returned no embedding."));
  }
  return parse_embedding_values(values->items());
}

}  // namespace kavro::ai::provider
