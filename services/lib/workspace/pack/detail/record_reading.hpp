#pragma once
// The machinery every pack record reader shares: visiting an object's
// members (or the positional array) in the order the reading form meets them,
// the typed value readers, and building the values the writers print. The
// messages are the shared reader vocabulary of json/reader_texts.

#include <cstddef>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/read_error.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/value.hpp"
#include "pack/record_form.hpp"

namespace kavro::pack::detail {

template <class T>
using Read = std::expected<T, RecordFault>;

[[nodiscard]] RecordFault fault_at(const json::Value& at, std::string message);

// Receives the declaration index of a field and its value.
using FieldVisitor = std::function<Read<void>(std::size_t, const json::Value&)>;

// Reads `value` as the record `shape` describes: an object (or, with
// array_form, the array of field values in declaration order). Unknown keys
// are refused at once ("unknown field `k`, expected …") unless the shape
// skips them; a key met twice is "duplicate field `k`" before its second
// value is read; at the end the first missing required field in declaration
// order is "missing field `f`". A positional array shorter than its required
// fields is "invalid length n, expected <expecting> with <k> elements"; a
// longer one is "trailing characters" at the extra element in the text form
// and "invalid length n, expected fewer elements in array" in the document
// form. Any other value: "invalid type: <found>, expected <expecting>".
[[nodiscard]] Read<void> read_record(const json::Value& value, const json::RecordShape& shape, RecordForm form,
                                     const FieldVisitor& visit);

// Moves a read value into its field, or passes the fault on.
template <class T>
[[nodiscard]] Read<void> assign(Read<T> read, T& into) {
  if (!read) return std::unexpected(std::move(read.error()));
  into = std::move(*read);
  return {};
}

// A whole record from text: parsed with repeats kept for the reader to
// refuse, read in the text form; every error ends with its position.
template <class Reader>
[[nodiscard]] auto record_from_text(std::string_view text, Reader&& reader)
    -> std::expected<typename decltype(reader(std::declval<const json::Value&>(), RecordForm::kText))::value_type,
                     std::string> {
  auto tree = json::read(text, json::ReadOptions{json::DuplicateMembers::kKeep});
  if (!tree) return std::unexpected(tree.error().text());
  auto record = reader(*tree, RecordForm::kText);
  if (!record) return std::unexpected(record.error().text(RecordForm::kText));
  return std::move(*record);
}

// A whole record from a parsed document; errors carry no position.
template <class Reader>
[[nodiscard]] auto record_from_document(const json::Value& value, Reader&& reader)
    -> std::expected<typename decltype(reader(value, RecordForm::kDocument))::value_type, std::string> {
  auto record = reader(value, RecordForm::kDocument);
  if (!record) return std::unexpected(record.error().text(RecordForm::kDocument));
  return std::move(*record);
}

// Typed values: "invalid type: <found>, expected a string / a boolean /
// a sequence".
[[nodiscard]] Read<std::string> read_string(const json::Value& value);
// null and a string; null is absent.
[[nodiscard]] Read<std::optional<std::string>> read_optional_string(const json::Value& value);
[[nodiscard]] Read<bool> read_bool(const json::Value& value);
[[nodiscard]] Read<std::vector<std::string>> read_string_list(const json::Value& value);

// "invalid type: <found>, expected a sequence".
[[nodiscard]] std::string invalid_sequence(const json::Value& value);

// An array read element by element with `element`.
template <class T, class ElementReader>
[[nodiscard]] Read<std::vector<T>> read_list(const json::Value& value, ElementReader&& element) {
  if (!value.is_array()) return std::unexpected(fault_at(value, invalid_sequence(value)));
  std::vector<T> out;
  out.reserve(value.items().size());
  for (const auto& item : value.items()) {
    auto one = element(item);
    if (!one) return std::unexpected(std::move(one.error()));
    out.push_back(std::move(*one));
  }
  return out;
}

// Value building for the writers.
void add_member(json::Value& object, std::string name, json::Value value);
// An object of text members in the order given.
[[nodiscard]] json::Value text_object(std::initializer_list<std::pair<std::string_view, std::string_view>> members);
// An array of one value per element, made by `build`.
template <class T, class Build>
[[nodiscard]] json::Value array_of(const std::vector<T>& list, Build&& build) {
  std::vector<json::Value> items;
  items.reserve(list.size());
  for (const auto& element : list) items.push_back(build(element));
  return json::Value::array(std::move(items));
}
[[nodiscard]] json::Value string_list_value(const std::vector<std::string>& texts);
[[nodiscard]] json::Value optional_string_value(const std::optional<std::string>& text);
// The same tree with the members of every object in byte order of their
// names, the form of the pack tool's reply values.
[[nodiscard]] json::Value in_byte_order(json::Value value);
// Sets `name` in an object kept in byte order: replaces a member of that
// name, else inserts it at its place.
void set_member_in_byte_order(json::Value& object, std::string name, json::Value value);

}  // namespace kavro::pack::detail
