#pragma once
// The checks a connection passes before it is saved or used, the name of its
// credential entry and the id of a new connection. Pure computation.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ai/provider/ai_error.hpp"
#include "ai/provider/models.hpp"

namespace kavro::ai::provider {

// The parsed key file of a document OCR connection.
struct ConversionServiceAccount {
  std::string type;
  std::string client_email;
  std::string private_key;
  std::optional<std::string> private_key_id;
  std::optional<std::string> token_uri;
};

// The calling module: its id and incarnation.
struct ModuleRef {
  std::string module_id;
  std::string incarnation;
};

inline constexpr std::size_t kCredentialMaxBytes = 65536;

[[nodiscard]] std::expected<void, AiError> check_credential(std::string_view adapter, std::string_view credential);
[[nodiscard]] std::expected<ConversionServiceAccount, AiError> parse_service_account(std::string_view text);
// The processor id (a slice of `model`) of "projects/…/locations/…/processors/…".
[[nodiscard]] std::expected<std::string_view, AiError> check_processor_resource(std::string_view model);
[[nodiscard]] std::expected<void, AiError> check_model_for_operation(std::string_view adapter, std::string_view model,
                                                                     std::string_view operation);
[[nodiscard]] std::expected<void, AiError> check_models(std::string_view adapter, std::span<const BuiltinModel> models);
[[nodiscard]] std::expected<void, AiError> check_connection_usable(const ModuleRef& caller, std::string_view owner,
                                                                   std::string_view owner_incarnation, bool enabled);

// "AI_" and the connection's bare key, blanks trimmed.
[[nodiscard]] std::string ai_secret_name(std::string_view connection_id);
// The given id when present and not empty, else "ai_connection:" and a
// fresh random UUID in 32 hexadecimal digits.
[[nodiscard]] std::string new_connection_id(std::optional<std::string_view> given);

}  // namespace kavro::ai::provider
