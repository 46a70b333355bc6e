/*
 * Matches a parsed value against a record's declared fields and reads typed values out of it.
 * match_record gives one pointer per declared field, which a reader can pass on to the getters
 * together with a path from member_path or item_path. Each step returns its first fault as a
 * ShapeError with that path and a position in the text, and nothing is thrown for a wrong shape.
 */
#include "json/record.hpp"

#include <fmt/format.h>

namespace kavro::json {

// An error at the top has an empty path and starts with the message itself, without a lone colon.
std::string ShapeError::text() const {
  std::string out = path.empty() ? message : fmt::format("{}: {}", path, message);
  return fmt::format("{} at line {} column {}", out, position.line, position.column);
}

namespace {

// Copies the path, so the error may outlive the view it was given.
ShapeError shape_error(const Value& at, std::string_view path, std::string message) {
  return ShapeError{std::string(path), std::move(message), at.position()};
}

ShapeError invalid_type(const Value& v, std::string_view path, std::string_view expecting) {
  return shape_error(v, path, fmt::format("invalid type: {}, expected {}", kind_name(v.kind()), expecting));
}

// The caller has already made sure that value is an array.
std::expected<Fields, ShapeError> match_array_form(const Value& value, const RecordShape& shape,
                                                   std::string_view path) {
  const auto& items = value.items();
  bool too_short = false;
  // Looks at the fields the array doesn't reach; one required field among them makes it too short.
  // With two required fields and then an optional one, two or three items are accepted, while one
  // or four are refused.
  for (std::size_t i = items.size(); i < shape.fields.size(); ++i) too_short = too_short || shape.fields[i].required;
  if (too_short || items.size() > shape.fields.size()) {
    return std::unexpected(shape_error(value, path,
                                       fmt::format("invalid length {}, expected {} with {} elements", items.size(),
                                                   shape.expecting, shape.fields.size())));
  }
  Fields out(shape.fields.size(), nullptr);
  for (std::size_t i = 0; i < items.size(); ++i) out[i] = &items[i];
  return out;
}

}  // namespace

std::expected<Fields, ShapeError> match_record(const Value& value, const RecordShape& shape, std::string_view path) {
  // An array for a shape without array_form falls through to the object test and is refused there
  // as a wrong type.
  if (value.is_array() && shape.array_form) return match_array_form(value, shape, path);
  if (!value.is_object()) return std::unexpected(invalid_type(value, path, shape.expecting));
  Fields out(shape.fields.size(), nullptr);
  for (const auto& m : value.members()) {
    std::size_t i = 0;
    while (i < shape.fields.size() && shape.fields[i].name != m.name) ++i;
    if (i == shape.fields.size()) {
      if (shape.ignore_unknown) continue;
      return std::unexpected(
          ShapeError{member_path(path, m.name), fmt::format("unknown field `{}`", m.name), m.position});
    }
    // A filled slot means the name was seen before. Repeats of ignored unknown names never get
    // this far.
    if (out[i] != nullptr) {
      return std::unexpected(
          ShapeError{member_path(path, m.name), fmt::format("duplicate field `{}`", m.name), m.position});
    }
    out[i] = &m.value;
  }
  // Runs after all members are matched, so an unknown or repeated member is reported ahead of a
  // missing one. The position is the record's own, since an absent member has none.
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (out[i] == nullptr && shape.fields[i].required) {
      return std::unexpected(shape_error(value, path, fmt::format("missing field `{}`", shape.fields[i].name)));
    }
  }
  return out;
}

std::expected<std::string, ShapeError> get_string(const Value& value, std::string_view path) {
  if (!value.is_string()) return std::unexpected(invalid_type(value, path, "a string"));
  return value.as_string();
}

std::expected<bool, ShapeError> get_bool(const Value& value, std::string_view path) {
  if (!value.is_bool()) return std::unexpected(invalid_type(value, path, "a boolean"));
  return value.as_bool();
}

std::expected<std::uint64_t, ShapeError> get_u64(const Value& value, std::string_view path) {
  auto n = value.as_u64();
  if (!n) return std::unexpected(invalid_type(value, path, "an unsigned 64-bit integer"));
  return *n;
}

std::expected<std::int64_t, ShapeError> get_i64(const Value& value, std::string_view path) {
  auto n = value.as_i64();
  if (!n) return std::unexpected(invalid_type(value, path, "a signed 64-bit integer"));
  return *n;
}

std::expected<const std::vector<Value>*, ShapeError> get_array(const Value& value, std::string_view path) {
  if (!value.is_array()) return std::unexpected(invalid_type(value, path, "a sequence"));
  // Points into value, which must outlive the result.
  return &value.items();
}

std::expected<std::vector<std::string>, ShapeError> get_string_array(const Value& value, std::string_view path) {
  auto items = get_array(value, path);
  if (!items) return std::unexpected(items.error());
  std::vector<std::string> out;
  out.reserve((*items)->size());
  for (std::size_t i = 0; i < (*items)->size(); ++i) {
    // The item's index goes into the path, so a fault in the third item of "outputs" is reported
    // at "outputs[2]".
    auto s = get_string((**items)[i], item_path(path, i));
    if (!s) return std::unexpected(s.error());
    out.push_back(std::move(*s));
  }
  return out;
}

std::string member_path(std::string_view parent, std::string_view name) {
  // Without this a top-level member would get a path with a leading dot.
  if (parent.empty()) return std::string(name);
  return fmt::format("{}.{}", parent, name);
}

std::string item_path(std::string_view parent, std::size_t index) { return fmt::format("{}[{}]", parent, index); }

}  // namespace kavro::json
