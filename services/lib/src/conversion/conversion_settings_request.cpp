/*
 * Reads a JSON value into a ConversionSettingsRequest and supplies the matching JSON schema.
 * match_record first checks the value against kShape and yields one slot per field, then the
 * decoder reads the slots in order. The first failure is returned with the path of the member it
 * concerns, and no partly filled request gets out.
 */
#include "conversion/conversion_settings_request.hpp"

#include <fmt/format.h>

namespace kavro::conversion {
namespace {

// The order here fixes the indices f[0] to f[4] in the decoder, so a field added or moved must
// change in both places. The entries marked false may be absent.
const json::RecordShape kShape{
    .expecting = "struct ConversionSettingsRequest",
    .fields = {{"max_input_bytes"},
               {"timeout_seconds"},
               {"excluded_path_prefixes"},
               {"ocr_preset", false},
               {"automatic", false}},
    .array_form = true,
};

// Typed out separately from kShape, so a renamed or added field must be changed here as well.
constexpr std::string_view kExpectedNames =
    "`max_input_bytes`, `timeout_seconds`, `excluded_path_prefixes`, "
    "`ocr_preset`, `automatic`";

// Unsigned and signed integer forms alike; a client that sends -1 gets a
// value error, not a type error, so it can tell a sign slip from a shape one.
std::expected<std::uint64_t, json::ShapeError> byte_count(const json::Value& value, std::string_view path) {
  // For -1 the unsigned reading fails and the signed one gives -1, so the error names the integer.
  // Values with neither integer form go on to get_u64.
  if (auto n = value.as_u64()) return *n;
  if (auto n = value.as_i64()) {
    if (*n >= 0) return static_cast<std::uint64_t>(*n);
    return std::unexpected(json::ShapeError{
        std::string(path), fmt::format("invalid value: integer `{}`, expected u64", *n), value.position()});
  }
  return json::get_u64(value, path);
}

}  // namespace

// The schema below repeats this name as its default; the two must change together.
std::string default_ocr_preset() { return "tesseract-tessdata_fast-eng"; }

std::expected<ConversionSettingsRequest, json::ShapeError> decode_conversion_settings_request(const json::Value& value,
                                                                                              std::string_view path) {
  auto fields = json::match_record(value, kShape, path);
  if (!fields) {
    auto error = std::move(fields.error());
    // Relies on how match_record words this error; other messages pass through unchanged.
    if (error.message.starts_with("unknown field"))
      error.message += fmt::format(", expected one of {}", kExpectedNames);
    return std::unexpected(std::move(error));
  }
  const auto& f = *fields;
  ConversionSettingsRequest out;
  auto max_input = byte_count(*f[0], json::member_path(path, "max_input_bytes"));
  if (!max_input) return std::unexpected(max_input.error());
  out.max_input_bytes = *max_input;
  auto timeout = byte_count(*f[1], json::member_path(path, "timeout_seconds"));
  if (!timeout) return std::unexpected(timeout.error());
  out.timeout_seconds = *timeout;
  auto prefixes = json::get_string_array(*f[2], json::member_path(path, "excluded_path_prefixes"));
  if (!prefixes) return std::unexpected(prefixes.error());
  out.excluded_path_prefixes = std::move(*prefixes);
  // A null slot means the member was absent, and `out` then keeps the default it was constructed
  // with.
  if (f[3] != nullptr) {
    auto preset = json::get_string(*f[3], json::member_path(path, "ocr_preset"));
    if (!preset) return std::unexpected(preset.error());
    out.ocr_preset = std::move(*preset);
  }
  if (f[4] != nullptr) {
    auto automatic = json::get_bool(*f[4], json::member_path(path, "automatic"));
    if (!automatic) return std::unexpected(automatic.error());
    out.automatic = *automatic;
  }
  return out;
}

// The adjacent literals join into one JSON text with static lifetime, so the view stays valid. It
// is written by hand and must follow kShape: the same three required names, and no additional
// properties.
std::string_view conversion_settings_request_schema() {
  return R"({"type":"object","properties":{)"
         R"("max_input_bytes":{"type":"integer","format":"uint64","minimum":0},)"
         R"("timeout_seconds":{"type":"integer","format":"uint64","minimum":0},)"
         R"("excluded_path_prefixes":{"type":"array","items":{"type":"string"}},)"
         R"("ocr_preset":{"description":"Omitted on an older client. The stored default stays the local preset.",)"
         R"("type":"string","default":"tesseract-tessdata_fast-eng"},)"
         R"("automatic":{"description":"Omitted means off. Saving this flag does not dispatch conversion.",)"
         R"("type":"boolean","default":false}},)"
         R"("required":["max_input_bytes","timeout_seconds","excluded_path_prefixes"],"additionalProperties":false})";
}

}  // namespace kavro::conversion
