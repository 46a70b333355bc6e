/*
 * Holds the fixed tables of operations, models and adapter names, and the texts and JSON made from
 * them. Lookups compare ids exactly, case included. feature_models gives a feature's closed list,
 * which feature_models_refusal turns into a sentence for the user.
 */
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
  // The explicit empty list keeps this adapter from falling through to the Gemini models below.
  if (adapter == kAdapterDocumentAi) return {};
  // An entry pairs a model with one operation, so a model that serves two is listed twice.
  return {{"gemini-2.5-flash", "describe"}, {"gemini-embedding-2", "embed"}, {"gemini-2.5-flash", "generate"}};
}

bool is_reply_model(std::string_view model) {
  for (auto id : kReplyModels) {
    if (id == model) return true;
  }
  return false;
}

std::optional<FeatureModels> feature_models(std::string_view feature_key) {
  // The span points at a constant with static lifetime, so the result can be kept and copied
  // freely.
  if (feature_key == "agents.reply") return FeatureModels{kAdapterAnthropic, kReplyModels};
  return std::nullopt;
}

std::string_view adapter_label(std::string_view adapter) {
  if (adapter == kAdapterAnthropic) return "Anthropic";
  if (adapter == kAdapterOllama) return "Ollama";
  if (adapter == kAdapterDeepgram) return "Deepgram";
  if (adapter == kAdapterDocumentAi) return "Document AI";
  if (adapter == kAdapterGemini) return "Gemini";
  // An unknown id is its own label; the view then refers to the caller's text and must not outlive
  // it.
  return adapter;
}

std::string feature_models_refusal(std::string_view feature_label, const FeatureModels& accepted) {
  std::string text(feature_label);
  text += " take ";
  const std::string_view adapter = adapter_label(accepted.adapter);
  // The article follows the label's first letter, capitals only: "an Anthropic", "a Gemini". The
  // empty test must come first, because front() on an empty view is undefined.
  text += !adapter.empty() && std::string_view("AEIOU").find(adapter.front()) != std::string_view::npos ? "an " : "a ";
  text += adapter;
  text += " connection and one of these models: ";
  for (std::size_t i = 0; i < accepted.models.size(); ++i) {
    // The last of several models is joined with " or ", earlier ones with a comma: four ids read
    // "A, B, C or D", and a single id gets no separator.
    if (i > 0) text += i + 1 == accepted.models.size() ? " or " : ", ";
    text += accepted.models[i];
  }
  text += ".";
  return text;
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
