/*
 * Converts `Touches` and `SchemaObject` between structs and JSON values. One fixed list order
 * drives the touches code: the name table, the array of member pointers and the field index handed
 * out by the record reader all use the same position. The text and document readers share one
 * implementation and differ in the form they pass, and the two families of writers share one value
 * builder and differ in how members are ordered.
 */
#include "pack/pack_touches.hpp"

#include <array>
#include <cstddef>

#include "json/record.hpp"
#include "pack/detail/record_reading.hpp"

namespace kavro::pack {
namespace {

using detail::Read;

constexpr std::size_t kTouchLists = 17;
// The lists after `npm` are left out of what is written while empty.
constexpr std::size_t kAlwaysWrittenTouchLists = 10;

// Position i must name the same list as position i in touch_lists, or values land in the wrong
// member without a compile error. It is also the order of the positional array form, so moving a
// name changes how such arrays are read. `npm` is at 9, the last list below
// kAlwaysWrittenTouchLists.
constexpr std::array<std::string_view, kTouchLists> kTouchNames{
    "tables", "fields", "functions", "tools",   "heartbeats", "bots",      "hosts",     "secrets", "pages",
    "npm",    "apis",   "events",    "indexes", "params",     "analyzers", "sequences", "buckets"};

// A template so that a const Touches gives pointers for writing out and a mutable one gives
// pointers to fill. They point into `t`, which has to outlive them.
template <class TouchesT>
auto touch_lists(TouchesT& t) {
  return std::array{&t.tables,  &t.fields,  &t.functions, &t.tools,     &t.heartbeats, &t.bots,
                    &t.hosts,   &t.secrets, &t.pages,     &t.npm,       &t.apis,       &t.events,
                    &t.indexes, &t.params,  &t.analyzers, &t.sequences, &t.buckets};
}

// Built once, on the first call, from the name table, with each list marked as not required.
const json::RecordShape& touches_shape() {
  static const json::RecordShape shape = [] {
    json::RecordShape s{"struct Touches", {}, true, false};
    for (auto name : kTouchNames) s.fields.push_back(json::FieldSpec{name, false});
    return s;
  }();
  return shape;
}

Read<SchemaObject> read_schema_object(const json::Value& node, RecordForm form) {
  static const json::RecordShape kShape{"struct SchemaObject", {{"kind"}, {"name"}, {"scope", false}}, true, true};
  SchemaObject out;
  // `field` is the position in kShape: 0 is `kind`, 1 is `name`, 2 is `scope`. Reordering the
  // shape means changing these tests as well.
  auto ok = detail::read_record(node, kShape, form, [&](std::size_t field, const json::Value& v) {
    if (field == 2) return detail::assign(detail::read_optional_string(v), out.scope);
    return detail::assign(detail::read_string(v), field == 0 ? out.kind : out.name);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

// With `events` as the one filled list, the result has the ten lists up to `npm`, all empty, and
// then `events`; `apis` at 10 is skipped because it is empty.
json::Value touches_value(const Touches& touches) {
  json::Value out = json::Value::object({});
  const auto lists = touch_lists(touches);
  for (std::size_t i = 0; i < kTouchLists; ++i) {
    if (i >= kAlwaysWrittenTouchLists && lists[i]->empty()) continue;
    detail::add_member(out, std::string(kTouchNames[i]), detail::string_list_value(*lists[i]));
  }
  return out;
}

json::Value objects_value(const std::vector<SchemaObject>& objects) {
  return detail::array_of(objects, [](const SchemaObject& o) {
    json::Value v = detail::text_object({{"kind", o.kind}, {"name", o.name}});
    // Tests for presence, not for content: a scope that is an empty string is still written.
    if (o.scope) detail::add_member(v, "scope", json::Value::string(*o.scope));
    return v;
  });
}

}  // namespace

// The callback writes through the pointers straight into `out`, so a list the input leaves out
// stays empty. On a fault the partly filled `out` is dropped and the fault alone is returned.
std::expected<Touches, RecordFault> read_touches(const json::Value& node, RecordForm form) {
  Touches out;
  auto lists = touch_lists(out);
  auto ok = detail::read_record(node, touches_shape(), form, [&](std::size_t field, const json::Value& v) {
    return detail::assign(detail::read_string_list(v), *lists[field]);
  });
  if (!ok) return std::unexpected(std::move(ok.error()));
  return out;
}

std::expected<Touches, RecordFault> deserialize_touches(const json::Value& node) {
  return read_touches(node, RecordForm::kText);
}

std::expected<Touches, RecordFault> touches_from_value(const json::Value& node) {
  return read_touches(node, RecordForm::kDocument);
}

// The same form applies to each item of the list, so one list cannot mix the two.
std::expected<std::vector<SchemaObject>, RecordFault> read_schema_objects(const json::Value& node, RecordForm form) {
  return detail::read_list<SchemaObject>(node, [&](const json::Value& item) { return read_schema_object(item, form); });
}

std::expected<std::vector<SchemaObject>, RecordFault> deserialize_schema_objects(const json::Value& node) {
  return read_schema_objects(node, RecordForm::kText);
}

std::expected<std::vector<SchemaObject>, RecordFault> schema_objects_from_value(const json::Value& node) {
  return read_schema_objects(node, RecordForm::kDocument);
}

Touches clone_touches(const Touches& touches) { return touches; }

void write_touches_field(json::Value& object, const Touches& touches) {
  detail::add_member(object, "touches", touches_value(touches));
}

void write_objects_field(json::Value& object, const std::vector<SchemaObject>& objects) {
  detail::add_member(object, "objects", objects_value(objects));
}

// Takes the same value as write_touches_field, with the same rule for empty lists, but sorts its
// keys by bytes: `bots` comes before `tables` here, while the file form starts with `tables`.
void serialize_pack_touches(json::Value& object, const Touches& touches) {
  detail::set_member_in_byte_order(object, "touches", detail::in_byte_order(touches_value(touches)));
}

void serialize_pack_objects(json::Value& object, const std::vector<SchemaObject>& objects) {
  detail::set_member_in_byte_order(object, "objects", detail::in_byte_order(objects_value(objects)));
}

}  // namespace kavro::pack
