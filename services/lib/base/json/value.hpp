#pragma once
// A parsed JSON document as a small tree that keeps what strict readers need:
// members in document order (repeats included when the reader keeps them),
// numbers as their literal text, and the position of every value.
// Deliberately free of <expected> so the fuzz target can build it with clang.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::json {

// Where a token starts: byte offset, 1-based line, 1-based byte column.
struct Position {
  std::size_t offset = 0;
  std::uint32_t line = 1;
  std::uint32_t column = 1;
};

enum class Kind : std::uint8_t { kNull, kBool, kNumber, kString, kArray, kObject };

// "null", "boolean", "number", "string", "array" or "object".
[[nodiscard]] std::string_view kind_name(Kind kind);

struct Member;

class Value {
 public:
  Value() = default;  // null
  // Out of line, so the vectors' and strings' members behind them are
  // instantiated in one file rather than in each of the two hundred units
  // that pass values around.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  [[nodiscard]] static Value boolean(bool value);
  // `text` must be a JSON number literal; the reader guarantees it.
  [[nodiscard]] static Value number(std::string text);
  [[nodiscard]] static Value string(std::string text);
  [[nodiscard]] static Value array(std::vector<Value> items);
  [[nodiscard]] static Value object(std::vector<Member> members);

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::kNull; }
  [[nodiscard]] bool is_bool() const { return kind_ == Kind::kBool; }
  [[nodiscard]] bool is_number() const { return kind_ == Kind::kNumber; }
  [[nodiscard]] bool is_string() const { return kind_ == Kind::kString; }
  [[nodiscard]] bool is_array() const { return kind_ == Kind::kArray; }
  [[nodiscard]] bool is_object() const { return kind_ == Kind::kObject; }

  [[nodiscard]] const Position& position() const { return position_; }
  void set_position(Position position) { position_ = position; }

  // Only meaningful for the matching kind; other kinds give false / empty.
  [[nodiscard]] bool as_bool() const { return bool_; }
  [[nodiscard]] const std::string& as_string() const { return text_; }
  [[nodiscard]] const std::string& number_text() const { return text_; }
  [[nodiscard]] const std::vector<Value>& items() const { return items_; }
  [[nodiscard]] std::vector<Value>& items() { return items_; }
  [[nodiscard]] const std::vector<Member>& members() const { return members_; }
  [[nodiscard]] std::vector<Member>& members() { return members_; }

  // A number without fraction or exponent that fits the type, else nothing.
  [[nodiscard]] std::optional<std::uint64_t> as_u64() const;
  [[nodiscard]] std::optional<std::int64_t> as_i64() const;
  // Any number as the nearest double (no error on huge values: +-inf).
  [[nodiscard]] std::optional<double> as_double() const;

  // The first member named `name`, or null when there is none.
  [[nodiscard]] const Value* find(std::string_view name) const;
  // The text of that member when it is a string; null when there is none,
  // it is of another kind, or this is not an object.
  [[nodiscard]] const std::string* string_member(std::string_view name) const;
  // That text, or `fallback` when string_member() finds none.
  [[nodiscard]] std::string string_member_or(std::string_view name, std::string_view fallback = {}) const;

  // Structural equality; positions are ignored, numbers compare by text.
  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::kNull;
  bool bool_ = false;
  std::string text_;
  std::vector<Value> items_;
  std::vector<Member> members_;
  Position position_;
};

struct Member {
  std::string name;
  Value value;
  Position position;  // of the member's name
};

}  // namespace kavro::json
