/*
 * Decodes the conversion settings from a JSON object or a positional list, and supplies the
 * matching JSON schema. Both forms end in the same per-index decoder, so a field's position in the
 * shape table ties together its name, its place in a list and its target member. The object form
 * is walked by hand to control which mistake is reported first, while the list form leaves its
 * shape check to the shared record matcher.
 */
#include "conversion/conversion_settings_request.hpp"

#include <fmt/format.h>

#include <array>

namespace kavro::conversion {
namespace {

// The order is a contract: decode_member switches on these indexes and a list is read in this
// order. A new field also needs a case there, a larger `seen` array, and an entry in
// kExpectedNames and in the schema. The two fields marked false may be absent, which is why a list
// of three values is enough.
const json::RecordShape kShape{
    .expecting = "struct ConversionSettingsRequest",
    .fields = {{"max_input_bytes"},
               {"timeout_seconds"},
               {"excluded_path_prefixes"},
               {"ocr_preset", false},
               {"automatic", false}},
    .array_form = true,
};

// Written out by hand for the unknown-field message, so it has to follow kShape.
constexpr std::string_view kExpectedNames =
    "`max_input_bytes`, `timeout_seconds`, `excluded_path_prefixes`, "
    "`ocr_preset`, `automatic`";

// Unsigned and signed integer forms alike; a client that sends -1 gets a
// value error, not a type error, so it can tell a sign slip from a shape one.
std::expected<std::uint64_t, json::ShapeError> byte_count(const json::Value& value, std::string_view path) {
  // For -1 the unsigned reading gives nothing and the signed one gives -1, so the error reads
  // "invalid value: integer `-1`, expected u64".
  if (auto n = value.as_u64()) return *n;
  if (auto n = value.as_i64()) {
    if (*n >= 0) return static_cast<std::uint64_t>(*n);
    return std::unexpected(json::ShapeError{
        std::string(path), fmt::format("invalid value: integer `{}`, expected u64", *n), value.position()});
  }
  // Reached when the value has neither integer form, such as a string, so that the shared reader
  // words the type error.
  return json::get_u64(value, path);
}

// The value of the field at `index` of kShape into `out`.
std::expected<void, json::ShapeError> decode_member(std::size_t index, const json::Value& value, std::string_view path,
                                                    ConversionSettingsRequest& out) {
  switch (index) {
    case 0:
    case 1: {
      auto n = byte_count(value, path);
      if (!n) return std::unexpected(n.error());
      (index == 0 ? out.max_input_bytes : out.timeout_seconds) = *n;
      return {};
    }
    case 2: {
      auto prefixes = json::get_string_array(value, path);
      if (!prefixes) return std::unexpected(prefixes.error());
      out.excluded_path_prefixes = std::move(*prefixes);
      return {};
    }
    case 3: {
      auto preset = json::get_string(value, path);
      if (!preset) return std::unexpected(preset.error());
      out.ocr_preset = std::move(*preset);
      return {};
    }
    // Index 4, `automatic`; both callers keep the index below the number of fields in kShape.
    default: {
      auto automatic = json::get_bool(value, path);
      if (!automatic) return std::unexpected(automatic.error());
      out.automatic = *automatic;
      return {};
    }
  }
}

}  // namespace

// The schema text repeats this name as its default, so the two must change together.
std::string default_ocr_preset() { return "tesseract-tessdata_fast-eng"; }

std::expected<ConversionSettingsRequest, json::ShapeError> decode_conversion_settings_request(const json::Value& value,
                                                                                              std::string_view path) {
  ConversionSettingsRequest out;
  if (!value.is_object()) {
    // The positional form (or neither form): its length is all there is to
    // check before the values.
    auto fields = json::match_record(value, kShape, path);
    if (!fields) return std::unexpected(std::move(fields.error()));
    for (std::size_t i = 0; i < fields->size(); ++i) {
      // A null entry stands for an optional value the list left out, and the member keeps its
      // default. With three values the preset stays the local one and `automatic` stays false.
      if ((*fields)[i] == nullptr) continue;
      auto decoded = decode_member(i, *(*fields)[i], json::item_path(path, i), out);
      if (!decoded) return std::unexpected(decoded.error());
    }
    return out;
  }
  // Members in the order they were sent, each refused as soon as it is seen,
  // so a client learns of its first mistake; presence only after the last.
  std::array<bool, 5> seen{};
  for (const auto& m : value.members()) {
    // Ends at the field count when no name matches, which the next test takes as an unknown field.
    std::size_t i = 0;
    while (i < kShape.fields.size() && kShape.fields[i].name != m.name) ++i;
    const auto at = json::member_path(path, m.name);
    if (i == kShape.fields.size()) {
      return std::unexpected(json::ShapeError{
          at, fmt::format("unknown field `{}`, expected one of {}", m.name, kExpectedNames), m.position});
    }
    // Tested before decoding, so a repeated member never overwrites the first value.
    if (seen[i]) return std::unexpected(json::ShapeError{at, fmt::format("duplicate field `{}`", m.name), m.position});
    seen[i] = true;
    auto decoded = decode_member(i, m.value, at, out);
    if (!decoded) return std::unexpected(decoded.error());
  }
  // Runs in kShape order, so an empty object is told about `max_input_bytes` first. The error
  // carries the record's own path and position, as there is no member to point at.
  for (std::size_t i = 0; i < kShape.fields.size(); ++i) {
    if (seen[i] || !kShape.fields[i].required) continue;
    return std::unexpected(json::ShapeError{std::string(path), fmt::format("missing field `{}`", kShape.fields[i].name),
                                            value.position()});
  }
  return out;
}

// Describes the object form only. Its required list and its ban on additional properties mirror
// what the decoder refuses, so a change to kShape has to be repeated here. The view refers to a
// string literal and stays valid for the whole run.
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
