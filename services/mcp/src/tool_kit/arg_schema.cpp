/*
 * Builds a record table's JSON Schema by recursive descent and keeps the trimmed form in a cache
 * for the whole process. `object_schema` collects properties through `add_fields` and
 * `property_schema`, while a single `defs` object, passed by reference down the descent, gathers
 * the named enumerations and nested records. `schema_for_args` attaches `defs` at the end, once
 * the descent has filled it. The cache is keyed by the table's address, so a table passed to
 * `input_schema_for_args` must stay at its address, unchanged, for as long as the process uses it.
 */
#include "tool_kit/arg_schema.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace kavro::tool_kit {
namespace {

using njson = nlohmann::json;

// Called for unsigned forms only; the default arm is `kUsize`.
std::string_view integer_format(Form form) {
  switch (form) {
    case Form::kU32:
      return "uint32";
    case Form::kU64:
      return "uint64";
    default:
      return "uint";
  }
}

// Declared ahead because it and `record_reference` call each other through `property_schema`.
njson object_schema(const RecordSpec& spec, njson& defs);

// The definition of a named enumeration: one "enum", or a "oneOf" that
// gives documented variants their own constant.
njson enum_schema(const EnumSpec& e) {
  njson plain = njson::array();
  for (auto v : e.variants) {
    bool documented = false;
    // With variants a, b, c and only b documented, the result is a "oneOf" of the enum [a, c] and
    // the const b, so each name matches exactly one alternative.
    for (const auto& d : e.documented) documented = documented || d.name == v;
    if (!documented) plain.push_back(v);
  }
  if (e.documented.empty()) return njson{{"type", "string"}, {"enum", std::move(plain)}};
  njson alternatives = njson::array({njson{{"type", "string"}, {"enum", std::move(plain)}}});
  for (const auto& d : e.documented) {
    alternatives.push_back(njson{{"type", "string"}, {"const", d.name}, {"description", d.description}});
  }
  return njson{{"oneOf", std::move(alternatives)}};
}

// The name goes into the JSON pointer unescaped, so it must contain neither "/" nor "~".
njson reference(std::string_view name) { return njson{{"$ref", fmt::format("#/$defs/{}", name)}}; }

// A definition is written once per schema however many fields use it.
njson enum_reference(const EnumSpec& e, njson& defs) {
  // Definitions are found by name alone, and records share the same object: two tables of one name
  // in a schema would both point to whichever was written first.
  if (!defs.contains(e.name)) defs[std::string(e.name)] = enum_schema(e);
  return reference(e.name);
}

// The placeholder makes `contains` true before the descent begins; without it a record that holds
// itself would recurse without end.
njson record_reference(const RecordSpec& r, njson& defs) {
  if (!defs.contains(r.name)) {
    defs[std::string(r.name)] = njson::object();  // in progress: a self-reference stays a reference
    defs[std::string(r.name)] = object_schema(r, defs);
  }
  return reference(r.name);
}

njson typed(std::string_view type, bool nullable) { return nullable ? njson::array({type, "null"}) : njson(type); }

// A fragment replaces only the part generated from the form: null is not added to it, but the
// default and description below are still set on it and overwrite its own members of those names.
njson property_schema(const FieldSpec& f, njson& defs) {
  njson p = njson::object();
  const bool nullable = f.presence == Presence::kOptional;
  if (f.fragment) {
    p = f.fragment();
  } else {
    switch (f.form) {
      case Form::kString:
        p["type"] = typed("string", nullable);
        break;
      case Form::kBool:
        p["type"] = typed("boolean", nullable);
        break;
      case Form::kU32:
      case Form::kU64:
      case Form::kUsize:
        p["type"] = typed("integer", nullable);
        p["format"] = integer_format(f.form);
        // A lower bound is always written, 0 when the row gives none; an upper bound appears only
        // if the row has one.
        p["minimum"] = f.minimum.value_or(0);
        if (f.maximum) p["maximum"] = *f.maximum;
        break;
      case Form::kI64:
        p["type"] = typed("integer", nullable);
        p["format"] = "int64";
        break;
      case Form::kStrings:
      case Form::kPath:
        p["type"] = typed("array", nullable);
        p["items"] = njson{{"type", "string"}};
        break;
      case Form::kStringMap:
        p["type"] = typed("object", nullable);
        p["additionalProperties"] = njson{{"type", "string"}};
        break;
      case Form::kAnyMap:
        p["type"] = typed("object", nullable);
        p["additionalProperties"] = true;
        break;
      case Form::kEnum: {
        const auto ref = enum_reference(*f.enumeration, defs);
        // A reference has no type list to extend, so null is allowed beside it: "anyOf" of the
        // "$ref" and {"type": "null"}.
        p = nullable ? njson{{"anyOf", njson::array({ref, njson{{"type", "null"}}})}} : ref;
        break;
      }
      case Form::kRecord: {
        const auto ref = record_reference(*f.record, defs);
        p = nullable ? njson{{"anyOf", njson::array({ref, njson{{"type", "null"}}})}} : ref;
        break;
      }
      case Form::kRecords:
        p["type"] = typed("array", nullable);
        // Null is allowed for the whole list, never for one of its items.
        p["items"] = record_reference(*f.record, defs);
        break;
    }
  }
  if (f.presence == Presence::kDefaulted && !f.default_unadvertised) {
    if (!f.default_value.empty()) {
      // The text must be valid JSON, or `parse` throws; a string default therefore needs its own
      // quotes inside the text.
      p["default"] = njson::parse(f.default_value);
    } else if (f.form == Form::kEnum) {
      // Advertises the variant that `ArgValues::variant` gives for an absent field, index 0.
      p["default"] = f.enumeration->variants.front();
    }
  }
  // Set after the block above, so null wins if a row asks for both.
  if (f.default_null) p["default"] = nullptr;
  if (!f.description.empty()) p["description"] = f.description;
  return p;
}

// The inner record's fields join the same two collections after the outer ones. "required" is an
// array and keeps that order, while a property name used by both records would leave only the
// inner one's schema.
void add_fields(const RecordSpec& spec, njson& properties, njson& required, njson& defs) {
  for (const auto& f : spec.fields) {
    properties[std::string(f.name)] = property_schema(f, defs);
    if (f.presence == Presence::kRequired) required.push_back(f.name);
  }
  if (spec.flattened) add_fields(*spec.flattened, properties, required, defs);
}

// A closed object schema of the record's fields (and those beside them).
njson object_schema(const RecordSpec& spec, njson& defs) {
  njson properties = njson::object();
  njson required = njson::array();
  add_fields(spec, properties, required, defs);
  njson out{{"type", "object"}, {"additionalProperties", false}};
  // A record without fields (build_web_app's) lists no properties at all.
  if (!properties.empty()) out["properties"] = std::move(properties);
  if (!required.empty()) out["required"] = std::move(required);
  if (!spec.description.empty()) out["description"] = spec.description;
  return out;
}

// The lengths are passed explicitly because a string view need not end in a null character.
[[noreturn]] void invalid_schema(const RecordSpec& spec, std::string_view why) {
  std::fprintf(stderr, "Invalid input schema for `%.*s`: %.*s\n", static_cast<int>(spec.name.size()), spec.name.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

// Lookups share the lock and inserts take it alone. The schemas are const behind shared pointers,
// so callers go on reading them after the lock is released.
struct InputSchemaCache {
  std::shared_mutex mutex;
  std::unordered_map<const RecordSpec*, std::shared_ptr<const njson>> schemas;
};

// A local static is built on first use, under the language's own guard, so even a call made during
// static initialization finds it ready.
InputSchemaCache& cache() {
  static InputSchemaCache c;
  return c;
}

}  // namespace

njson schema_for_args(const RecordSpec& spec) {
  njson defs = njson::object();
  njson root = object_schema(spec, defs);
  root["$schema"] = kDraft202012;
  root["title"] = spec.name;
  if (!spec.root_extra.empty()) {
    njson extra = njson::parse(spec.root_extra);
    // Each member replaces a root member of the same name as a whole, "type" and "title" included;
    // "$defs" is set afterwards and wins over one given here.
    for (auto& [key, value] : extra.items()) root[key] = std::move(value);
  }
  if (!defs.empty()) root["$defs"] = std::move(defs);
  return root;
}

// Looks up under the shared lock, builds with no lock held so that other lookups go on, then
// inserts under the exclusive one. Two threads may both build the same schema on first use; only
// one result is kept.
std::shared_ptr<const njson> input_schema_for_args(const RecordSpec& spec) {
  auto& c = cache();
  {
    std::shared_lock lock(c.mutex);
    if (auto it = c.schemas.find(&spec); it != c.schemas.end()) return it->second;
  }
  njson schema = schema_for_args(spec);
  // `object_schema` always writes "object" here, so only a table's `root_extra` can make these
  // checks fail.
  const auto type = schema.find("type");
  if (type == schema.end()) invalid_schema(spec, "inputSchema must have a root \"type\" of \"object\"");
  if (!type->is_string() || *type != "object") {
    invalid_schema(spec, fmt::format("inputSchema root \"type\" must be \"object\", not {}", type->dump()));
  }
  // Removes the root's two members only; descriptions on properties and definitions stay.
  schema.erase("title");
  schema.erase("description");
  auto shared = std::make_shared<const njson>(std::move(schema));
  // The shared lock ended with its block above; asking for the exclusive one while still holding
  // it would deadlock.
  std::unique_lock lock(c.mutex);
  // A schema built meanwhile by another thread wins, so all share one.
  return c.schemas.try_emplace(&spec, std::move(shared)).first->second;
}

}  // namespace kavro::tool_kit
