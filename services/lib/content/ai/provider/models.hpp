#pragma once
// Adapter and operation ids, and the models offered for each adapter.

#include <array>
#include <optional>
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

// The models agent replies are written with, whole ids compared byte for
// byte: the reply checks its model against these, and the AI settings offer
// them as the choice for the feature.
inline constexpr std::array<std::string_view, 4> kReplyModels{"claude-opus-5", "claude-sonnet-5", "claude-haiku-4-5",
                                                              "claude-haiku-4-5-20251001"};

[[nodiscard]] bool is_reply_model(std::string_view model);

// A feature that takes one adapter's listed models only.
struct FeatureModels {
  std::string_view adapter;
  std::span<const std::string_view> models;
};

// The closed list of a feature (agents.reply: an Anthropic connection and
// kReplyModels); nothing for a feature whose model only its operation's
// check bounds.
[[nodiscard]] std::optional<FeatureModels> feature_models(std::string_view feature_key);

// How the AI settings name an adapter ("Anthropic", "Document AI").
[[nodiscard]] std::string_view adapter_label(std::string_view adapter);

// The refusal of a model outside a feature's list, naming what it takes.
[[nodiscard]] std::string feature_models_refusal(std::string_view feature_label, const FeatureModels& accepted);

// [{"id":…,"operation":…},…] in list order.
[[nodiscard]] json::Value model_list_json(std::span<const BuiltinModel> models);

}  // namespace kavro::ai::provider
