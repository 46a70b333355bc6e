#pragma once
// The arguments of the module administration tools: child modules, module
// secrets, the storage cap, and the Web App's packages and build. The last
// two are read in process only, after the caller's `module` key is removed.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "tool_kit/arg_spec.hpp"

namespace kavro::tool_kit {

enum class EnvAction : std::uint8_t { kSet, kList, kDelete };
enum class ModuleStorageAction : std::uint8_t { kAccount, kSetCap, kClearCap };

extern const EnumSpec kEnvAction;
extern const EnumSpec kModuleStorageAction;

struct CreateModuleArgs {
  std::string module;  // the parent
  std::string child;   // the new child's display name
  std::optional<std::string> repository;
  std::optional<std::string> connection;
  std::optional<std::string> branch;
  std::optional<std::string> directory;
  std::optional<std::string> official;
};
struct DeleteModuleArgs {
  std::string module;  // the parent
  std::string child;   // the child's module ID
  std::string confirm_name;
  std::string confirm_incarnation;
};
struct ModuleSecretsArgs {
  std::string module;
  EnvAction action = EnvAction::kSet;
  std::optional<std::string> name;
  std::optional<std::string> value;  // a secret
};
struct ModuleStorageArgs {
  std::string module;
  ModuleStorageAction action = ModuleStorageAction::kAccount;
  std::optional<std::int64_t> cap_canonical_bytes;
};
struct WebAppPackagesArgs {
  std::vector<std::string> add;
  std::vector<std::string> remove;
};
struct BuildWebAppArgs {};

extern const RecordSpec kCreateModuleArgs;
extern const RecordSpec kDeleteModuleArgs;
extern const RecordSpec kModuleSecretsArgs;
extern const RecordSpec kModuleStorageArgs;
extern const RecordSpec kWebAppPackagesArgs;
extern const RecordSpec kBuildWebAppArgs;

// Each fails with the reader's text.
[[nodiscard]] std::expected<CreateModuleArgs, std::string> deserialize_create_module_args(const nlohmann::json& v);
[[nodiscard]] std::expected<DeleteModuleArgs, std::string> deserialize_delete_module_args(const nlohmann::json& v);
[[nodiscard]] std::expected<ModuleSecretsArgs, std::string> deserialize_module_secrets_args(const nlohmann::json& v);
[[nodiscard]] std::expected<ModuleStorageArgs, std::string> deserialize_module_storage_args(const nlohmann::json& v);
// These two take the object after `module` was removed.
[[nodiscard]] std::expected<WebAppPackagesArgs, std::string> deserialize_web_app_packages_args(const nlohmann::json& v);
[[nodiscard]] std::expected<BuildWebAppArgs, std::string> deserialize_build_web_app_args(const nlohmann::json& v);

// The in-process entries of the two Web App tools: the key `module` is
// removed whatever its value (the module is the caller's admitted one), the
// rest read; a failure reads "<tool>: invalid arguments: <reader's text>".
[[nodiscard]] std::expected<WebAppPackagesArgs, std::string> parse_in_process_web_app_packages_args(
    nlohmann::json arguments);
[[nodiscard]] std::expected<BuildWebAppArgs, std::string> parse_in_process_build_web_app_args(nlohmann::json arguments);

}  // namespace kavro::tool_kit
