#include "ai/provider/models.hpp"

#include <array>

namespace kavro::ai::provider {

bool is_operation_id(std::string_view operation) {
  static constexpr std::array kOperations{kOpGenerate, kOpEmbed, kOpDescribe, kOpTranscribe, kOpOcr};
  for (auto op : kOperations) {
    if (op == operation) return true;
  }
  return false;
}

std::vector<BuiltinModel> builtin_models(std::string_view adapter) {
  if (adapter == kAdapterAnthropic) {
    return {{"claude-opus-5", "generate"}, {"claude-sonnet-5", "generate"}, {"claude-haiku-4-5", "generate"}};
  }
  if (adapter == kAdapterOllama) return {{"nomic-embed-text", "embed"}, {"llama3.2", "generate"}};
  if (adapter == kAdapterDeepgram) return {{"nova-3", "transcribe"}};
  if (adapter == kAdapterDocumentAi) return {};
  return {{"gemini-2.5-flash", "describe"}, {"gemini-embedding-2", "embed"}, {"gemini-2.5-flash", "generate"}};
}

json::Value model_list_json(std::span<const BuiltinModel> models) {
  std::vector<json::Value> items;
  items.reserve(models.size());
  for (const auto& m : models) {
    items.push_back(json::Value::object(
        {json::Member{"id", json::Value::string(m.id)}, json::Member{"operation", json::Value::string(m.operation)}}));
  }
  return json::Value::array(std::move(items));
}

}  // namespace kavro::ai::provider
