#pragma once
// A CBOR data item kept as it was sent: integers over the full range, byte
// and text strings, tags around any item, and maps as ordered pair lists
// (repeated and non-text keys included), so a relay can inspect a message
// and write it back without changing what it does not touch.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavro::codec {

struct CborPair;

class CborValue {
 public:
  enum class Kind : std::uint8_t {
    kUnsigned,
    kNegative,
    kBytes,
    kText,
    kArray,
    kMap,
    kTag,
    kFloat,
    kBool,
    kNull,
    kUndefined
  };

  CborValue() = default;  // null
  [[nodiscard]] static CborValue unsigned_int(std::uint64_t v);
  // The value -1 - n (major type 1).
  [[nodiscard]] static CborValue negative(std::uint64_t n);
  [[nodiscard]] static CborValue bytes(std::string b);
  [[nodiscard]] static CborValue text(std::string s);
  [[nodiscard]] static CborValue array(std::vector<CborValue> items);
  [[nodiscard]] static CborValue map(std::vector<CborPair> pairs);
  [[nodiscard]] static CborValue tag(std::uint64_t number, CborValue inner);
  [[nodiscard]] static CborValue floating(double v);
  [[nodiscard]] static CborValue boolean(bool v);
  [[nodiscard]] static CborValue undefined();
  // Tag 6 around null: the server's NONE.
  [[nodiscard]] static CborValue none();

  [[nodiscard]] Kind kind() const { return kind_; }
  [[nodiscard]] bool is_text() const { return kind_ == Kind::kText; }
  [[nodiscard]] bool is_map() const { return kind_ == Kind::kMap; }
  [[nodiscard]] bool is_array() const { return kind_ == Kind::kArray; }
  [[nodiscard]] bool is_null() const { return kind_ == Kind::kNull; }
  // Null, or tag 6 around null.
  [[nodiscard]] bool is_null_or_none() const;

  // Integer argument, negative n, or tag number.
  [[nodiscard]] std::uint64_t number() const { return number_; }
  // Bytes or text.
  [[nodiscard]] const std::string& string() const { return string_; }
  [[nodiscard]] double float_value() const { return float_; }
  [[nodiscard]] bool bool_value() const { return bool_; }
  [[nodiscard]] const std::vector<CborValue>& items() const { return items_; }
  [[nodiscard]] std::vector<CborValue>& items() { return items_; }
  [[nodiscard]] const std::vector<CborPair>& pairs() const { return pairs_; }
  [[nodiscard]] std::vector<CborPair>& pairs() { return pairs_; }
  // The item inside a tag.
  [[nodiscard]] const CborValue& tagged() const { return items_.front(); }

  // The value of the first pair whose key is the text `key`; maps only.
  [[nodiscard]] const CborValue* find(std::string_view key) const;

  friend bool operator==(const CborValue& a, const CborValue& b);

 private:
  Kind kind_ = Kind::kNull;
  std::uint64_t number_ = 0;
  double float_ = 0;
  bool bool_ = false;
  std::string string_;
  std::vector<CborValue> items_;
  std::vector<CborPair> pairs_;
};

struct CborPair {
  CborValue key;
  CborValue value;
  friend bool operator==(const CborPair&, const CborPair&) = default;
};

// Reads exactly one item (nesting at most `max_depth` levels, indefinite
// lengths accepted, text strings must be UTF-8); fails with a message on
// malformed input, deeper nesting, unknown simple values or trailing bytes.
[[nodiscard]] std::expected<CborValue, std::string> cbor_decode_value(std::string_view bytes, int max_depth = 256);

// Definite lengths, shortest heads, maps in stored order, tags kept; floats
// in the shortest width that holds them exactly.
[[nodiscard]] std::string cbor_encode_value(const CborValue& value);

}  // namespace kavro::codec
