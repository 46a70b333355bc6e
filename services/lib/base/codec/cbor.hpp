#pragma once
// CBOR (RFC 8949) for the database's wire formats: JSON values in canonical
// shortest form, plus the server's tags 6 (NONE) and 37 (UUID). One shared
// codec; libcbor stays inside the .cpp.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "json/value.hpp"

namespace kavro::codec {

inline constexpr std::uint64_t kCborTagNone = 6;
inline constexpr std::uint64_t kCborTagUuid = 37;

// Appends CBOR items to a byte string. Lengths and integers take their
// shortest form; floats the shortest of half, single and double that holds
// the value exactly.
class CborWriter {
 public:
  explicit CborWriter(std::string& out) : out_(out) {}

  void unsigned_int(std::uint64_t v);
  // -1 - v is the value (major type 1).
  void negative_int(std::uint64_t v);
  void integer(std::int64_t v);
  void floating(double v);
  void boolean(bool v);
  void null();
  // Simple value 23.
  void undefined();
  void text(std::string_view s);
  void bytes(std::string_view b);
  void array_head(std::size_t n);
  void map_head(std::size_t n);
  void tag(std::uint64_t t);
  // Tag 6 around null: the server's NONE.
  void none();
  // Tag 37 around the 16 bytes of a UUID.
  void uuid(const std::array<std::uint8_t, 16>& id);

 private:
  std::string& out_;
};

// Writes a JSON value: integers as major types 0 and 1, other numbers as
// floats, objects as maps with keys in ascending byte order, no tags. Fails
// with a message for a text that is not UTF-8 or a number that is not finite.
[[nodiscard]] std::expected<void, std::string> cbor_append_json(const json::Value& value, std::string& out);
[[nodiscard]] std::expected<std::string, std::string> cbor_encode_json(const json::Value& value);

// Reads one CBOR item (nothing may follow) into JSON: NONE (tag 6) becomes
// null, a UUID (tag 37) its canonical lower-case text, other tags their
// content. Byte strings, non-text keys, repeated keys and non-finite floats
// fail with a message.
[[nodiscard]] std::expected<json::Value, std::string> cbor_decode_json(std::string_view bytes);

// The JSON number literal of a double: shortest round-trip digits, always
// with a fraction or exponent so it reads back as a float. Finite values only.
[[nodiscard]] std::string float_literal(double v);

// Lower-case 8-4-4-4-12 text of a UUID.
[[nodiscard]] std::string uuid_text(const std::array<std::uint8_t, 16>& id);

}  // namespace kavro::codec
