#pragma once
// The declarative table of one tool arguments record: its name, its
// description and its fields in declaration order. One table drives the
// record's reader, its input schema and so its tool record, so names,
// orders and descriptions cannot drift apart.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kavro::tool_kit {

// A variant that the schema lists as its own constant, with its description.
struct VariantDoc {
  std::string_view name;
  std::string_view description;
};

// A named enumeration: the variants' JSON names in declaration order.
struct EnumSpec {
  std::string_view name;
  std::span<const std::string_view> variants;
  // The schema then is a "oneOf": one "enum" of the undocumented variants,
  // then one "const" per documented variant.
  std::span<const VariantDoc> documented = {};
  // {"variant": {}} reads like {"variant": null}.
  bool empty_map_is_unit = false;
};

struct RecordSpec;

// A hand-written schema that replaces the one generated for a field.
using SchemaFragment = nlohmann::json (*)();

enum class Form : std::uint8_t {
  kString,
  kU32,    // unsigned 32-bit
  kU64,    // unsigned 64-bit
  kUsize,  // the unsigned machine-word size (64 bits)
  kEnum,   // an EnumSpec: a string naming a variant, or {"variant": null}
  kBool,
  kI64,
  kStrings,    // an array of strings
  kStringMap,  // an object whose values are strings
  kAnyMap,     // an object whose values are any JSON values, taken unchanged
  kRecord,     // a nested RecordSpec: an object, or an array of its values
  kRecords,    // an array of nested records
  kPath,       // directory segments: an array of strings or one "a/b" string
};

enum class Presence : std::uint8_t {
  kRequired,   // absent: "missing field"
  kOptional,   // absent or null: no value
  kDefaulted,  // absent: the default (an enumeration's first variant); null refused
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
  const RecordSpec* record = nullptr;  // kRecord, kRecords
  // JSON text of a defaulted field's schema "default" (unless
  // `default_unadvertised`). The reader leaves an absent field without
  // value and the record's builder takes the same default (empty lists and
  // maps, false), so no call pays for building it.
  std::string_view default_value = {};
  bool default_unadvertised = false;
  SchemaFragment fragment = nullptr;
};

struct RecordSpec {
  std::string_view name;         // "ListRepoDirArgs": also the schema name
  std::string_view description;  // the schema's root description; may be empty
  std::span<const FieldSpec> fields;
  // A record whose fields sit beside these in the same object. Such a record
  // is read in passes: these fields first, then the inner record from the
  // keys it knows, then the first key neither knows ("unknown field `k`").
  const RecordSpec* flattened = nullptr;
  // An overlong array form says "<n> elements in sequence" (records read
  // from a buffered value) instead of "fewer elements in array".
  bool exact_array_length = false;
  // JSON object text whose members join the root schema ("allOf" rules).
  std::string_view root_extra = {};
};

}  // namespace kavro::tool_kit
