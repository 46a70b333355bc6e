// Decoding the conversion settings a client states, from both forms.

#include "conversion/conversion_settings_request.hpp"

#include <gtest/gtest.h>

#include "json/reader.hpp"

namespace kavro::conversion {
namespace {

// "max|timeout|prefix,prefix|preset|automatic" or the error's message.
std::string outcome(std::string_view text) {
  json::ReadOptions keep;
  // Repeated members have to survive the reading, or the decoder would never see the second one
  // and could not report a duplicate field.
  keep.duplicates = json::DuplicateMembers::kKeep;
  auto value = json::read(text, keep);
  // Kept apart from the decoder's messages, so a typing mistake in a case's JSON is not taken for
  // a refusal. No case expects it.
  if (!value) return "unreadable";
  auto r = decode_conversion_settings_request(*value);
  if (!r) return r.error().message;
  std::string prefixes;
  // The comma comes only between prefixes. An empty list adds nothing, so two bars meet, as in
  // "0|0||p|true".
  for (const auto& p : r->excluded_path_prefixes) prefixes += (prefixes.empty() ? "" : ",") + p;
  return std::to_string(r->max_input_bytes) + "|" + std::to_string(r->timeout_seconds) + "|" + prefixes + "|" +
         r->ocr_preset + "|" + (r->automatic ? "true" : "false");
}

TEST(ConversionSettingsRequest, DecodesObjectsAndLists) {
  struct Case {
    std::string_view name, text, want;
  };
  // The byte count spans the whole unsigned 64-bit range: 18446744073709551615 is 2^64 - 1 and
  // must come back digit for digit, which a double could not do. Zero is accepted for both
  // numbers, so the decoder sets no lower limit of its own. In the list form the position names
  // the member, in the order of the outcome text; the last two may be left off and take their
  // defaults, so three elements pass while two and six fail. The length message says 5 even so.
  const Case cases[] = {
      {"required members only", R"({"max_input_bytes":10,"timeout_seconds":30,"excluded_path_prefixes":["a/"]})",
       "10|30|a/|tesseract-tessdata_fast-eng|false"},
      {"all members",
       R"({"automatic":true,"ocr_preset":"p","excluded_path_prefixes":[],"timeout_seconds":0,"max_input_bytes":0})",
       "0|0||p|true"},
      {"largest byte count",
       R"({"max_input_bytes":18446744073709551615,"timeout_seconds":1,"excluded_path_prefixes":[]})",
       "18446744073709551615|1||tesseract-tessdata_fast-eng|false"},
      {"negative byte count", R"({"max_input_bytes":-1,"timeout_seconds":1,"excluded_path_prefixes":[]})",
       "invalid value: integer `-1`, expected u64"},
      {"fractional timeout", R"({"max_input_bytes":1,"timeout_seconds":1.5,"excluded_path_prefixes":[]})",
       "invalid type: number, expected an unsigned 64-bit integer"},
      {"sixth member", R"({"max_input_bytes":1,"timeout_seconds":1,"excluded_path_prefixes":[],"automatc":true})",
       "unknown field `automatc`, expected one of `max_input_bytes`, `timeout_seconds`, `excluded_path_prefixes`, "
       "`ocr_preset`, `automatic`"},
      {"repeated member",
       R"({"max_input_bytes":1,"max_input_bytes":2,"timeout_seconds":1,"excluded_path_prefixes":[]})",
       "duplicate field `max_input_bytes`"},
      {"first missing in order", R"({"max_input_bytes":1})", "missing field `timeout_seconds`"},
      // Each member is judged as it comes; presence only after the last one.
      {"bad value before a missing member", R"({"max_input_bytes":-1})", "invalid value: integer `-1`, expected u64"},
      {"bad type before an unknown member", R"({"automatic":"yes","automatc":true})",
       "invalid type: string, expected a boolean"},
      {"unknown member before a bad type", R"({"automatc":true,"automatic":"yes"})",
       "unknown field `automatc`, expected one of `max_input_bytes`, `timeout_seconds`, `excluded_path_prefixes`, "
       "`ocr_preset`, `automatic`"},
      {"names are case-sensitive", R"({"Max_input_bytes":1,"timeout_seconds":1,"excluded_path_prefixes":[]})",
       "unknown field `Max_input_bytes`, expected one of `max_input_bytes`, `timeout_seconds`, "
       "`excluded_path_prefixes`, `ocr_preset`, `automatic`"},
      {"automatic as text",
       R"({"max_input_bytes":1,"timeout_seconds":1,"excluded_path_prefixes":[],"automatic":"true"})",
       "invalid type: string, expected a boolean"},
      {"prefix not a text", R"({"max_input_bytes":1,"timeout_seconds":1,"excluded_path_prefixes":[1]})",
       "invalid type: number, expected a string"},
      {"three elements", R"([5,6,["x"]])", "5|6|x|tesseract-tessdata_fast-eng|false"},
      {"five elements", R"([5,6,[],"p",true])", "5|6||p|true"},
      {"two elements", R"([5,6])", "invalid length 2, expected struct ConversionSettingsRequest with 5 elements"},
      {"six elements", R"([5,6,[],"p",true,1])",
       "invalid length 6, expected struct ConversionSettingsRequest with 5 elements"},
      {"neither form", R"("x")", "invalid type: string, expected struct ConversionSettingsRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One text holds either the five decoded values or the error, so a case that should fail but
    // decodes is caught by the same comparison.
    EXPECT_EQ(outcome(c.text), c.want);
  }
}

TEST(ConversionSettingsRequest, SchemaStatesTheDefaultsAndRefusesOtherMembers) {
  auto schema = json::read(conversion_settings_request_schema());
  // The checks below dereference the schema, so the test must stop here if its text is not valid
  // JSON.
  ASSERT_TRUE(schema);
  // The schema has to agree with the decoder, which answers an extra member with "unknown field".
  EXPECT_EQ(schema->find("additionalProperties")->as_bool(), false);
  // The same three members that suffice in the first case of the table above; the preset and the
  // automatic flag have defaults.
  ASSERT_EQ(schema->find("required")->items().size(), 3u);
  const auto* properties = schema->find("properties");
  // Compared with the function, so the schema and the code cannot drift apart. The literal preset
  // name in the table above pins the value itself.
  EXPECT_EQ(properties->find("ocr_preset")->find("default")->as_string(), default_ocr_preset());
  // The descriptions are pinned word for word, so a change of wording in the schema has to be made
  // here as well.
  EXPECT_EQ(properties->find("ocr_preset")->find("description")->as_string(),
            "Omitted on an older client. The stored default stays the local preset.");
  EXPECT_EQ(properties->find("automatic")->find("description")->as_string(),
            "Omitted means off. Saving this flag does not dispatch conversion.");
}

}  // namespace
}  // namespace kavro::conversion
