#include "tool_kit/module_admin_args.hpp"

#include <array>

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"
#include "tool_kit/arguments_error.hpp"

namespace kavro::tool_kit {
namespace {

constexpr std::array<std::string_view, 3> kEnvActions = {"set", "list", "delete"};
constexpr std::array<std::string_view, 3> kStorageActions = {"account", "set_cap", "clear_cap"};

const FieldSpec kCreateFields[] = {
    required_text("module", "Parent module ID (create_module's returned child, not the browser key)."),
    required_text("child", "Human display name such as Guestbook. The returned child field is the new module ID."),
    optional_text("repository",
                  "GitHub or other Git URL for this module's own repository. When set, creation\n"
                  "acquires that source instead of placing the standard Core scaffold.",
                  true),
    optional_text("connection",
                  "Explicit custom-source connection: anonymous or secret:NAME in the parent module. Never a value."),
    optional_text("branch", "Branch to acquire. Defaults to main when repository is set.", true),
    optional_text("directory", "Optional directory inside the repository that holds the complete module.", true),
    optional_text("official",
                  "Catalog id from this module's official_module table (for example core).\n"
                  "Mutually exclusive with repository.",
                  true),
};

const FieldSpec kDeleteFields[] = {
    required_text("module", "Parent module ID you administer (same admission as create_module)."),
    required_text("child", "Exact child module ID to delete (create_module's returned child), not the browser key."),
    required_text("confirm_name", "Exact current human name of that child; must match the registry row."),
    required_text("confirm_incarnation", "Exact current incarnation UUID of that child lifetime."),
};

const FieldSpec kSecretsFields[] = {
    required_text("module"),
    required_enum("action", kEnvAction),
    optional_text("name"),
    optional_text("value"),
};

const FieldSpec kStorageFields[] = {
    required_text("module"),
    {.name = "action", .form = Form::kEnum, .presence = Presence::kDefaulted, .enumeration = &kModuleStorageAction},
    optional_of("cap_canonical_bytes", Form::kI64),
};

const FieldSpec kPackagesFields[] = {
    defaulted("add", Form::kStrings, "[]",
              "Packages to add: an npm name, optionally with @version or a range, e.g. \"chart.js\" or "
              "\"chart.js@^4\"."),
    defaulted("remove", Form::kStrings, "[]", "Package names to remove, without a version."),
};

template <class T>
std::expected<T, std::string> in_process(std::string_view tool, nlohmann::json arguments,
                                         std::expected<T, std::string> (*read)(const nlohmann::json&)) {
  if (arguments.is_object()) arguments.erase("module");
  auto r = read(arguments);
  if (!r) return std::unexpected(in_process_arguments_error(tool, r.error()));
  return r;
}

}  // namespace

const EnumSpec kEnvAction{"EnvAction", kEnvActions};
const EnumSpec kModuleStorageAction{"ModuleStorageAction", kStorageActions};

const RecordSpec kCreateModuleArgs{"CreateModuleArgs", "", kCreateFields};
const RecordSpec kDeleteModuleArgs{"DeleteModuleArgs", "", kDeleteFields};
const RecordSpec kModuleSecretsArgs{"ModuleSecretsArgs", "", kSecretsFields};
const RecordSpec kModuleStorageArgs{"ModuleStorageArgs", "", kStorageFields};
const RecordSpec kWebAppPackagesArgs{
    "WebAppPackagesArgs", "Add or remove npm packages in this module's Web App; with neither, list them. Admin only.",
    kPackagesFields};
const RecordSpec kBuildWebAppArgs{
    "BuildWebAppArgs", "All build inputs and authority come from the admitted module, never arguments.", {}};

std::expected<CreateModuleArgs, std::string> deserialize_create_module_args(const nlohmann::json& v) {
  return read_record<CreateModuleArgs>(kCreateModuleArgs, v, [](ArgValues& a) {
    return CreateModuleArgs{a.text(0),     a.text(1),     a.opt_text(2), a.opt_text(3),
                            a.opt_text(4), a.opt_text(5), a.opt_text(6)};
  });
}

std::expected<DeleteModuleArgs, std::string> deserialize_delete_module_args(const nlohmann::json& v) {
  return read_record<DeleteModuleArgs>(kDeleteModuleArgs, v, [](ArgValues& a) {
    return DeleteModuleArgs{a.text(0), a.text(1), a.text(2), a.text(3)};
  });
}

std::expected<ModuleSecretsArgs, std::string> deserialize_module_secrets_args(const nlohmann::json& v) {
  return read_record<ModuleSecretsArgs>(kModuleSecretsArgs, v, [](ArgValues& a) {
    return ModuleSecretsArgs{a.text(0), static_cast<EnvAction>(a.variant(1)), a.opt_text(2), a.opt_text(3)};
  });
}

std::expected<ModuleStorageArgs, std::string> deserialize_module_storage_args(const nlohmann::json& v) {
  return read_record<ModuleStorageArgs>(kModuleStorageArgs, v, [](ArgValues& a) {
    return ModuleStorageArgs{a.text(0), static_cast<ModuleStorageAction>(a.variant(1)), a.opt_signed(2)};
  });
}

std::expected<WebAppPackagesArgs, std::string> deserialize_web_app_packages_args(const nlohmann::json& v) {
  return read_record<WebAppPackagesArgs>(kWebAppPackagesArgs, v, [](ArgValues& a) {
    return WebAppPackagesArgs{a.texts(0), a.texts(1)};
  });
}

std::expected<BuildWebAppArgs, std::string> deserialize_build_web_app_args(const nlohmann::json& v) {
  return read_record<BuildWebAppArgs>(kBuildWebAppArgs, v, [](ArgValues&) { return BuildWebAppArgs{}; });
}

std::expected<WebAppPackagesArgs, std::string> parse_in_process_web_app_packages_args(nlohmann::json arguments) {
  return in_process<WebAppPackagesArgs>("web_app_packages", std::move(arguments), deserialize_web_app_packages_args);
}

std::expected<BuildWebAppArgs, std::string> parse_in_process_build_web_app_args(nlohmann::json arguments) {
  return in_process<BuildWebAppArgs>("build_web_app", std::move(arguments), deserialize_build_web_app_args);
}

}  // namespace kavro::tool_kit
