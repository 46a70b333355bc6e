#pragma once
// The arguments of `ai_integration`: the target module and, beside it in
// the same object, the one AI request record that the AI settings door also
// reads; its models and conversion settings are nested records.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "conversion/conversion_settings_request.hpp"
#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

enum class AiAction : std::uint8_t {
  kStatus,
  kSaveConnection,
  kRemoveConnection,
  kSelectFeature,
  kSaveConversionSettings,
};

extern const EnumSpec kAiAction;

struct AiModel {
  std::string id;
  std::string operation;
};

struct AiRequest {
  AiAction action = AiAction::kStatus;
  std::optional<std::string> connection_id;
  std::optional<std::string> label;
  std::optional<std::string> adapter;
  std::optional<std::string> endpoint;
  std::optional<std::string> secret;  // the provider credential
  std::optional<bool> enabled;
  std::optional<std::string> model;
  std::optional<std::string> feature_key;
  std::optional<std::string> connection_owner;
  std::optional<std::vector<AiModel>> models;
  std::optional<conversion::ConversionSettingsRequest> conversion;
};

struct AiIntegrationArgs {
  std::string module;
  AiRequest request;
};

extern const RecordSpec kAiModel;
extern const RecordSpec kConversionSettingsRequest;
extern const RecordSpec kAiRequest;
extern const RecordSpec kAiIntegrationArgs;

// Fails with the reader's text. The pair: a wrong `module`, then a missing
// one, then the request's fields, then "unknown field `k`" without a list.
[[nodiscard]] std::expected<AiIntegrationArgs, std::string> deserialize_ai_integration_args(const nlohmann::json& v);
// The request alone, a plain record (unknown keys refused at once, listed).
[[nodiscard]] std::expected<AiRequest, std::string> deserialize_ai_request(const nlohmann::json& v);

}  // namespace kavro::tool_kit
