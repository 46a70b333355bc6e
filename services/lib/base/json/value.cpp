/*
 * Builds, reads and compares the nodes of a JSON tree. The static factories start from a default
 * null value, then set the kind and the one field that holds its payload; numbers and strings
 * share the same text field. Numbers stay as literal text until an accessor converts them, so each
 * call parses again. Member lookups return pointers into the tree rather than copies.
 */
#include "json/value.hpp"

#include <charconv>
#include <cstdlib>

namespace kavro::json {

std::string_view kind_name(Kind kind) {
  switch (kind) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "boolean";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// Copies are deep, since children are held by value. A move copies the kind but hands over the
// vectors, so a moved-from array still reports itself as an array.
Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;

Value Value::boolean(bool value) {
  Value v;
  v.kind_ = Kind::kBool;
  v.bool_ = value;
  return v;
}

Value Value::number(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.text_ = std::move(text);
  return v;
}

Value Value::string(std::string text) {
  Value v;
  v.kind_ = Kind::kString;
  v.text_ = std::move(text);
  return v;
}

Value Value::array(std::vector<Value> items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.items_ = std::move(items);
  return v;
}

Value Value::object(std::vector<Member> members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.members_ = std::move(members);
  return v;
}

namespace {

// Judges spelling, not value: "1e3" and "1.0" are refused although both are whole numbers.
bool is_integer_literal(std::string_view text) { return text.find_first_of(".eE") == std::string_view::npos; }

}  // namespace

std::optional<std::uint64_t> Value::as_u64() const {
  // The sign test also refuses "-0", which as_i64() reads as 0.
  if (kind_ != Kind::kNumber || !is_integer_literal(text_) || text_.starts_with('-')) return std::nullopt;
  std::uint64_t out = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  // Overflow sets ec, as for 18446744073709551616, one past the maximum; the end check refuses
  // text that is only partly digits.
  if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
  return out;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (kind_ != Kind::kNumber || !is_integer_literal(text_)) return std::nullopt;
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(text_.data(), text_.data() + text_.size(), out);
  if (ec != std::errc() || end != text_.data() + text_.size()) return std::nullopt;
  return out;
}

std::optional<double> Value::as_double() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  // strtod rather than from_chars: it saturates to infinity instead of failing.
  return std::strtod(text_.c_str(), nullptr);
}

const Value* Value::find(std::string_view name) const {
  // A linear scan in document order, so with repeated names the earliest wins.
  for (const auto& m : members_) {
    if (m.name == name) return &m.value;
  }
  return nullptr;
}

const std::string* Value::string_member(std::string_view name) const {
  // The pointer refers to text inside this tree and lasts only while that member stays in place.
  const Value* member = find(name);
  return member != nullptr && member->is_string() ? &member->as_string() : nullptr;
}

std::string Value::string_member_or(std::string_view name, std::string_view fallback) const {
  const std::string* text = string_member(name);
  return text != nullptr ? *text : std::string(fallback);
}

bool operator==(const Value& a, const Value& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return a.bool_ == b.bool_;
    case Kind::kNumber:
    case Kind::kString:
      return a.text_ == b.text_;
    case Kind::kArray:
      return a.items_ == b.items_;
    case Kind::kObject:
      if (a.members_.size() != b.members_.size()) return false;
      // Members are compared pairwise by index, so order counts: {"a":1,"b":2} differs from
      // {"b":2,"a":1}.
      for (std::size_t i = 0; i < a.members_.size(); ++i) {
        if (a.members_[i].name != b.members_[i].name || !(a.members_[i].value == b.members_[i].value)) return false;
      }
      return true;
  }
  return false;
}

}  // namespace kavro::json
