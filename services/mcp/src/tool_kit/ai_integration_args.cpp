/*
 * Describes the AI provider arguments as static field tables and turns JSON into typed requests.
 * read_record reads the JSON by a RecordSpec and hands the builder an ArgValues, from which the
 * builder takes values by position, not by name. The order of each table is therefore a contract
 * with its builder: inserting or moving a field means renumbering the reads. Both entry points
 * share one request table and one builder, and differ in whether a module comes first.
 */
#include "tool_kit/ai_integration_args.hpp"

#include <array>

#include "tool_kit/arg_fields.hpp"
#include "tool_kit/arg_reader.hpp"

namespace kavro::tool_kit {
namespace {

// A name's position becomes the AiAction value through the cast in build_ai_request, so the order
// here must match the enumerators.
constexpr std::array<std::string_view, 5> kAiActions = {"status", "save_connection", "remove_connection",
                                                        "select_feature", "save_conversion_settings"};

const FieldSpec kModelFields[] = {required_text("id"), required_text("operation")};

// build_conversion reads these as positions 0 to 4. Defaults are written as JSON text, hence the
// quotes inside the preset's string and none around false.
const FieldSpec kConversionFields[] = {
    {.name = "max_input_bytes", .form = Form::kU64},
    {.name = "timeout_seconds", .form = Form::kU64},
    {.name = "excluded_path_prefixes", .form = Form::kStrings},
    // The schema's copy of conversion::default_ocr_preset(); a test holds them together.
    defaulted("ocr_preset", Form::kString, "\"tesseract-tessdata_fast-eng\"",
              "Omitted on an older client. The stored default stays the local preset."),
    defaulted("automatic", Form::kBool, "false", "Omitted means off. Saving this flag does not dispatch conversion."),
};

const FieldSpec kAiRequestFields[] = {
    required_enum("action", kAiAction),
    optional_text("connection_id"),
    optional_text("label"),
    optional_text("adapter"),
    optional_text("endpoint"),
    optional_text("secret"),
    optional_of("enabled", Form::kBool),
    optional_text("model"),
    optional_text("feature_key"),
    optional_text("connection_owner"),
    {.name = "models", .form = Form::kRecords, .presence = Presence::kOptional, .record = &kAiModel},
    {.name = "conversion",
     .form = Form::kRecord,
     .presence = Presence::kOptional,
     .record = &kConversionSettingsRequest},
};

const FieldSpec kAiModuleFields[] = {required_text("module")};

conversion::ConversionSettingsRequest build_conversion(ArgValues& c) {
  conversion::ConversionSettingsRequest r;
  r.max_input_bytes = c.unsigned_value(0);
  r.timeout_seconds = c.unsigned_value(1);
  r.excluded_path_prefixes = c.texts(2);
  // An omitted preset gets its value from this call, not from the default text in the table, which
  // is why the two must agree.
  r.ocr_preset = c.text_or(3, conversion::default_ocr_preset());
  r.automatic = c.flag(4);
  return r;
}

// `at` is the position of "action": 0 when the request stands alone, 1 when "module" comes before
// it. "models" is field 10 of the table, so it is read at 10 or at 11.
AiRequest build_ai_request(ArgValues& a, std::size_t at) {
  AiRequest r;
  r.action = static_cast<AiAction>(a.variant(at + 0));
  r.connection_id = a.opt_text(at + 1);
  r.label = a.opt_text(at + 2);
  r.adapter = a.opt_text(at + 3);
  r.endpoint = a.opt_text(at + 4);
  r.secret = a.opt_text(at + 5);
  r.enabled = a.opt_flag(at + 6);
  r.model = a.opt_text(at + 7);
  r.feature_key = a.opt_text(at + 8);
  r.connection_owner = a.opt_text(at + 9);
  if (auto models = a.opt_records(at + 10)) {
    // Emplaced before the loop, so a list given but empty stays distinct from an omitted one,
    // which leaves r.models unset.
    r.models.emplace();
    for (auto& m : *models) r.models->push_back(AiModel{m.text(0), m.text(1)});
  }
  if (auto c = a.opt_record(at + 11)) r.conversion = build_conversion(*c);
  return r;
}

}  // namespace

const EnumSpec kAiAction{"AiAction", kAiActions, {}, true};

// Both nested records are read from the buffered value of the flattened
// pair, whose sequence reader words an overlong array "<n> elements in sequence".
const RecordSpec kAiModel{.name = "AiModel", .description = "", .fields = kModelFields, .exact_array_length = true};
const RecordSpec kConversionSettingsRequest{
    .name = "ConversionSettingsRequest", .description = "", .fields = kConversionFields, .exact_array_length = true};

const RecordSpec kAiRequest{"AiRequest",
                            "One AI providers operation as both doors accept it. MCP names the module\n"
                            "beside it; Settings \xE2\x86\x92 AI Providers takes the module from its admitted binding.",
                            kAiRequestFields};

// The flattened request's fields sit beside "module" in the same JSON object and take the
// positions after it.
const RecordSpec kAiIntegrationArgs{
    .name = "AiIntegrationArgs", .description = "", .fields = kAiModuleFields, .flattened = &kAiRequest};

std::expected<AiIntegrationArgs, std::string> deserialize_ai_integration_args(const nlohmann::json& v) {
  return read_record<AiIntegrationArgs>(kAiIntegrationArgs, v, [](ArgValues& a) {
    return AiIntegrationArgs{a.text(0), build_ai_request(a, 1)};
  });
}

std::expected<AiRequest, std::string> deserialize_ai_request(const nlohmann::json& v) {
  return read_record<AiRequest>(kAiRequest, v, [](ArgValues& a) { return build_ai_request(a, 0); });
}

}  // namespace kavro::tool_kit
