/*
 * Turns a call's JSON value into an `ArgValues` by walking a `RecordSpec` table, or into the text
 * of the first fault met. `read_args` picks the reading path from the value's shape and the
 * table's `flattened` link, and every path sends its values through `read_field`, which answers
 * with a value, no value or an error. Nested records come back through `read_args` and lie in
 * their parent's slot as a positional JSON array, which the `ArgValues` constructor unpacks later.
 * The typed takes rely on the checks made while reading and test no form again; many move the
 * value out, so a builder takes such a slot once.
 */
#include "tool_kit/arg_reader.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/reader_texts.hpp"

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;
using Read = std::expected<std::optional<njson>, std::string>;

constexpr std::string_view kPathExpected = "a directory segment array or slash-delimited path string";

// The default arm serves `kUsize`, the one other form that `read_field` passes here.
std::string_view integer_name(Form form) {
  switch (form) {
    case Form::kU32:
      return "u32";
    case Form::kU64:
      return "u64";
    case Form::kI64:
      return "i64";
    default:
      return "usize";
  }
}

// Only `kU32` narrows the range: 4294967296 is refused as u32 and accepted as u64 or usize, whose
// limit no `std::uint64_t` can exceed.
std::uint64_t integer_max(Form form) {
  return form == Form::kU32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
}

std::unexpected<std::string> wrong_type(const njson& v, std::string_view expected) {
  return std::unexpected(kavro::json::invalid_type(kavro::json::unexpected_value(v), expected));
}

// The views point into the table's own names, so the list must not outlive the table's strings.
std::vector<std::string_view> names_of(const RecordSpec& spec) {
  std::vector<std::string_view> out;
  out.reserve(spec.fields.size());
  for (const auto& f : spec.fields) out.push_back(f.name);
  return out;
}

// The index found is also the field's slot in `ArgValues`. The first match wins, so names within
// one table must be distinct for each row to be reachable.
std::optional<std::size_t> field_index(const RecordSpec& spec, std::string_view key) {
  for (std::size_t i = 0; i < spec.fields.size(); ++i) {
    if (spec.fields[i].name == key) return i;
  }
  return std::nullopt;
}

// Stores the variant's index, not its name: with variants "a" and "b", both "b" and {"b": null}
// give 1. Builders get that number from `variant`, so reordering a table's variants changes what
// they receive.
Read read_enum(const EnumSpec& e, const njson& v) {
  const std::vector<std::string_view> variants(e.variants.begin(), e.variants.end());
  auto index_of = [&](std::string_view name) -> std::optional<std::size_t> {
    for (std::size_t i = 0; i < variants.size(); ++i) {
      if (variants[i] == name) return i;
    }
    return std::nullopt;
  };
  if (v.is_string()) {
    const auto& name = v.get_ref<const std::string&>();
    auto i = index_of(name);
    if (!i) return std::unexpected(kavro::json::unknown_variant(name, variants));
    return njson(*i);
  }
  if (v.is_object()) {
    // Key count first, then the name, then the value.
    if (v.size() != 1) return std::unexpected(kavro::json::invalid_value("map", "map with a single key"));
    // Through the object's own iterator: a binding to *items().begin() would
    // outlive the proxy it refers to.
    const auto first = v.begin();
    const std::string& name = first.key();
    const njson& inner = first.value();
    auto i = index_of(name);
    if (!i) return std::unexpected(kavro::json::unknown_variant(name, variants));
    // Null passes for any enumeration, {} only where the table allows it; other inner values, such
    // as 0 or [], are a type error.
    const bool unit = inner.is_null() || (e.empty_map_is_unit && inner.is_object() && inner.empty());
    if (!unit) return wrong_type(inner, "unit");
    return njson(*i);
  }
  return wrong_type(v, "string or map");
}

// An empty array stays a present value here, unlike in `read_path`. Testing each item is what lets
// `opt_texts` take string references without a check of its own.
Read read_strings(const njson& v) {
  if (!v.is_array()) return wrong_type(v, "a sequence");
  for (const auto& item : v) {
    if (!item.is_string()) return wrong_type(item, "a string");
  }
  return v;
}

// Segments without the empty ones; nothing when none is left.
Read read_path(const njson& v) {
  njson segments = njson::array();
  if (v.is_string()) {
    const auto& text = v.get_ref<const std::string&>();
    std::size_t start = 0;
    // A missing slash is clamped to the text's end, so the last segment is cut like the others and
    // the next start, size + 1, ends the loop. "/a//b" gives "a" and "b": the cuts at 0 and 3 are
    // empty and are skipped.
    while (start <= text.size()) {
      const auto slash = std::min(text.find('/', start), text.size());
      if (slash > start) segments.push_back(text.substr(start, slash - start));
      start = slash + 1;
    }
  } else if (v.is_array()) {
    // Items are not split at slashes: ["a/b"] stays one segment, while the string "a/b" gives two.
    for (const auto& item : v) {
      if (!item.is_string()) return wrong_type(item, "a string");
      if (!item.get_ref<const std::string&>().empty()) segments.push_back(item);
    }
  } else {
    return wrong_type(v, kPathExpected);
  }
  // "", "/" and [] all end here and leave the field's slot empty, as if it held no path.
  if (segments.empty()) return std::optional<njson>{};
  return segments;
}

// Closes the recursion between `read_args` and `read_field`, so a nested record may itself be an
// object or an array. An inner error goes up unchanged, without the name of the field that held
// it.
Read read_nested(const RecordSpec& spec, const njson& v) {
  auto values = read_args(spec, v);
  if (!values) return std::unexpected(std::move(values.error()));
  return std::move(*values).stored();
}

// The field's value; nothing for a null that the field reads as absent.
Read read_field(const FieldSpec& f, const njson& v) {
  // For a required or defaulted field a null goes on to the form check and fails there as a wrong
  // type.
  if (v.is_null() && f.presence == Presence::kOptional) return std::optional<njson>{};
  switch (f.form) {
    case Form::kString:
      if (!v.is_string()) return wrong_type(v, "a string");
      return v;
    case Form::kBool:
      if (!v.is_boolean()) return wrong_type(v, "a boolean");
      return v;
    case Form::kU32:
    case Form::kU64:
    case Form::kUsize:
      // Numbers are not rounded or converted from text: the parser stores 3.0 as a floating value,
      // which falls through to the type error below.
      if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > integer_max(f.form)) {
          return std::unexpected(kavro::json::invalid_value(kavro::json::unexpected_value(v), integer_name(f.form)));
        }
        return v;
      }
      // A value built in process may hold a non-negative integer in the
      // signed form; it is the same number as one read from text.
      if (v.is_number_integer() && v.get<std::int64_t>() >= 0) {
        const auto value = static_cast<std::uint64_t>(v.get<std::int64_t>());
        if (value > integer_max(f.form)) {
          return std::unexpected(kavro::json::invalid_value(kavro::json::unexpected_value(v), integer_name(f.form)));
        }
        // Stored again in the unsigned form, so both origins of the number leave the same kind of
        // value in the slot.
        return njson(value);
      }
      // Only negative integers get this far. They are of the right type but out of range, so -1 is
      // reported as an invalid value and not as an invalid type.
      if (v.is_number_integer()) {
        return std::unexpected(kavro::json::invalid_value(kavro::json::unexpected_value(v), integer_name(f.form)));
      }
      return wrong_type(v, integer_name(f.form));
    case Form::kI64:
      if (v.is_number_unsigned()) {
        // Values up to 9223372036854775807 keep their unsigned form and still convert exactly in
        // `opt_signed`; one more is refused.
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return std::unexpected(kavro::json::invalid_value(kavro::json::unexpected_value(v), integer_name(f.form)));
        }
        return v;
      }
      if (v.is_number_integer()) return v;
      return wrong_type(v, integer_name(f.form));
    case Form::kEnum:
      // The pointer is followed without a test: a `kEnum` row must name its enumeration, and a
      // `kRecord` or `kRecords` row its record.
      return read_enum(*f.enumeration, v);
    case Form::kStrings:
      return read_strings(v);
    case Form::kStringMap:
      if (!v.is_object()) return wrong_type(v, "a map");
      for (const auto& [key, item] : v.items()) {
        if (!item.is_string()) return wrong_type(item, "a string");
      }
      return v;
    case Form::kAnyMap:
      if (!v.is_object()) return wrong_type(v, "a map");
      return v;
    case Form::kRecord:
      return read_nested(*f.record, v);
    case Form::kRecords: {
      if (!v.is_array()) return wrong_type(v, "a sequence");
      njson out = njson::array();
      for (const auto& item : v) {
        // Success always carries an array, even an empty one for a record without fields, so the
        // double dereference below holds. The first faulty item ends the read.
        auto one = read_nested(*f.record, item);
        if (!one) return std::unexpected(std::move(one.error()));
        out.push_back(std::move(**one));
      }
      return out;
    }
    case Form::kPath:
      return read_path(v);
  }
  // Each enumerator returns above, so only a value outside `Form` reaches this.
  return std::unexpected(std::string("unreadable field"));
}

// Position stands for the name here. Trailing optional or defaulted fields may be left off: with
// one required and two optional fields, ["x"] reads and [] fails with length 0. A null in the
// place of an optional field skips it.
std::expected<ArgValues, std::string> read_array(const RecordSpec& spec, const njson& value) {
  // The values in declaration order: the elements read first, then a
  // missing required element or a surplus one, as a sequence visitor finds them.
  const auto& fields = spec.fields;
  ArgValues out(fields.size());
  const std::size_t given = std::min(value.size(), fields.size());
  for (std::size_t i = 0; i < given; ++i) {
    auto read = read_field(fields[i], value[i]);
    if (!read) return std::unexpected(read.error());
    if (*read) out.set(i, std::move(**read));
  }
  for (std::size_t i = given; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::kRequired) {
      return std::unexpected(kavro::json::invalid_length(
          value.size(), fmt::format("struct {} with {} elements", spec.name, fields.size())));
    }
  }
  // A surplus is refused in both cases; the flag only picks the wording.
  if (value.size() > fields.size()) {
    return std::unexpected(kavro::json::invalid_length(
        value.size(), spec.exact_array_length ? fmt::format("{} elements in sequence", fields.size())
                                              : std::string("fewer elements in array")));
  }
  return out;
}

// Own fields take the first slots and the inner ones follow: with two own fields, inner field 1
// lands in slot 3. The inner table's own `flattened` link is not followed, so only one level can
// be read this way.
std::expected<ArgValues, std::string> read_flattened(const RecordSpec& spec, const njson& value) {
  const RecordSpec& inner = *spec.flattened;
  const std::size_t own = spec.fields.size();
  ArgValues out(own + inner.fields.size());
  // Pass one: the record's own keys at once, every other key set aside.
  std::vector<const std::string*> aside;
  for (const auto& [key, v] : value.items()) {
    if (auto i = field_index(spec, key)) {
      auto read = read_field(spec.fields[*i], v);
      if (!read) return std::unexpected(read.error());
      if (*read) out.set(*i, std::move(**read));
    } else {
      // Points at the key inside `value`, which stays unchanged until the second pass has used it.
      aside.push_back(&key);
    }
  }
  for (std::size_t i = 0; i < own; ++i) {
    // Runs before any inner value is read, so a missing own field is reported ahead of an inner
    // fault. The `contains` test spares a key that was given but read as no value, such as the
    // path "/".
    if (spec.fields[i].presence == Presence::kRequired && !out.has(i) && !value.contains(spec.fields[i].name)) {
      return std::unexpected(kavro::json::missing_field(spec.fields[i].name));
    }
  }
  // Pass two: the inner record from the keys it knows, in the order set aside.
  const std::string* unknown = nullptr;
  // Marks keys that were given, whether or not they left a value; it does here what `contains`
  // does for the record's own fields.
  std::vector<bool> seen(inner.fields.size());
  for (const auto* key : aside) {
    auto i = field_index(inner, *key);
    if (!i) {
      // Only the first unknown key is kept, and reading goes on: a wrong type in a known inner
      // field is reported before it.
      if (!unknown) unknown = key;
      continue;
    }
    seen[*i] = true;
    auto read = read_field(inner.fields[*i], value[*key]);
    if (!read) return std::unexpected(read.error());
    if (*read) out.set(own + *i, std::move(**read));
  }
  for (std::size_t i = 0; i < inner.fields.size(); ++i) {
    if (inner.fields[i].presence == Presence::kRequired && !seen[i]) {
      return std::unexpected(kavro::json::missing_field(inner.fields[i].name));
    }
  }
  // Pass three: a key that neither record knows, only once all else read.
  if (unknown) return std::unexpected(kavro::json::unknown_field(*unknown));
  return out;
}

}  // namespace

// Null can stand for "no value" because `read_field` never yields a null as a value. The slots
// "x", none, 2 are stored as ["x", null, 2] and come back the same.
ArgValues::ArgValues(njson&& stored) : values_(stored.size()) {
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!stored[i].is_null()) values_[i] = std::move(stored[i]);
  }
}

// Moves the values out, which is why it can be called on an expiring object only.
njson ArgValues::stored() && {
  njson out = njson::array();
  for (auto& v : values_) out.push_back(v ? std::move(*v) : njson());
  return out;
}

// Needs a present value, as a required string has. The slot still counts as present afterwards,
// but its string has been moved away.
std::string ArgValues::text(std::size_t i) { return std::move(values_[i]->get_ref<std::string&>()); }

// The fallback replaces an absent value only; an empty string that was given is returned as it is.
std::string ArgValues::text_or(std::size_t i, std::string fallback) {
  return values_[i] ? text(i) : std::move(fallback);
}

std::optional<std::string> ArgValues::opt_text(std::size_t i) {
  if (!values_[i]) return std::nullopt;
  return std::move(values_[i]->get_ref<std::string&>());
}

std::optional<std::uint64_t> ArgValues::opt_unsigned(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<std::uint64_t>();
}

// Has no test for absence, so it suits required fields; others go through `opt_unsigned`.
std::uint64_t ArgValues::unsigned_value(std::size_t i) const { return values_[i]->get<std::uint64_t>(); }

std::optional<std::int64_t> ArgValues::opt_signed(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<std::int64_t>();
}

// Absent and false look the same here; `opt_flag` keeps them apart.
bool ArgValues::flag(std::size_t i) const { return values_[i] && values_[i]->get<bool>(); }

std::optional<bool> ArgValues::opt_flag(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<bool>();
}

// Index 0 is the table's first variant, so that variant must be the default of a defaulted
// enumeration. `opt_variant` tells absence from the first variant.
std::size_t ArgValues::variant(std::size_t i) const { return values_[i] ? values_[i]->get<std::size_t>() : 0; }

std::optional<std::size_t> ArgValues::opt_variant(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<std::size_t>();
}

std::vector<std::string> ArgValues::texts(std::size_t i) {
  auto v = opt_texts(i);
  return v ? std::move(*v) : std::vector<std::string>{};
}

std::optional<std::vector<std::string>> ArgValues::opt_texts(std::size_t i) {
  if (!values_[i]) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(values_[i]->size());
  for (auto& item : *values_[i]) out.push_back(std::move(item.get_ref<std::string&>()));
  return out;
}

// The keys are copied, as an object's keys are const, and the strings are moved.
std::optional<std::map<std::string, std::string>> ArgValues::opt_text_map(std::size_t i) {
  if (!values_[i]) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto& [key, item] : values_[i]->items()) out.emplace(key, std::move(item.get_ref<std::string&>()));
  return out;
}

njson ArgValues::value(std::size_t i) { return values_[i] ? std::move(*values_[i]) : njson::object(); }

std::optional<njson> ArgValues::opt_value(std::size_t i) {
  if (!values_[i]) return std::nullopt;
  return std::move(*values_[i]);
}

// The slot must hold the array made by `stored`, with one element per field of the nested table.
std::optional<ArgValues> ArgValues::opt_record(std::size_t i) {
  if (!values_[i]) return std::nullopt;
  return ArgValues(std::move(*values_[i]));
}

std::vector<ArgValues> ArgValues::records(std::size_t i) {
  auto v = opt_records(i);
  return v ? std::move(*v) : std::vector<ArgValues>{};
}

std::optional<std::vector<ArgValues>> ArgValues::opt_records(std::size_t i) {
  if (!values_[i]) return std::nullopt;
  std::vector<ArgValues> out;
  out.reserve(values_[i]->size());
  for (auto& item : *values_[i]) out.emplace_back(std::move(item));
  return out;
}

// An array goes to `read_array`, an object to one of the two keyed readers, and anything else
// fails as a wrong type, including an array given for a flattened pair. Absent defaulted fields
// are left without a value for the builder to fill.
std::expected<ArgValues, std::string> read_args(const RecordSpec& spec, const njson& value) {
  // A flattened pair is read from an object only.
  if (value.is_array() && !spec.flattened) return read_array(spec, value);
  if (!value.is_object()) return wrong_type(value, fmt::format("struct {}", spec.name));
  if (spec.flattened) return read_flattened(spec, value);
  const auto& fields = spec.fields;
  ArgValues out(fields.size());
  // nlohmann keeps an object's keys once each, in ascending byte order:
  // the order in which the first offending key is found.
  for (const auto& [key, v] : value.items()) {
    auto i = field_index(spec, key);
    // An unknown key hides faults in later keys: with "aa" unknown and "name" of the wrong type,
    // the error names "aa".
    if (!i) return std::unexpected(kavro::json::unknown_field(key, names_of(spec)));
    auto read = read_field(fields[*i], v);
    if (!read) return std::unexpected(read.error());
    if (*read) out.set(*i, std::move(**read));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // A required path given as "/" passes this check with an empty slot, so its builder must allow
    // for no value.
    if (fields[i].presence == Presence::kRequired && !out.has(i) && !value.contains(fields[i].name)) {
      return std::unexpected(kavro::json::missing_field(fields[i].name));
    }
  }
  return out;
}

}  // namespace kavro::tool_kit
