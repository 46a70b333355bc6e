#pragma once
// Helpers for reading one record out of a parsed tree: "an object with
// exactly these members" (optionally also the array of the member values in
// declared order), and typed getters. Errors carry the path of the value
// ("outputs[2].path") and its position, so a reader can show where its
// record went wrong or fold every shape fault into one text of its own.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"

namespace kavro::json {

struct ShapeError {
  std::string path;     // where in the document, "" for the top
  std::string message;  // e.g. "missing field `commit`"
  Position position;

  // "<path>: <message> at line <l> column <c>", the path part only when set.
  [[nodiscard]] std::string text() const;
};

struct FieldSpec {
  std::string_view name;
  bool required = true;
};

struct RecordShape {
  // How the record is named in messages: "struct ModulePayload".
  std::string_view expecting;
  std::vector<FieldSpec> fields;
  // Also accept a JSON array of the member values in declared order (all of
  // them, or as many as cover every required one).
  bool array_form = false;
  // Skip members the shape does not name (database rows carry more than a
  // reader needs) instead of refusing them.
  bool ignore_unknown = false;
};

// The values of the record's fields in declared order; null where an
// optional field is absent. Points into `value`, which must outlive it.
using Fields = std::vector<const Value*>;

// Fails with "invalid type: <kind>, expected <expecting>", "invalid length
// <n>, expected <expecting> with <k> elements", "unknown field `x`",
// (unless the shape ignores unknown members), "duplicate field `x`" (for
// trees read with DuplicateMembers::kKeep) or
// "missing field `x`".
[[nodiscard]] std::expected<Fields, ShapeError> match_record(const Value& value, const RecordShape& shape,
                                                             std::string_view path = {});

// Typed getters: "invalid type: <kind>, expected <what>".
[[nodiscard]] std::expected<std::string, ShapeError> get_string(const Value& value, std::string_view path = {});
[[nodiscard]] std::expected<bool, ShapeError> get_bool(const Value& value, std::string_view path = {});
// Refuses fractions, exponents, negatives and values past 64 bits.
[[nodiscard]] std::expected<std::uint64_t, ShapeError> get_u64(const Value& value, std::string_view path = {});
[[nodiscard]] std::expected<std::int64_t, ShapeError> get_i64(const Value& value, std::string_view path = {});
[[nodiscard]] std::expected<const std::vector<Value>*, ShapeError> get_array(const Value& value,
                                                                             std::string_view path = {});
// Every item of an array as a string.
[[nodiscard]] std::expected<std::vector<std::string>, ShapeError> get_string_array(const Value& value,
                                                                                   std::string_view path = {});

// Path building: member("source", "commit") == "source.commit",
// item("outputs", 2) == "outputs[2]".
[[nodiscard]] std::string member_path(std::string_view parent, std::string_view name);
[[nodiscard]] std::string item_path(std::string_view parent, std::size_t index);

}  // namespace kavro::json
