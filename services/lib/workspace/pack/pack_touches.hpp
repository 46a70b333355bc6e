#pragma once
// What a pack reaches into (`Touches`, seventeen lists of names) and one
// database object of its schema (`SchemaObject`): the readers of both forms,
// the pretty members of the file writers and the reply-value members.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "pack/record_form.hpp"

namespace kavro::pack {

struct Touches {
  std::vector<std::string> tables;
  std::vector<std::string> fields;
  std::vector<std::string> functions;
  std::vector<std::string> tools;
  std::vector<std::string> heartbeats;
  std::vector<std::string> bots;
  std::vector<std::string> hosts;
  std::vector<std::string> secrets;
  std::vector<std::string> pages;
  std::vector<std::string> npm;
  std::vector<std::string> apis;
  std::vector<std::string> events;
  std::vector<std::string> indexes;
  std::vector<std::string> params;
  std::vector<std::string> analyzers;
  std::vector<std::string> sequences;
  std::vector<std::string> buckets;
  friend bool operator==(const Touches&, const Touches&) = default;
};

struct SchemaObject {
  std::string kind;  // the keyword of the defining statement: "table", "field", …
  std::string name;
  std::optional<std::string> scope;  // the table of a field, index or event
  friend bool operator==(const SchemaObject&, const SchemaObject&) = default;
};

// Touches: an object or the positional array of the lists; every list is
// optional and may be empty. From text (deserialize_*) or from a parsed
// document (*_from_value).
[[nodiscard]] std::expected<Touches, RecordFault> deserialize_touches(const json::Value& node);
[[nodiscard]] std::expected<Touches, RecordFault> touches_from_value(const json::Value& node);
[[nodiscard]] std::expected<Touches, RecordFault> read_touches(const json::Value& node, RecordForm form);

// A list of schema objects; unknown keys of an object are skipped, `scope`
// may be null.
[[nodiscard]] std::expected<std::vector<SchemaObject>, RecordFault> deserialize_schema_objects(const json::Value& node);
[[nodiscard]] std::expected<std::vector<SchemaObject>, RecordFault> schema_objects_from_value(const json::Value& node);
[[nodiscard]] std::expected<std::vector<SchemaObject>, RecordFault> read_schema_objects(const json::Value& node,
                                                                                        RecordForm form);

[[nodiscard]] Touches clone_touches(const Touches& touches);

// Appends "touches": the ten lists `tables` … `npm` always, the seven lists
// `apis` … `buckets` only when not empty.
void write_touches_field(json::Value& object, const Touches& touches);
// Appends "objects": one object per schema object with `kind`, `name` and,
// when present, `scope`.
void write_objects_field(json::Value& object, const std::vector<SchemaObject>& objects);

// The reply-value members, set into an object kept in byte order.
void serialize_pack_touches(json::Value& object, const Touches& touches);
void serialize_pack_objects(json::Value& object, const std::vector<SchemaObject>& objects);

}  // namespace kavro::pack
