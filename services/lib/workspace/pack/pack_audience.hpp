#pragma once
// Who may use a piece of a pack: the rows of a pack's `audience.json` (its
// APIs and their audiences) and the module's audience overrides kept in the
// pack book and the pack row. The records hold any text; the values "admin"
// and "member" are checked where an audience is used.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "pack/record_form.hpp"

namespace kavro::pack {

struct ApiAudienceRow {
  std::string path;                // "/<prefix>/…"
  std::string audience = "admin";  // the audience an absent one means
  friend bool operator==(const ApiAudienceRow&, const ApiAudienceRow&) = default;
};

struct AudienceOverride {
  std::string kind;
  std::string name;
  std::string audience;
  friend bool operator==(const AudienceOverride&, const AudienceOverride&) = default;
};

// The content of `audience.json`; an absent `apis` is an empty list.
struct ApiAudienceFile {
  std::vector<ApiAudienceRow> apis;
  friend bool operator==(const ApiAudienceFile&, const ApiAudienceFile&) = default;
};

// The rows held by an `apis` value, read from text.
[[nodiscard]] std::expected<std::vector<ApiAudienceRow>, RecordFault> deserialize_api_audience_row(
    const json::Value& node);
[[nodiscard]] std::expected<std::vector<ApiAudienceRow>, RecordFault> read_api_audience_rows(const json::Value& node,
                                                                                             RecordForm form);
// A list of overrides read from text (deserialize_audience_override) or
// from a parsed document (audience_overrides_from_value).
[[nodiscard]] std::expected<std::vector<AudienceOverride>, RecordFault> deserialize_audience_override(
    const json::Value& node);
[[nodiscard]] std::expected<std::vector<AudienceOverride>, RecordFault> audience_overrides_from_value(
    const json::Value& node);
[[nodiscard]] std::expected<std::vector<AudienceOverride>, RecordFault> read_audience_overrides(const json::Value& node,
                                                                                                RecordForm form);

// The whole text of `audience.json`: an object whose only field is `apis`,
// or the array holding the rows array. Errors end with " at line L column C".
[[nodiscard]] std::expected<ApiAudienceFile, std::string> parse_api_audience_file(std::string_view text);
// The file as written back: `apis` with every row's `path` and `audience`,
// without a final line feed.
[[nodiscard]] std::string render_api_audience_file(const ApiAudienceFile& file);

// Appends "audience_override": "[]" when empty, else one object per override
// with `kind`, `name` and `audience`.
void write_audience_override_field(json::Value& object, const std::vector<AudienceOverride>& overrides);

}  // namespace kavro::pack
