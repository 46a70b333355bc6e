/*
 * Converts two kinds of audience records between JSON and structs: API rows with a path, and
 * overrides with a kind and a name. For both, a row reader handles one object and a list reader
 * applies it to an array, passing the RecordForm down unchanged. The public wrappers fix that
 * form, and the writers at the end use the same member names the readers accept.
 */
#include "pack/pack_audience.hpp"

#include "json/pretty_writer.hpp"
#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

// Field 0 is path and 1 is audience, following the order in kShape. If no audience is handed over,
// out.audience keeps its default.
Read<ApiAudienceRow> read_api_audience_row(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{"struct ApiAudienceRow", {{"path"}, {"audience", false}}, true, false};
  ApiAudienceRow out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    return detail::assign(detail::read_string(v), field == 0 ? out.path : out.audience);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

Read<AudienceOverride> read_audience_override(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{"struct AudienceOverride", {{"kind"}, {"name"}, {"audience"}}, true, false};
  AudienceOverride out;
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    // The conditional yields the member itself, not a copy, so assign can fill out in place.
    // Reordering kShape would send values to the wrong member.
    return detail::assign(detail::read_string(v), field == 0 ? out.kind : field == 1 ? out.name : out.audience);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

}  // namespace

std::expected<std::vector<ApiAudienceRow>, RecordFault> read_api_audience_rows(const json::Value& node,
                                                                               RecordForm form) {
  return detail::read_list<ApiAudienceRow>(node,
                                           [&](const json::Value& item) { return read_api_audience_row(item, form); });
}

// Reads a whole list despite the singular name. It returns the fault itself, so the caller words
// the message, whereas parse_api_audience_file returns a string.
std::expected<std::vector<ApiAudienceRow>, RecordFault> deserialize_api_audience_row(const json::Value& node) {
  return read_api_audience_rows(node, RecordForm::kText);
}

std::expected<std::vector<AudienceOverride>, RecordFault> read_audience_overrides(const json::Value& node,
                                                                                  RecordForm form) {
  return detail::read_list<AudienceOverride>(
      node, [&](const json::Value& item) { return read_audience_override(item, form); });
}

std::expected<std::vector<AudienceOverride>, RecordFault> deserialize_audience_override(const json::Value& node) {
  return read_audience_overrides(node, RecordForm::kText);
}

std::expected<std::vector<AudienceOverride>, RecordFault> audience_overrides_from_value(const json::Value& node) {
  return read_audience_overrides(node, RecordForm::kDocument);
}

std::expected<ApiAudienceFile, std::string> parse_api_audience_file(std::string_view text) {
  return detail::record_from_text(text, [](const json::Value& node, RecordForm form) -> Read<ApiAudienceFile> {
    static const json::RecordShape kShape{"struct ApiAudienceFile", {{"apis", false}}, true, false};
    // Starts with no rows, so a record read without apis gives an empty list.
    ApiAudienceFile out;
    auto ok = detail::read_record(node, kShape, form, [&](std::size_t, const json::Value& v) {
      return detail::assign(read_api_audience_rows(v, form), out.apis);
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
  });
}

// Writes audience for every row, even when it is empty, and keeps the rows in their order. It adds
// no final newline of its own, unlike render_lock_file.
std::string render_api_audience_file(const ApiAudienceFile& file) {
  std::vector<json::Value> rows;
  rows.reserve(file.apis.size());
  for (const auto& row : file.apis) {
    json::Value v = json::Value::object({});
    detail::add_member(v, "path", json::Value::string(row.path));
    detail::add_member(v, "audience", json::Value::string(row.audience));
    rows.push_back(std::move(v));
  }
  json::Value top = json::Value::object({});
  detail::add_member(top, "apis", json::Value::array(std::move(rows)));
  return json::write_pretty(top);
}

// Adds to the caller's object rather than building one, and writes an empty array when there are
// no overrides. Order is kept, which matters because effective_tool_audience takes the first
// match.
void write_audience_override_field(json::Value& object, const std::vector<AudienceOverride>& overrides) {
  std::vector<json::Value> items;
  items.reserve(overrides.size());
  for (const auto& o : overrides) {
    json::Value v = json::Value::object({});
    detail::add_member(v, "kind", json::Value::string(o.kind));
    detail::add_member(v, "name", json::Value::string(o.name));
    detail::add_member(v, "audience", json::Value::string(o.audience));
    items.push_back(std::move(v));
  }
  detail::add_member(object, "audience_override", json::Value::array(std::move(items)));
}

}  // namespace kavro::pack
