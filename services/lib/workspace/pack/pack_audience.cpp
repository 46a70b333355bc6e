/*
 * Turns audience rows and overrides from JSON into records and back. Each record type has one
 * reader that pairs a shape, which names the fields, with a callback that stores them by index.
 * The list readers apply it to every item, and the public entry points differ only in the
 * RecordForm they pass down. The first fault ends a read and is returned in place of the records.
 * The writers build a JSON value field by field in a fixed order.
 */
#include "pack/pack_audience.hpp"

#include "json/pretty_writer.hpp"
#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

Read<ApiAudienceRow> read_api_audience_row(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{"struct ApiAudienceRow", {{"path"}, {"audience", false}}, true, false};
  ApiAudienceRow out;
  // The callback gets a field's position in kShape, here 0 for path and 1 for audience, so a
  // change to the order of the shape must be made here too.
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
    // Positions 0, 1 and 2 are kind, name and audience. All three are strings, so a mix-up would
    // compile and swap values silently.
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
  // record_from_text supplies the form, and it is passed on to the rows so that the file and its
  // rows are read by the same rules.
  return detail::record_from_text(text, [](const json::Value& node, RecordForm form) -> Read<ApiAudienceFile> {
    static const json::RecordShape kShape{"struct ApiAudienceFile", {{"apis", false}}, true, false};
    ApiAudienceFile out;
    // The index is ignored because the shape has a single field; a second one would need a choice
    // here.
    auto ok = detail::read_record(node, kShape, form, [&](std::size_t, const json::Value& v) {
      return detail::assign(read_api_audience_rows(v, form), out.apis);
    });
    if (!ok) return std::unexpected(std::move(ok.error()));
    return out;
  });
}

std::string render_api_audience_file(const ApiAudienceFile& file) {
  json::Value top = json::Value::object({});
  // Both members are written for every row, so a default becomes explicit: {"path":"/x/a"} is read
  // with audience "admin" and written back with "audience":"admin".
  detail::add_member(top, "apis", detail::array_of(file.apis, [](const ApiAudienceRow& row) {
                       return detail::text_object({{"path", row.path}, {"audience", row.audience}});
                     }));
  return json::write_pretty(top);
}

void write_audience_override_field(json::Value& object, const std::vector<AudienceOverride>& overrides) {
  detail::add_member(object, "audience_override", detail::array_of(overrides, [](const AudienceOverride& o) {
                       return detail::text_object({{"kind", o.kind}, {"name", o.name}, {"audience", o.audience}});
                     }));
}

}  // namespace kavro::pack
