/*
 * Turns parsed JSON values into record fields and builds JSON values for writing. read_record
 * picks the object or positional reading and calls the visitor with a field index and value; the
 * visitor usually applies one of the typed readers and stores the result. The first fault stops
 * the reading and travels up with the position it was found at. The writers' helpers work on the
 * member list directly, so keeping names unique and ordered depends on which helper is used.
 */
#include "pack/detail/record_reading.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "json/reader_texts.hpp"

namespace kavro::pack::detail {
namespace {

// Members as the form meets them: file order with repeats for text; for a
// document one member per name, the last one standing, in byte order.
std::vector<const json::Member*> members_as_met(const json::Value& object, RecordForm form) {
  // Holds pointers into the object's own member list, so the object must stay alive and unchanged
  // while the result is in use.
  std::vector<const json::Member*> out;
  out.reserve(object.members().size());
  for (const auto& m : object.members()) out.push_back(&m);
  if (form == RecordForm::kText) return out;
  // Stability keeps repeats in file order, which lets the loop below replace the earlier one. For
  // b=1, a=2, b=3 the document form yields a=2, b=3, while the text form has returned all three as
  // they stand.
  std::ranges::stable_sort(out, [](const json::Member* a, const json::Member* b) { return a->name < b->name; });
  std::vector<const json::Member*> last;
  last.reserve(out.size());
  for (const json::Member* m : out) {
    if (!last.empty() && last.back()->name == m->name) {
      last.back() = m;
    } else {
      last.push_back(m);
    }
  }
  return last;
}

Read<void> read_positional(const json::Value& value, const json::RecordShape& shape, RecordForm form,
                           const FieldVisitor& visit) {
  const auto& items = value.items();
  const std::size_t count = std::min(items.size(), shape.fields.size());
  // Values are visited before the length is judged, so a bad element is reported ahead of a wrong
  // count.
  for (std::size_t i = 0; i < count; ++i) {
    if (auto ok = visit(i, items[i]); !ok) return ok;
  }
  // Only a required field beyond the end is a fault; optional ones are never visited, so their
  // targets keep what they held. With three fields and two items, the array passes if the third
  // field is optional.
  for (std::size_t i = count; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required) {
      return std::unexpected(
          fault_at(value, json::invalid_length(
                              items.size(), fmt::format("{} with {} elements", shape.expecting, shape.fields.size()))));
    }
  }
  if (items.size() > shape.fields.size()) {
    // The extra element at index fields.size() exists here, as the array is longer than the shape.
    // With three fields and four items the fault points at items[3].
    if (form == RecordForm::kText) return std::unexpected(fault_at(items[shape.fields.size()], "trailing characters"));
    return std::unexpected(fault_at(value, json::invalid_length(items.size(), "fewer elements in array")));
  }
  return {};
}

}  // namespace

RecordFault fault_at(const json::Value& at, std::string message) {
  return RecordFault{std::move(message), at.position()};
}

// The visitor runs as members are met, so when a later member is refused the earlier fields have
// already been delivered. Callers should discard a partly filled record on error.
Read<void> read_record(const json::Value& value, const json::RecordShape& shape, RecordForm form,
                       const FieldVisitor& visit) {
  if (value.is_array() && shape.array_form) return read_positional(value, shape, form, visit);
  if (!value.is_object()) {
    return std::unexpected(fault_at(value, json::invalid_type(json::unexpected_value(value), shape.expecting)));
  }
  std::vector<bool> seen(shape.fields.size(), false);
  for (const json::Member* m : members_as_met(value, form)) {
    const auto it = std::ranges::find_if(shape.fields, [&](const json::FieldSpec& f) { return f.name == m->name; });
    if (it == shape.fields.end()) {
      if (shape.ignore_unknown) continue;
      std::vector<std::string_view> names;
      names.reserve(shape.fields.size());
      for (const auto& f : shape.fields) names.push_back(f.name);
      return std::unexpected(RecordFault{json::unknown_field(m->name, names), m->position});
    }
    const auto index = static_cast<std::size_t>(it - shape.fields.begin());
    // Can fire only in the text form, since members_as_met has already reduced repeats for a
    // document. The test precedes the visit, so the first value is not overwritten.
    if (seen[index]) return std::unexpected(RecordFault{json::duplicate_field(m->name), m->position});
    seen[index] = true;
    if (auto ok = visit(index, m->value); !ok) return ok;
  }
  // Runs after all members, because an object may give its fields in any order; going through the
  // shape makes the reported field independent of that order.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].required && !seen[i]) {
      return std::unexpected(fault_at(value, json::missing_field(shape.fields[i].name)));
    }
  }
  return {};
}

Read<std::string> read_string(const json::Value& value) {
  if (!value.is_string()) {
    return std::unexpected(fault_at(value, json::invalid_type(json::unexpected_value(value), "a string")));
  }
  return value.as_string();
}

Read<std::optional<std::string>> read_optional_string(const json::Value& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>{std::move(*text)};
}

Read<bool> read_bool(const json::Value& value) {
  if (!value.is_bool()) {
    return std::unexpected(fault_at(value, json::invalid_type(json::unexpected_value(value), "a boolean")));
  }
  return value.as_bool();
}

std::string invalid_sequence(const json::Value& value) {
  return json::invalid_type(json::unexpected_value(value), "a sequence");
}

Read<std::vector<std::string>> read_string_list(const json::Value& value) {
  return read_list<std::string>(value, [](const json::Value& item) { return read_string(item); });
}

// Appends without looking for an existing member of that name; the caller answers for repeats and
// order.
void add_member(json::Value& object, std::string name, json::Value value) {
  object.members().push_back(json::Member{std::move(name), std::move(value), {}});
}

json::Value text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members) {
  json::Value out = json::Value::object({});
  for (const auto& [name, text] : members) add_member(out, std::string(name), json::Value::string(std::string(text)));
  return out;
}

json::Value string_list_value(const std::vector<std::string>& texts) {
  return array_of(texts, [](const std::string& text) { return json::Value::string(text); });
}

json::Value optional_string_value(const std::optional<std::string>& text) {
  return text ? json::Value::string(*text) : json::Value{};
}

// Sorts nested values before their parent. Array elements keep their places, and members with
// equal names keep their relative order.
json::Value in_byte_order(json::Value value) {
  for (auto& item : value.items()) item = in_byte_order(std::move(item));
  for (auto& m : value.members()) m.value = in_byte_order(std::move(m.value));
  std::ranges::stable_sort(value.members(),
                           [](const json::Member& a, const json::Member& b) { return a.name < b.name; });
  return value;
}

void set_member_in_byte_order(json::Value& object, std::string name, json::Value value) {
  auto& members = object.members();
  // The binary search is valid only if the members are already sorted by name. With a and c
  // present, setting b finds c and inserts before it, while setting c replaces its value.
  const auto at = std::ranges::lower_bound(members, name, {}, &json::Member::name);
  if (at != members.end() && at->name == name) {
    at->value = std::move(value);
    return;
  }
  members.insert(at, json::Member{std::move(name), std::move(value), {}});
}

}  // namespace kavro::pack::detail
