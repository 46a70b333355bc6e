#pragma once
// What one pack action hands the pack tool's body: the action's JSON result
// and the follow-up steps it asks for, with the builders that make it from
// each action's product, the argument helpers the actions share, and the
// forms the tool writes (install records, removal reports, audit inputs).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>  // complete type: a member holds a json value

#include "pack/install_record.hpp"
#include "pack/pack_install.hpp"
#include "pack/pack_removal.hpp"
#include "pack/pack_update.hpp"
#include "tool_kit/pack_args.hpp"

namespace kavro::pack_tools {

inline constexpr std::size_t kPackErrorCut = 500;
inline constexpr std::size_t kWebAppErrorCut = 2000;

// A removal carried out after the body's follow-ups: the report's JSON value
// or the action's own text.
using PackFinishStep = std::move_only_function<std::expected<nlohmann::json, std::string>()>;
// A fresh install's own undo, run in place of taking the new pack out when
// the install moved work of the module into it.
using PackDiscardStep = std::function<std::expected<void, std::string>()>;

struct PreparedPackAction {
  std::vector<pack::InstallRecord> records;  // put back by a restore
  std::vector<std::string> removal_statements;
  std::vector<std::string> update_removals;
  std::optional<pack::InstallRecord> record;
  std::optional<std::string> removed_pack_id;
  std::optional<std::string> purged_prefix;
  std::optional<std::string> rollback_pack_id;
  nlohmann::json result;
  PackFinishStep finish;    // empty: none
  PackDiscardStep discard;  // empty: the new pack is taken out
  bool apply_schema = false;
  bool purge = false;
  bool fresh_install = false;
};

// "list", "preview", … in declaration order.
[[nodiscard]] std::string_view pack_action_name(tool_kit::PackAction action);

// The trimmed value; "pack: {field} is required" when absent or blank.
[[nodiscard]] std::expected<std::string, std::string> required_pack_arg(const std::optional<std::string>& value,
                                                                        std::string_view field);
// The trimmed value, empty when absent.
[[nodiscard]] std::string trimmed_pack_arg(const std::optional<std::string>& value);
// Exactly "dry_run", "detach" or "purge"; absent is a dry run.
[[nodiscard]] std::expected<pack::PackRemovalMode, std::string> parse_removal_mode(
    const std::optional<std::string>& mode);

// Cut to 500 bytes (2000 and an ellipsis for the web app), never inside a
// character.
[[nodiscard]] std::string cut_pack_error(std::string_view text);
[[nodiscard]] std::string cut_web_app_error(std::string_view text);

// The repository a token for this action is bound to, or none: the action
// then resolves no credential.
[[nodiscard]] std::optional<std::string> pack_credential_repository(tool_kit::PackAction action,
                                                                    const std::optional<std::string>& repository,
                                                                    const std::optional<std::string>& name,
                                                                    const std::vector<pack::InstallRecord>& installed);

[[nodiscard]] nlohmann::json install_record_json(const pack::InstallRecord& record);
[[nodiscard]] nlohmann::json install_preview_json(const pack::InstallPreview& preview);
[[nodiscard]] nlohmann::json serialize_pack_removal_report(const pack::PackRemovalReport& report);

[[nodiscard]] PreparedPackAction prepared_from_record(pack::InstallRecord record);
[[nodiscard]] PreparedPackAction prepared_from_saved_record(pack::InstallRecord record);
[[nodiscard]] PreparedPackAction prepared_from_update(pack::PackUpdateOutcome outcome);
[[nodiscard]] PreparedPackAction prepared_from_install_result(pack::InstallResult result);
[[nodiscard]] PreparedPackAction prepared_from_restored_records(std::vector<pack::InstallRecord> records);
[[nodiscard]] PreparedPackAction prepared_from_removal_report(const pack::PackRemovalReport& report,
                                                              pack::PackRemovalMode mode);

// The audit row's inputs: every argument but the token, absent ones null.
[[nodiscard]] nlohmann::json pack_args_json(const tool_kit::PackArgs& args);

// A web app's pack request bound to the module of its path.
enum class PackRequestError : std::uint8_t { kInvalid, kModuleMismatch };
inline constexpr std::string_view kPackRequestInvalid = "The pack request is not valid.";
inline constexpr std::string_view kPackRequestModuleMismatch = "The pack request does not match this module.";
[[nodiscard]] std::expected<tool_kit::PackArgs, PackRequestError> pack_args_for_module(std::string_view module,
                                                                                       nlohmann::json body);

}  // namespace kavro::pack_tools
