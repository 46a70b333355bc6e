#pragma once
// The body of the root module's instance configuration request: one JSON
// object tagged by "action". The two actions that carry data accept exactly
// their members; the five without data ignore any others.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kavro::app_api {

namespace instance_action {
struct SaveBackupS3 {
  std::string bucket;
  std::string region;
  std::optional<std::string> prefix;
  std::string auth;
};
struct SaveBackupS3Keys {
  std::string access_key;
  std::string secret_key;
};
struct RemoveBackupS3Keys {};
struct RemoveBackupS3 {};
struct TestBackupS3 {};
struct RemoveBackupDestination {};
struct RemoveBackupToken {};
}  // namespace instance_action

using InstanceMutation =
    std::variant<app_api::instance_action::SaveBackupS3, app_api::instance_action::SaveBackupS3Keys,
                 app_api::instance_action::RemoveBackupS3Keys, app_api::instance_action::RemoveBackupS3,
                 app_api::instance_action::TestBackupS3, app_api::instance_action::RemoveBackupDestination,
                 app_api::instance_action::RemoveBackupToken>;

// The reading error: what was wrong, then " at line L column C". Never
// quotes a member's value, so the secret key cannot reach an error text.
[[nodiscard]] std::expected<InstanceMutation, std::string> read_instance_mutation(std::string_view body);

}  // namespace kavro::app_api
