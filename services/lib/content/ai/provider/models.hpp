#pragma once
// Adapter and operation ids, and the models offered for each adapter.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::ai::provider {

inline constexpr std::string_view kAdapterGemini = "gemini";
inline constexpr std::string_view kAdapterAnthropic = "anthropic";
inline constexpr std::string_view kAdapterOllama = "ollama";
inline constexpr std::string_view kAdapterDeepgram = "deepgram";
inline constexpr std::string_view kAdapterDocumentAi = "documentai";

inline constexpr std::string_view kOpGenerate = "generate";
inline constexpr std::string_view kOpEmbed = "embed";
inline constexpr std::string_view kOpDescribe = "describe";
inline constexpr std::string_view kOpTranscribe = "transcribe";
inline constexpr std::string_view kOpOcr = "ocr";

// A model id and the operation it serves; the built-in lists, a connection's
// own list and the model entries of requests share it.
struct BuiltinModel {
  std::string id;
  std::string operation;

  friend bool operator==(const BuiltinModel&, const BuiltinModel&) = default;
};

[[nodiscard]] bool is_operation_id(std::string_view operation);

// The models offered for an adapter; an unknown id gets the general-purpose
// service's list.
[[nodiscard]] std::vector<BuiltinModel> builtin_models(std::string_view adapter);

// [{"id":…,"operation":…},…] in list order.
[[nodiscard]] json::Value model_list_json(std::span<const BuiltinModel> models);

}  // namespace kavro::ai::provider
