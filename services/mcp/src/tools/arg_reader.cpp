/*
 * Turns a call's JSON into one optional value per field of a RecordSpec, stopping at the first
 * error. read_args matches array elements by position or object keys by name, passes each to
 * read_field and stores what comes back in ArgValues, where an empty slot means no value.
 * Enumerations are stored as variant indexes. The typed takes then read the slots without checking
 * their form, so each must be given the index of a field whose table entry has that form.
 */
#include "tools/arg_reader.hpp"

#include <limits>

#include <fmt/format.h>

#include "json/reader_texts.hpp"

namespace kavro::tools {
namespace {

using nlohmann::json;

std::string_view integer_name(Form form) {
  switch (form) {
    case Form::kU32: return "u32";
    case Form::kU64: return "u64";
    default: return "usize";
  }
}

// kU64 and kUsize share the 64-bit limit, so the range checks in read_field can't fail for them;
// only kU32 can be exceeded, as by 4294967296.
std::uint64_t integer_max(Form form) {
  return form == Form::kU32 ? std::numeric_limits<std::uint32_t>::max() : std::numeric_limits<std::uint64_t>::max();
}

std::vector<std::string_view> names_of(const RecordSpec& spec) {
  std::vector<std::string_view> out;
  out.reserve(spec.fields.size());
  for (const auto& f : spec.fields) out.push_back(f.name);
  return out;
}

// Yields the variant's position in the table, not its name: with variants a and b, both "b" and
// {"b": null} give 1. Reordering the variants therefore changes the number that ArgValues::variant
// returns.
std::expected<std::optional<json>, std::string> read_enum(const EnumSpec& e, const json& v) {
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
    return json(*i);
  }
  if (v.is_object()) {
    // Key count first, then the name, then the value.
    if (v.size() != 1) return std::unexpected(kavro::json::invalid_value("map", "map with a single key"));
    const auto& [name, inner] = *v.items().begin();
    auto i = index_of(name);
    if (!i) return std::unexpected(kavro::json::unknown_variant(name, variants));
    if (!inner.is_null()) return std::unexpected(kavro::json::invalid_type(kavro::json::unexpected_value(inner), "unit"));
    return json(*i);
  }
  return std::unexpected(kavro::json::invalid_type(kavro::json::unexpected_value(v), "string or map"));
}

// The field's value; nothing for a null that the field reads as absent.
std::expected<std::optional<json>, std::string> read_field(const FieldSpec& f, const json& v) {
  // A null counts as absent only here; for a required or defaulted field it goes on to the form's
  // check and fails as a wrong type.
  if (v.is_null() && f.presence == Presence::kOptional) return std::optional<json>{};
  switch (f.form) {
    case Form::kString:
      if (!v.is_string()) return std::unexpected(kavro::json::invalid_type(kavro::json::unexpected_value(v), "a string"));
      return v;
    case Form::kU32:
    case Form::kU64:
    case Form::kUsize:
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
        return json(value);
      }
      // A negative integer such as -1 has the right type but is out of range, so it is an invalid
      // value; 1.0, a string or a bool is a wrong type, since nothing is converted.
      if (v.is_number_integer()) {
        return std::unexpected(kavro::json::invalid_value(kavro::json::unexpected_value(v), integer_name(f.form)));
      }
      return std::unexpected(kavro::json::invalid_type(kavro::json::unexpected_value(v), integer_name(f.form)));
    case Form::kEnum: return read_enum(*f.enumeration, v);
  }
  return std::unexpected(std::string("unreadable field"));
}

}  // namespace

// Moves the string out, so a text field can be taken once. The slot must hold a value, as a
// required field's does after read_args succeeds.
std::string ArgValues::text(std::size_t i) { return std::move(values_[i]->get_ref<std::string&>()); }

std::optional<std::string> ArgValues::opt_text(std::size_t i) {
  if (!values_[i]) return std::nullopt;
  return std::move(values_[i]->get_ref<std::string&>());
}

std::optional<std::uint64_t> ArgValues::opt_unsigned(std::size_t i) const {
  if (!values_[i]) return std::nullopt;
  return values_[i]->get<std::uint64_t>();
}

// 0 is also the index of the first variant, which is what makes an absent defaulted field read as
// that one.
std::size_t ArgValues::variant(std::size_t i) const { return values_[i] ? values_[i]->get<std::size_t>() : 0; }

std::expected<ArgValues, std::string> read_args(const RecordSpec& spec, const json& value) {
  const auto& fields = spec.fields;
  ArgValues out(fields.size());
  if (value.is_array()) {
    // The values in declaration order: every element read, the fields
    // after the last element settled as if their keys were absent.
    if (value.size() > fields.size()) {
      return std::unexpected(kavro::json::invalid_length(value.size(), "fewer elements in array"));
    }
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto read = read_field(fields[i], value[i]);
      if (!read) return std::unexpected(read.error());
      if (*read) out.set(i, std::move(**read));
    }
    // Only a missing required field fails here: with fields required, required, optional, two
    // elements pass, while one fails with a length error that gives 1 as found and 3 as the
    // record's size.
    for (std::size_t i = value.size(); i < fields.size(); ++i) {
      if (fields[i].presence == Presence::kRequired) {
        return std::unexpected(kavro::json::invalid_length(
            value.size(), fmt::format("struct {} with {} elements", spec.name, fields.size())));
      }
    }
    return out;
  }
  if (!value.is_object()) {
    return std::unexpected(kavro::json::invalid_type(kavro::json::unexpected_value(value), fmt::format("struct {}", spec.name)));
  }
  // nlohmann keeps an object's keys once each, in ascending byte order:
  // the order in which the first offending key is found.
  for (const auto& [key, v] : value.items()) {
    // A linear search by name; the index found is also the slot's, so object and array input fill
    // the same positions.
    std::size_t i = 0;
    while (i < fields.size() && fields[i].name != key) ++i;
    if (i == fields.size()) return std::unexpected(kavro::json::unknown_field(key, names_of(spec)));
    auto read = read_field(fields[i], v);
    if (!read) return std::unexpected(read.error());
    if (*read) out.set(i, std::move(**read));
  }
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].presence == Presence::kRequired && !out.has(i) && !value.contains(fields[i].name)) {
      return std::unexpected(kavro::json::missing_field(fields[i].name));
    }
  }
  return out;
}

}  // namespace kavro::tools
