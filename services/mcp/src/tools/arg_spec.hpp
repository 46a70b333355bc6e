#pragma once
// The declarative table of one tool arguments record: its name, its
// description and its fields in declaration order. One table drives the
// record's reader, its input schema and so its tool record, so names,
// orders and descriptions cannot drift apart.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kavro::tools {

// A named enumeration: the variants' JSON names in declaration order.
struct EnumSpec {
  std::string_view name;
  std::span<const std::string_view> variants;
};

enum class Form : std::uint8_t {
  kString,
  kU32,    // unsigned 32-bit
  kU64,    // unsigned 64-bit
  kUsize,  // the unsigned machine-word size (64 bits)
  kEnum,   // an EnumSpec: a string naming a variant, or {"variant": null}
};

enum class Presence : std::uint8_t {
  kRequired,   // absent: "missing field"
  kOptional,   // absent or null: no value
  kDefaulted,  // absent: the first variant (enumerations only); null refused
};

struct FieldSpec {
  std::string_view name;
  Form form = Form::kString;
  Presence presence = Presence::kRequired;
  // Empty: the property carries no description.
  std::string_view description = {};
  const EnumSpec* enumeration = nullptr;
  // Advertised by the schema; the reader never applies them.
  std::optional<std::uint64_t> minimum = std::nullopt;
  std::optional<std::uint64_t> maximum = std::nullopt;
  // The schema's "default": null (optional fields that advertise it).
  bool default_null = false;
};

struct RecordSpec {
  std::string_view name;         // "ListRepoDirArgs": also the schema name
  std::string_view description;  // the schema's root description; may be empty
  std::span<const FieldSpec> fields;
};

}  // namespace kavro::tools
